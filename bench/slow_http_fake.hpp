#pragma once
// A fake HTTP service on 127.0.0.1 for the trackers' benchmarks: every connection is answered on
// a thread of its own (a form's requests arrive together) after a fixed delay, one request per
// connection, from a table of full targets (path and query) to JSON bodies; 404 elsewhere. A
// GraphQL endpoint answers by the request body instead: the first body route whose key the body
// holds wins.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vornelith::bench {

class SlowHttpFake {
 public:
  SlowHttpFake(std::map<std::string, std::string> routes, std::chrono::milliseconds delay,
               std::vector<std::pair<std::string, std::string>> body_routes = {})
      : routes_(std::move(routes)), body_routes_(std::move(body_routes)), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SlowHttpFake() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }
  SlowHttpFake(const SlowHttpFake&) = delete;
  SlowHttpFake& operator=(const SlowHttpFake&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Replaces the table, for answers that name the fake's own address; before any request.
  void set_routes(std::map<std::string, std::string> routes) { routes_ = std::move(routes); }

 private:
  void accept_loop() {
    while (!stop_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::thread([this, client] { answer(client); }).detach();
    }
  }
  void answer(int client) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string target = request.substr(request.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    auto it = routes_.find(target);
    std::string body = it == routes_.end() ? "{}" : it->second;
    if (!body_routes_.empty()) {
      const size_t head_end = request.find("\r\n\r\n") + 4;
      const size_t length_at = request.find("Content-Length: ");
      const size_t length = length_at < head_end ? std::strtoul(request.c_str() + length_at + 16, nullptr, 10) : 0;
      while (request.size() < head_end + length) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      for (const auto& [key, answer] : body_routes_)
        if (request.find(key, head_end) != std::string::npos) {
          body = answer;
          break;
        }
    }
    std::this_thread::sleep_for(delay_);
    std::string reply = std::string(it == routes_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t sent = 0; sent < reply.size();) {
      ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(client);
  }

  std::map<std::string, std::string> routes_;
  std::vector<std::pair<std::string, std::string>> body_routes_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

}  // namespace vornelith::bench
