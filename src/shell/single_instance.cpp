#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/codec.hpp"
#include "common/log.hpp"

namespace vornelith::shell {
namespace {

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Reads until the peer closes or `limit` bytes.
std::string read_all(int fd, size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> SingleInstance::default_socket_path() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') return std::nullopt;
  return std::filesystem::path(dir) / "vornelith-instance.sock";
}

bool SingleInstance::claim(const std::filesystem::path& socket_path, const std::vector<std::string>& args) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The running instance answers "ok" once it has the arguments.
    bool handed = write_all(fd, codec::Json(args).dump()) && ::shutdown(fd, SHUT_WR) == 0 && read_all(fd, 16) == "ok";
    ::close(fd);
    if (handed) return true;
  } else {
    ::close(fd);
  }
  // No instance answers: a socket file left by one that died is replaced.
  std::error_code ec;
  std::filesystem::remove(socket_path, ec);
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  mode_t old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 16) != 0) {
    log::get("vornelith::shell")->warn("Single-instance socket {} unavailable: {}", socket_path.string(), std::strerror(errno));
    ::close(fd);
    return false;
  }
  path_ = socket_path;
  listener_ = fd;
  return false;
}

void SingleInstance::serve(Relaunch on_relaunch) {
  if (listener_ < 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this, on_relaunch = std::move(on_relaunch)] {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
        log::get("vornelith::shell")->warn("Refused a second launch from another user (uid {})", peer.uid);
        ::close(client);
        continue;
      }
      timeval limit{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      codec::Json args = codec::Json::parse(read_all(client, 1 << 20), nullptr, false);
      std::vector<std::string> list;
      if (args.is_array())
        for (const auto& a : args)
          if (a.is_string()) list.push_back(a.get<std::string>());
      write_all(client, "ok");
      ::close(client);
      if (args.is_array()) on_relaunch(std::move(list));
    }
  });
}

void SingleInstance::stop() {
  if (!thread_.joinable()) return;
  if (::write(stop_pipe_[1], "x", 1) < 0) {
  }
  thread_.join();
}

SingleInstance::~SingleInstance() {
  stop();
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
  if (listener_ >= 0) {
    ::close(listener_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

}  // namespace vornelith::shell
