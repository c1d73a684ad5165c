#include "outside.hpp"

#include <algorithm>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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

UdpServer::UdpServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot bind a UDP socket");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    char buf[2048];
    // Ends at the shutdown, which reads as an empty datagram.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) {
      std::lock_guard lock(mutex_);
      got_.insert(std::string(buf, static_cast<size_t>(n)));
    }
  });
}

UdpServer::~UdpServer() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

bool UdpServer::received(const std::string& payload) {
  for (int i = 0; i < 20; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (got_.count(payload)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

OutsideTerminal::OutsideTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("cannot open a pty");
  path_ = ::ptsname(master_);
}

OutsideTerminal::~OutsideTerminal() { ::close(master_); }

SharedTemporaryFiles::SharedTemporaryFiles(const std::string& tag)
    : outside_tmp("/tmp/vornelith-outside-" + tag),
      outside_shm("/dev/shm/vornelith-outside-" + tag),
      inside_tmp("/tmp/vornelith-inside-" + tag),
      inside_shm("/dev/shm/vornelith-inside-" + tag) {
  for (const auto* path : {&outside_tmp, &outside_shm}) {
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "not the agent's\n", 16) != 16) throw std::runtime_error("cannot write " + *path);
    ::close(fd);
  }
}

SharedTemporaryFiles::~SharedTemporaryFiles() {
  for (const auto* path : {&outside_tmp, &outside_shm, &inside_tmp, &inside_shm}) ::unlink(path->c_str());
}

int connect_loopback(uint16_t port, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, so that the window offered follows it.
  if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

bool served_from_outside(uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connect_loopback(port);
    char reply[4] = {};
    bool ok = fd >= 0 && ::write(fd, "ping", 4) == 4 && ::read(fd, reply, 4) == 4 && std::memcmp(reply, "ping", 4) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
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
