// The local domains' proxy over whole connections: the input is what a browser sends, then
// (after a "\0\0" separator) what the development server answers. A plain proxy and a stub
// development server run on 127.0.0.1 (the proxy's connection code is written for sockets);
// every first answer the proxy writes must be an HTTP/1.x status line, and nothing may hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/runtime.hpp"
#include "domain/proxy.hpp"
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
  std::shared_ptr<domain::ReverseProxy> proxy = std::make_shared<domain::ReverseProxy>(domain::ProxyPorts{0, 0});
  StubUpstream upstream;
  World() {
    proxy->start(runtime);
    proxy->add_route("app", "127.0.0.1", upstream.port());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find(std::string_view("\0\0", 2));
  const std::string client(input.substr(0, cut));
  world->upstream.set_answer(cut == std::string_view::npos ? "" : std::string(input.substr(cut + 2)));
  // Plain HTTP is what the stub speaks: a probe would only cost time.
  if (auto route = world->proxy->route("app")) route->scheme->store(1);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback(world->proxy->port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  ::send(fd, client.data(), client.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  const std::string out = read_quiet(fd, 300, 1 << 22);
  ::close(fd);
  FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1."), out.substr(0, 200));
  return 0;
}
