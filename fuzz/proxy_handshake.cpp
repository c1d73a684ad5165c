// The sandbox egress proxy's handshakes: any bytes a sandboxed client sends on a connection, as
// SOCKS5 (first byte 5) or as an HTTP proxy request, end in one of the answers the proxy knows
// (a client without the token challenged), and it only ever reaches for an upstream host that the
// presented token's list admits. The
// proxy runs for real on 127.0.0.1; its resolver is ours, so every upstream connection lands on a
// local sink, and it checks the host it is asked for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_support.hpp"
#include "sandbox/proxy.hpp"

using namespace vornelith;
namespace asio = boost::asio;
namespace proxy = sandbox::proxy;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kToken = "tok";
const std::vector<std::string> kAllowed = {"example.com"};

// A peer that takes every upstream connection, reads it to its end and closes it.
struct Sink {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::thread thread;

  Sink() {
    thread = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto socket = std::make_shared<tcp::socket>(acceptor.accept(ec));
        if (ec) continue;
        std::thread([socket] {
          char buffer[4096];
          boost::system::error_code read_ec;
          for (;;) {
            socket->read_some(asio::buffer(buffer), read_ec);
            if (read_ec && read_ec != asio::error::interrupted) break;
          }
        }).detach();
      }
    });
    thread.detach();
  }
};

struct World {
  Sink sink;
  asio::io_context io;
  std::unique_ptr<proxy::SharedSandboxProxy> server;
  uint16_t port = 0;

  World() {
    proxy::ProxyOptions options;
    options.handshake_limit = std::chrono::milliseconds(3000);
    const tcp::endpoint sink_at = sink.acceptor.local_endpoint();
    options.resolve = [sink_at](const std::string& host, uint16_t, std::string&) {
      FUZZ_CHECK(proxy::is_loopback(host) || proxy::is_domain_allowed(host, kAllowed),
                 "the proxy reached for a host outside the list: " + host);
      return std::vector<tcp::endpoint>{sink_at};
    };
    server = std::make_unique<proxy::SharedSandboxProxy>(options);
    port = server->start(io);
    {
      std::unique_lock lock(server->table()->mutex);
      server->table()->sessions["session"] = proxy::SessionProxyData{kAllowed, std::string(kToken)};
    }
    std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    }).detach();
  }
};

World& world() {
  static World* w = new World();  // lives until exit: the proxy's threads use it
  return *w;
}

bool is_http_answer(std::string_view answer) {
  if (answer.empty() || answer == proxy::kConnectEstablished || answer == proxy::kProxyAuthRequired) return true;
  for (auto [status, reason] : {std::pair{400, "Bad Request"}, {403, "Forbidden"}, {502, "Bad Gateway"}})
    if (answer == proxy::http_error_response(status, reason)) return true;
  return false;
}

// SOCKS5 answers come in the protocol's order: the method choice, the auth status, the reply.
bool is_socks_answer(std::string_view answer) {
  if (answer.empty()) return true;
  if (answer == std::string_view("\x05\xFF", 2)) return true;
  if (!answer.starts_with(std::string_view("\x05\x02", 2))) return false;
  answer.remove_prefix(2);
  if (answer.empty()) return true;
  if (answer == std::string_view("\x01\x01", 2)) return true;  // token refused, nothing after it
  if (!answer.starts_with(std::string_view("\x01\x00", 2))) return false;
  answer.remove_prefix(2);
  if (answer.empty()) return true;
  if (answer.size() != 10 || answer[0] != 0x05) return false;
  const char rep = answer[1];
  return (rep == 0x00 || rep == 0x01 || rep == 0x02 || rep == 0x04 || rep == 0x08) &&
         answer.substr(2) == std::string_view("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The parsing helpers on their own.
  auto [host, port] = proxy::parse_host_port(input, 443);
  FUZZ_CHECK(host.size() <= input.size(), "a host longer than its target");
  auto [authority, path] = proxy::parse_proxy_url(input);
  FUZZ_CHECK(path.starts_with('/'), path);
  try {
    const std::string decoded = proxy::base64_decode(input);
    FUZZ_CHECK(decoded.size() <= input.size(), "decoding made the text longer");
  } catch (const proxy::ProxyError&) {
  }
  (void)port;

  // The whole handshake on a real connection: send everything, end the sending side, read the
  // answer to its end (the proxy closes after a refusal; after an admitted one the relay ends
  // when the sink has read our end).
  // Plain sockets, every call taken again when a signal (libFuzzer's own timer) cuts it short.
  World& w = world();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(w.port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  while (rc != 0 && errno == EINTR);
  FUZZ_CHECK(rc == 0 || errno == EISCONN, std::string("connect: ") + std::strerror(errno));
  for (size_t sent = 0; sent < input.size();) {
    ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the proxy closed early: what it answered still counts
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  const bool socks = !input.empty() && input[0] == 0x05;
  FUZZ_CHECK(socks ? is_socks_answer(answer) : is_http_answer(answer), std::string(answer));
  return 0;
}
