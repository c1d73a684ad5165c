// The local domains' proxy over whole connections: the input is what a browser sends, then
// (after the last "\0\0") what the development server answers. The browser's side is one
// end of a socket pair, served by the proxy's connection code as an accepted connection is:
// HTTP/2 when the input starts with the HTTP/2 client preface, HTTP/1.1 otherwise. A stub
// development server on 127.0.0.1 answers with the input's second part. Every first answer the
// proxy writes must be an HTTP/1.x status line, or over HTTP/2 its SETTINGS frame, and nothing
// may hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "common/runtime.hpp"
#include "local_domains/proxy.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Reads what arrives until the peer has been quiet for `quiet_ms` (or closed).
std::string read_quiet(int fd, int quiet_ms, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quiet_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) break;
  }
  return out;
}

// A development server that answers every connection with the current answer bytes and closes.
class StubUpstream {
 public:
  StubUpstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    auto addr = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  uint16_t port() const { return port_; }
  void set_answer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      read_quiet(c, 5, 1 << 20);
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      read_quiet(c, 5, 1 << 20);
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

struct World {
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>(2, 1);
  std::shared_ptr<local_domains::ReverseProxy> proxy = std::make_shared<local_domains::ReverseProxy>(local_domains::ProxyPorts{0, 0});
  StubUpstream upstream;
  World() { proxy->add_route("app", "127.0.0.1", upstream.port()); }
};

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The last separator: HTTP/2 frames are full of zero bytes, answers seldom hold two in a row.
  const size_t cut = input.rfind(std::string_view("\0\0", 2));
  const std::string client(input.substr(0, cut));
  world->upstream.set_answer(cut == std::string_view::npos ? "" : std::string(input.substr(cut + 2)));
  // Plain HTTP is what the stub speaks: a probe would only cost time.
  if (auto route = world->proxy->route("app")) route->scheme->store(1);
  const bool http2 = client.starts_with(kPreface);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  boost::asio::ip::tcp::socket served(world->runtime->io());
  boost::system::error_code ec;
  served.assign(boost::asio::ip::tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  world->proxy->serve_stream(std::move(served), http2);
  ::send(fds[1], client.data(), client.size(), MSG_NOSIGNAL);
  // An HTTP/2 connection that reads its end answers nothing more, so its browser stays until the
  // answers have come; an HTTP/1.1 one is answered request by request, then ends.
  if (!http2) ::shutdown(fds[1], SHUT_WR);
  const std::string out = read_quiet(fds[1], http2 ? 60 : 300, 1 << 22);
  ::close(fds[1]);
  if (http2)
    FUZZ_CHECK(out.empty() || (out.size() >= 9 && out[3] == 0x04 && out.substr(5, 4) == std::string(4, '\0')),
               out.substr(0, 64));
  else
    FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1."), out.substr(0, 200));
  return 0;
}
