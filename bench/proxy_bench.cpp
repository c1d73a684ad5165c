// Moves 1 GiB over loopback four ways in the same run: straight to a sink, through a minimal
// two-socket relay (a blocking splice loop), and through the sandbox proxy after an HTTP CONNECT
// and after a SOCKS5 handshake. Prints the best of three runs of each and the proxy's times over
// the relay's (target: within 1.3x).
//
//   build/bin/vornelith_proxy_bench [runs]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "sandbox/proxy.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kChunk = size_t{1} << 20;

int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen");
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) throw std::runtime_error("send failed");
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void read_exact(int fd, size_t n) {
  char buf[256];
  while (n > 0) {
    ssize_t r = ::read(fd, buf, std::min(n, sizeof buf));
    if (r <= 0) throw std::runtime_error("short handshake answer");
    n -= static_cast<size_t>(r);
  }
}

// Reads every connection to its end, then closes it.
class Sink {
 public:
  Sink() : fd_(listen_loopback(port_)) {
    thread_ = std::thread([this] {
      std::vector<char> buf(kChunk);
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        while (::read(c, buf.data(), buf.size()) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

// The least a relay can do: each direction a blocking splice loop through a pipe.
class SpliceRelay {
 public:
  explicit SpliceRelay(uint16_t upstream) : upstream_(upstream), fd_(listen_loopback(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int u = connect_loopback(upstream_);
        std::thread back([c, u] { pump(u, c); });
        pump(c, u);
        back.join();
        ::close(c);
        ::close(u);
      }
    });
  }
  ~SpliceRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  static void pump(int from, int to) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    for (;;) {
      ssize_t n = ::splice(from, nullptr, p[1], nullptr, kChunk, SPLICE_F_MOVE);
      if (n <= 0) break;
      while (n > 0) {
        ssize_t w = ::splice(p[0], nullptr, to, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
        if (w <= 0) break;
        n -= w;
      }
    }
    ::shutdown(to, SHUT_WR);
    ::close(p[0]);
    ::close(p[1]);
  }
  uint16_t upstream_;
  uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

// Sends the whole volume on an open connection, then waits for the far end to close.
double send_volume(int fd) {
  static const std::vector<char> data(kChunk, 'x');
  auto start = Clock::now();
  for (size_t sent = 0; sent < kTotal; sent += kChunk) write_all(fd, data.data(), kChunk);
  ::shutdown(fd, SHUT_WR);
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double best_of(int runs, const std::function<double()>& once) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, once());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vornelith;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  log::get("vornelith::sandbox::proxy")->set_level(spdlog::level::warn);
  Sink sink;
  SpliceRelay relay(sink.port());
  runtime::Runtime rt(2, 1);
  sandbox::proxy::ProxyOptions options;
  options.resolve = [&](const std::string&, uint16_t, std::string&) {
    return std::vector<sandbox::proxy::tcp::endpoint>{
        {boost::asio::ip::make_address("127.0.0.1"), sink.port()}};
  };
  sandbox::proxy::SharedSandboxProxy proxy(options);
  const uint16_t port = proxy.start(rt.io());
  const std::string token = proxy.add_session("bench", {"sink.test"});

  const double direct = best_of(runs, [&] { return send_volume(connect_loopback(sink.port())); });
  const double spliced = best_of(runs, [&] { return send_volume(connect_loopback(relay.port())); });
  const double connect = best_of(runs, [&] {
    int fd = connect_loopback(port);
    std::string request = "CONNECT sink.test:443 HTTP/1.1\r\nProxy-Authorization: Basic ";
    // base64 of "<token>:x", written out here to keep the program free of helpers.
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = token + ":x";
    for (size_t i = 0; i < in.size(); i += 3) {
      uint32_t v = static_cast<uint8_t>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
      request += k[(v >> 18) & 63];
      request += k[(v >> 12) & 63];
      request += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
      request += i + 2 < in.size() ? k[v & 63] : '=';
    }
    request += "\r\n\r\n";
    write_all(fd, request.data(), request.size());
    read_exact(fd, sandbox::proxy::kConnectEstablished.size());
    return send_volume(fd);
  });
  const double socks = best_of(runs, [&] {
    int fd = connect_loopback(port);
    std::string hello = {0x05, 0x01, 0x02};
    write_all(fd, hello.data(), hello.size());
    read_exact(fd, 2);
    std::string auth = {0x01, static_cast<char>(token.size())};
    auth += token + std::string{0x01, 'x'};
    write_all(fd, auth.data(), auth.size());
    read_exact(fd, 2);
    std::string host = "sink.test";
    std::string req = {0x05, 0x01, 0x00, 0x03, static_cast<char>(host.size())};
    req += host + std::string{0x01, static_cast<char>(0xBB)};
    write_all(fd, req.data(), req.size());
    read_exact(fd, 10);
    return send_volume(fd);
  });

  auto gibps = [](double s) { return 1.0 / s; };
  std::printf("1 GiB over loopback, best of %d\n", runs);
  std::printf("  direct          %.3f s  %.2f GiB/s\n", direct, gibps(direct));
  std::printf("  splice relay    %.3f s  %.2f GiB/s\n", spliced, gibps(spliced));
  std::printf("  proxy CONNECT   %.3f s  %.2f GiB/s  %.2fx the relay\n", connect, gibps(connect), connect / spliced);
  std::printf("  proxy SOCKS5    %.3f s  %.2f GiB/s  %.2fx the relay\n", socks, gibps(socks), socks / spliced);
  std::printf("target: within 1.3x of the relay\n");
  rt.shutdown();
  return 0;
}
