// The local domains' TLS proxy beside a TLS server on the same stack (Asio, Beast, OpenSSL,
// nghttp2), same run: 2,000 assets of 20 KiB over 6 kept-alive connections, and one 100 MiB body,
// each fetched with libcurl over HTTP/1.1 and over h2 through the proxy (to a plain development
// server) and straight from the TLS server in the same protocol. Targets: assets within 1.5x,
// the big body within 1.3x. Every body's size and protocol is checked, and the development server
// behind the proxy must have been reached.

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "dev_server.hpp"
#include "local_domains/proxy.hpp"
#include "local_domains/ssl.hpp"
#include "fixture.hpp"

using namespace vornelith;

namespace {

constexpr int kAssets = 2000;
constexpr int kConnections = 6;
constexpr size_t kAssetSize = 20 * 1024;
constexpr size_t kBigSize = 100ull * 1024 * 1024;

size_t count_bytes(char*, size_t size, size_t n, void* user) {
  *static_cast<size_t*>(user) += size * n;
  return size * n;
}

struct Target {
  std::string host;
  uint16_t port;
  std::string ca_file;  // empty: the server's own certificate is not checked
  bool http2 = false;   // and every answer must have come over h2
};

CURL* handle_for(const Target& t, curl_slist*& resolve) {
  CURL* curl = curl_easy_init();
  resolve = curl_slist_append(nullptr, (t.host + ":" + std::to_string(t.port) + ":127.0.0.1").c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, t.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &count_bytes);
  if (t.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CAINFO, t.ca_file.c_str());
  }
  return curl;
}

void get(CURL* curl, const Target& t, const std::string& path, size_t expected) {
  size_t got = 0;
  const std::string url = "https://" + t.host + ":" + std::to_string(t.port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  const long wanted = t.http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1;
  if (rc != CURLE_OK || status != 200 || got != expected || version != wanted) {
    std::fprintf(stderr, "%s: curl %d, status %ld, version %ld, %zu of %zu bytes\n", url.c_str(), rc, status, version,
                 got, expected);
    std::exit(1);
  }
}

void assets(const Target& t) {
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      curl_slist* resolve = nullptr;
      CURL* curl = handle_for(t, resolve);
      for (int i = c; i < kAssets; i += kConnections) get(curl, t, "/bytes/" + std::to_string(kAssetSize), kAssetSize);
      curl_easy_cleanup(curl);
      curl_slist_free_all(resolve);
    });
  }
  for (auto& th : threads) th.join();
}

void big(const Target& t) {
  curl_slist* resolve = nullptr;
  CURL* curl = handle_for(t, resolve);
  get(curl, t, "/bytes/" + std::to_string(kBigSize), kBigSize);
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 5);
  if (rounds == 0) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  char tmpl[] = "/tmp/vornelith-domains-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  int status = 0;
  {
    local_domains::ssl::CertificateManager ca(dir);
    auto runtime = std::make_shared<runtime::Runtime>(4, 1);
    auto proxy = local_domains::ReverseProxy::with_dynamic_tls(ca.ca_cert_pem(), ca.ca_key_pem(), {0, 0});
    proxy->start(runtime);
    testing::DevServer plain(false);
    testing::DevServer direct(true);
    testing::DevServer direct_h2(true, 0, testing::DevServer::kSelectsH2);
    proxy->add_route("bench.shop", "127.0.0.1", plain.port());
    const Target through{"bench.shop.vorn", proxy->port(), ca.ca_cert_path().string()};
    const Target through_h2{"bench.shop.vorn", proxy->port(), ca.ca_cert_path().string(), true};
    const Target straight{"other.example", direct.port(), ""};
    const Target straight_h2{"other.example", direct_h2.port(), "", true};

    double a = bench::compare("2000 x 20 KiB, 6 conns", [&] { assets(through); }, "TLS server", [&] { assets(straight); },
                              rounds, "1.5x");
    double b = bench::compare("100 MiB body", [&] { big(through); }, "TLS server", [&] { big(straight); }, rounds,
                              "1.3x");
    double c = bench::compare("h2: 2000 x 20 KiB, 6 conns", [&] { assets(through_h2); }, "h2 TLS server",
                              [&] { assets(straight_h2); }, rounds, "1.5x");
    double d = bench::compare("h2: 100 MiB body", [&] { big(through_h2); }, "h2 TLS server",
                              [&] { big(straight_h2); }, rounds, "1.3x");
    if (plain.connections() == 0 || direct.connections() == 0 || direct_h2.connections() == 0) {
      std::fprintf(stderr, "a path was not taken: %d connections behind the proxy, %d and %d straight\n",
                   plain.connections(), direct.connections(), direct_h2.connections());
      status = 1;
    }
    if (a > 1.5 || b > 1.3 || c > 1.5 || d > 1.3) status = 1;
    proxy.reset();
    runtime->shutdown();
  }
  std::filesystem::remove_all(dir);
  curl_global_cleanup();
  return status;
}
