#pragma once
// A TLS proxy from a real CA on a free port, libcurl requests with pinned names and the CA as the
// only trust, and raw TLS clients for what curl does not do (upgrades, refused heads, bodies that
// stall): the proxy's tests and the started program's.

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "local_domains/proxy.hpp"
#include "local_domains/ssl.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing {

struct Fetched {
  long status = 0;
  std::string body;
  std::string headers;  // the response head as received
  std::string error;    // curl's text when the transfer failed
  long version = 0;     // CURLINFO_HTTP_VERSION
};

struct FetchOptions {
  std::string method = "GET";
  std::string body = {};
  std::vector<std::string> headers = {};
  bool http2 = false;
  std::string request_target = {};  // CURLOPT_REQUEST_TARGET
  // Called with each piece of the body as it arrives.
  std::function<void(const std::string&)> on_data = {};
};

// https://<host>:<port><path> with <host> pinned to 127.0.0.1 and `ca_file` as the only trust.
Fetched fetch(const std::string& host, uint16_t port, const std::string& path, const std::string& ca_file,
              const FetchOptions& options = {}, CURL* reuse = nullptr);

// A TLS connection to 127.0.0.1:`port` with `server_name` as SNI (empty: none), trusting `ca_pem`.
class RawTls {
 public:
  RawTls(uint16_t port, const std::string& server_name, const std::string& ca_pem);
  void write(const std::string& bytes);
  // Reads until `marker` has arrived (or the stream ends); everything read.
  std::string read_until(const std::string& marker);
  std::string read_some();

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_client};
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
};

// A client of the proxy over plain TCP (`ca_pem` empty) or TLS that sends a head in pieces and
// watches whether the proxy answers or closes, never blocking past its wait.
class HeadClient {
 public:
  HeadClient(uint16_t port, const std::string& server_name, const std::string& ca_pem);
  // Throws std::runtime_error when the proxy closed.
  void write(const std::string& bytes);
  struct Read {
    std::string bytes;
    bool closed = false;
  };
  // What arrives within `wait`, stopping early once `until` has arrived or the proxy closed.
  Read read_for(std::chrono::milliseconds wait, const std::string& until = {});

 private:
  void wait_for(short events, std::chrono::milliseconds wait);

  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_client};
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
};

class ProxyFixture : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<local_domains::ssl::CertificateManager> ca;
  std::string ca_file;
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>(4, 1);
  std::shared_ptr<local_domains::ReverseProxy> proxy;

  void SetUp() override {
    ca = std::make_unique<local_domains::ssl::CertificateManager>(dir.path());
    ca_file = ca->ca_cert_path().string();
    proxy = local_domains::ReverseProxy::with_dynamic_tls(ca->ca_cert_pem(), ca->ca_key_pem(), {0, 0});
    proxy->start(runtime->io());
  }
  void TearDown() override {
    proxy.reset();
    runtime->shutdown();
  }
  Fetched get(const std::string& host, const std::string& path, const FetchOptions& options = {}) {
    return fetch(host, proxy->port(), path, ca_file, options);
  }
};

}  // namespace vornelith::testing
