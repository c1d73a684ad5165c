#include "outside.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace vornelith::testing {

int listen_loopback(uint16_t& port, bool every_address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(every_address ? INADDR_ANY : INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port = ntohs(a.sin_port);
  return fd;
}

EchoServer::EchoServer(bool every_address) : fd_(listen_loopback(port_, every_address)) {
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      workers_.emplace_back([c] {
        char buf[65536];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;)
          if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        ::close(c);
      });
    }
  });
}

EchoServer::~EchoServer() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  for (auto& w : workers_) w.join();
  ::close(fd_);
}

UnixServer::UnixServer(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  bool abstract = name.starts_with("@");
  std::string body = abstract ? name.substr(1) : name;
  // A path takes its NUL, an abstract name the NUL before it: either way 107 bytes at most.
  if (body.size() >= sizeof a.sun_path) throw std::runtime_error("socket name too long: " + name);
  std::memcpy(a.sun_path + (abstract ? 1 : 0), body.data(), body.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + body.size() + 1);
  if (!abstract) ::unlink(name.c_str());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0)
    throw std::runtime_error("cannot listen on " + name);
  if (!abstract) path_ = name;
}

UnixServer::~UnixServer() {
  ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Bystander::Bystander() : pid_(::fork()) {
  if (pid_ == 0) {
    for (;;) ::pause();
  }
}

Bystander::~Bystander() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::optional<std::string> host_address_or_say_why_not() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  if (!found)
    std::cout << "[ LEFT OUT ] the way to this machine's own address: it has no IPv4 address but loopback"
              << std::endl;
  return found;
}

std::map<std::string, bool> reached_by(const std::string& output) {
  std::map<std::string, bool> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.compare(space + 1, 7, "reached") == 0;
  }
  return out;
}

}  // namespace vornelith::testing
