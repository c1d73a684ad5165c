#include "sandbox/namespaces.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "sandbox/supervision.hpp"

namespace vornelith::sandbox::ns {

namespace stdfs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

[[noreturn]] void fail(const std::string& what, int err) { throw NamespaceError(what + ": " + errno_text(err)); }

// `p` is `dir` or lies below it, by whole components.
bool within(const stdfs::path& p, const stdfs::path& dir) {
  auto rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

void write_text(const std::string& file, const std::string& text) {
  fs::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open " + file, errno);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail("cannot write " + file, errno);
}

void map_ids_to_themselves(uid_t uid, gid_t gid) {
  write_text("/proc/self/setgroups", "deny");
  write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

// An empty read-only directory over each hidden directory, /dev/null over each hidden socket.
void hide_paths(const std::vector<std::string>& hide) {
  for (const auto& path : hide) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    int rc = S_ISDIR(st.st_mode)
                 ? ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, "mode=0555,size=4k")
                 : ::mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr);
    if (rc != 0) fail("cannot hide " + path, errno);
  }
}

// Remounting a bind read-only in a user namespace must keep the flags its mount has locked.
unsigned long locked_flags(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  unsigned long flags = 0;
  if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (st.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (st.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (st.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

void make_read_only(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("cannot bind " + path, errno);
    if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | locked_flags(path), nullptr) != 0)
      fail("cannot make " + path + " read-only", errno);
  }
}

void make_dirs(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) fail("cannot make " + dir.string(), ec.value());
}

// An empty tmpfs over /tmp and /dev/shm; then each kept path, held open across the mount, bound
// back at its place with what is mounted below it.
void private_tmp(const std::vector<std::string>& keep) {
  std::vector<std::pair<std::string, fs::UniqueFd>> held;
  for (const auto& path : keep) {
    fs::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() >= 0) held.emplace_back(path, std::move(fd));
  }
  constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV;
  if (::mount("tmpfs", "/tmp", "tmpfs", kFlags, "mode=1777") != 0) fail("cannot mount a private /tmp", errno);
  struct stat st {};
  if (::lstat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
      ::mount("tmpfs", "/dev/shm", "tmpfs", kFlags | MS_NOEXEC, "mode=1777") != 0)
    fail("cannot mount a private /dev/shm", errno);
  for (const auto& [path, fd] : held) {
    if (::fstat(fd.get(), &st) != 0) fail("cannot read the status of " + path, errno);
    stdfs::path target(path);
    make_dirs(target.parent_path());
    if (S_ISDIR(st.st_mode)) {
      make_dirs(target);
    } else {
      fs::UniqueFd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      if (made.get() < 0) fail("cannot make " + path, errno);
    }
    const std::string source = "/proc/self/fd/" + std::to_string(fd.get());
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      fail("cannot keep " + path + " in the private /tmp", errno);
  }
}

// An empty tmpfs over `dir` with each of `keep` (a directory, and where below `dir` it goes), held
// open across the mount, bound at its place; the tmpfs then read-only.
void cover_keeping(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& keep,
                   const char* size) {
  std::vector<std::pair<std::string, fs::UniqueFd>> held;
  for (const auto& [source, path] : keep) {
    fs::UniqueFd fd(::open(source.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open " + source, errno);
    held.emplace_back(path, std::move(fd));
  }
  constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  const std::string options = std::string("mode=0755,size=") + size;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", kFlags, options.c_str()) != 0) fail("cannot cover " + dir, errno);
  for (const auto& [path, fd] : held) {
    make_dirs(path);
    const std::string source = "/proc/self/fd/" + std::to_string(fd.get());
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      fail("cannot keep " + path + " in the covered " + dir, errno);
  }
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | kFlags, nullptr) != 0)
    fail("cannot make the covered " + dir + " read-only", errno);
}

// An empty tmpfs over the store's shared git directory with what its git reads bound back at the
// tmpfs's own entries: a rename the user's git makes over one of the directory's files (its
// config, HEAD, packed-refs) replaces a file the namespace never mounted on, so nothing bound
// comes loose. Directories stay live; a file is the one opened here.
void cover_common(const std::optional<CommonCover>& cover) {
  if (!cover) return;
  struct Held {
    std::string at;
    fs::UniqueFd fd;
    mode_t type = 0;
    std::string link;  // what a symbolic link names: made again as it is
  };
  std::vector<Held> held;
  auto hold = [&](const std::string& source, const std::string& at) {
    fs::UniqueFd fd(::open(source.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open " + source, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot read the status of " + source, errno);
    Held h{at, std::move(fd), static_cast<mode_t>(st.st_mode & S_IFMT), {}};
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlinkat(h.fd.get(), "", buf, sizeof buf);
      if (n < 0 || n == static_cast<ssize_t>(sizeof buf))
        fail("cannot read the link " + source, n < 0 ? errno : ENAMETOOLONG);
      h.link.assign(buf, static_cast<size_t>(n));
    } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      fail("cannot keep " + source + " in the covered " + cover->dir, EINVAL);
    }
    held.push_back(std::move(h));
  };
  const stdfs::path dir(cover->dir);
  for (const auto& [source, at] : cover->keep) hold(source, (dir / at).string());
  if (!cover->config.empty()) {
    hold(cover->config, (dir / "config").string());
    if (held.back().type != S_IFREG) fail("cannot show " + cover->config + " as the store's configuration", EINVAL);
  }
  constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  if (::mount("tmpfs", cover->dir.c_str(), "tmpfs", kFlags, "mode=0755,size=64k") != 0)
    fail("cannot cover " + cover->dir, errno);
  auto make_file = [&](const std::string& path) {
    make_dirs(stdfs::path(path).parent_path());
    fs::UniqueFd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (made.get() < 0) fail("cannot make " + path, errno);
  };
  if (cover->config.empty()) make_file((dir / "config").string());
  for (const auto& empty : cover->empty_dirs) make_dirs(dir / empty);
  for (const auto& h : held) {
    if (h.type == S_IFLNK) {
      make_dirs(stdfs::path(h.at).parent_path());
      if (::symlink(h.link.c_str(), h.at.c_str()) != 0) fail("cannot make " + h.at, errno);
      continue;
    }
    if (h.type == S_IFDIR) make_dirs(h.at);
    else make_file(h.at);
    const std::string source = "/proc/self/fd/" + std::to_string(h.fd.get());
    if (::mount(source.c_str(), h.at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      fail("cannot keep " + h.at + " in the covered " + cover->dir, errno);
  }
  if (::mount(nullptr, cover->dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | kFlags, nullptr) != 0)
    fail("cannot make the covered " + cover->dir + " read-only", errno);
}

// Each directory of `hidden` covered by a read-only tmpfs holding its entries as they are now but
// the hidden ones: directories and regular files bound back (live, with what is mounted below
// them), links made again as they are; anything else (a socket, a FIFO) left out.
void hide_entries(const std::vector<HiddenEntries>& hidden) {
  for (const auto& h : hidden) {
    fs::UniqueFd dir(::open(h.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) continue;  // gone since it was found: nothing to hide
    struct stat dir_st {};
    if (::fstat(dir.get(), &dir_st) != 0) fail("cannot read the status of " + h.dir, errno);
    struct Kept {
      std::string name;
      fs::UniqueFd fd;
      mode_t type = 0;
      std::string link;
    };
    std::vector<Kept> kept;
    const int list_fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
    if (!listing) {
      if (list_fd >= 0) ::close(list_fd);
      fail("cannot list " + h.dir, errno);
    }
    while (const dirent* e = ::readdir(listing)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || std::find(h.names.begin(), h.names.end(), name) != h.names.end()) continue;
      fs::UniqueFd fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) continue;
      Kept k{name, std::move(fd), static_cast<mode_t>(st.st_mode & S_IFMT), {}};
      if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = ::readlinkat(k.fd.get(), "", buf, sizeof buf);
        if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) continue;
        k.link.assign(buf, static_cast<size_t>(n));
      } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        continue;
      }
      kept.push_back(std::move(k));
    }
    ::closedir(listing);
    constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    char options[64];
    std::snprintf(options, sizeof options, "mode=%04o,size=64k", static_cast<unsigned>(dir_st.st_mode & 07777));
    if (::mount("tmpfs", h.dir.c_str(), "tmpfs", kFlags, options) != 0) fail("cannot cover " + h.dir, errno);
    for (const auto& k : kept) {
      const std::string at = (stdfs::path(h.dir) / k.name).string();
      if (k.type == S_IFLNK) {
        if (::symlink(k.link.c_str(), at.c_str()) != 0) fail("cannot make " + at, errno);
        continue;
      }
      if (k.type == S_IFDIR) {
        make_dirs(at);
      } else {
        fs::UniqueFd made(::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (made.get() < 0) fail("cannot make " + at, errno);
      }
      const std::string source = "/proc/self/fd/" + std::to_string(k.fd.get());
      if (::mount(source.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        fail("cannot keep " + at + " in the covered " + h.dir, errno);
    }
    if (::mount(nullptr, h.dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | kFlags, nullptr) != 0)
      fail("cannot make the covered " + h.dir + " read-only", errno);
  }
}

// The store's `worktrees/` with the session's own entry alone.
void cover_other_worktrees(const std::optional<WorktreeEntries>& worktrees) {
  if (!worktrees) return;
  cover_keeping(worktrees->dir, {{worktrees->shown, worktrees->entry}}, "16k");
}

// The store's `refs/` with the shared ref directories and the session's own alone.
void cover_other_refs(const std::optional<RefCover>& refs) {
  if (!refs) return;
  cover_keeping(refs->dir, refs->keep, "64k");
}

// A devpts instance of the sandbox's own: the user's other terminals are not in it.
void private_terminals() {
  if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
    fail("cannot mount the sandbox's own /dev/pts", errno);
  struct stat st {};
  if (::lstat("/dev/ptmx", &st) == 0 && !S_ISLNK(st.st_mode) &&
      ::mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
    fail("cannot bind /dev/ptmx to the sandbox's own", errno);
}

void bring_up_loopback() {
  fs::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) fail("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) fail("cannot read the loopback's flags", errno);
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) fail("cannot bring up the loopback", errno);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listener on 127.0.0.1:`port` of this network namespace; -1 with errno set when it fails.
fs::UniqueFd try_listen(uint16_t port) {
  fs::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return s;
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 64) != 0) {
    int err = errno;
    s = fs::UniqueFd(-1);
    errno = err;
  }
  return s;
}

fs::UniqueFd listen_on(uint16_t port) {
  fs::UniqueFd s = try_listen(port);
  if (s.get() < 0) fail("cannot listen on 127.0.0.1:" + std::to_string(port) + " in the sandbox", errno);
  return s;
}

// A connection to 127.0.0.1:`port` of this network namespace, else to [::1]:`port` (a server
// that listens on IPv6 loopback only); -1 when refused.
int connect_here(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(port);
  a6.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) return fd;
  ::close(fd);
  return -1;
}

// What the connector is asked for: a connection to a port outside, or a listener there.
enum class Ask : uint8_t { Connect = 0, Listen = 1 };
struct __attribute__((packed)) Request {
  Ask ask;
  uint16_t port;
};

// The connector: in the outer network namespace, for each request on `line`, connects to (or
// listens on) 127.0.0.1 at its port there and hands the socket back (or one byte with the errno).
// Ends with the line.
void serve_connector(int line) {
  for (;;) {
    Request request{};
    ssize_t n = ::recv(line, &request, sizeof request, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof request) return;
    int fd = -1;
    unsigned char status = 0;
    if (request.ask == Ask::Listen) {
      fs::UniqueFd s = try_listen(request.port);
      if (s.get() < 0) status = static_cast<unsigned char>(errno);
      fd = s.release();
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(request.port);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        status = static_cast<unsigned char>(errno);
    }
    msghdr msg{};
    iovec iov{&status, 1};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (status == 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t sent = ::sendmsg(line, &msg, MSG_NOSIGNAL);
    if (fd >= 0) ::close(fd);
    if (sent != 1) return;
  }
}

// Asks the connector for a socket outside; -1 with errno set when it failed.
// `program`, readable once the program that started the launcher has ended, ends the wait: a
// connector held still by a forced checkout must not keep the launcher from seeing that.
int ask_outside(int line, Ask ask, uint16_t port, int program) {
  Request request{ask, port};
  if (::send(line, &request, sizeof request, MSG_NOSIGNAL) != sizeof request) return -1;
  for (;;) {
    pollfd polled[2] = {{line, POLLIN, 0}, {program, POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (polled[0].revents) break;
    if (polled[1].revents) {
      errno = ECANCELED;
      return -1;
    }
  }
  unsigned char status = 0;
  msghdr msg{};
  iovec iov{&status, 1};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(line, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n != 1 || status != 0) {
    errno = status ? status : EPIPE;
    return -1;
  }
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

int connect_outside(int line, uint16_t port, int program) { return ask_outside(line, Ask::Connect, port, program); }

// The local ports of the listening sockets in a /proc/net/tcp or tcp6 table ("sl local_address
// rem_address st ...", the address as hex "<ip>:<port>", state 0A for listening).
std::set<uint16_t> listening_ports(int table) {
  std::set<uint16_t> out;
  if (table < 0 || ::lseek(table, 0, SEEK_SET) != 0) return out;
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::read(table, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  size_t line_start = text.find('\n');  // the header
  while (line_start != std::string::npos && line_start + 1 < text.size()) {
    size_t end = text.find('\n', line_start + 1);
    std::string line = text.substr(line_start + 1, end == std::string::npos ? std::string::npos : end - line_start - 1);
    line_start = end;
    std::vector<std::string> words;
    for (size_t at = 0; words.size() < 4;) {
      size_t b = line.find_first_not_of(' ', at);
      if (b == std::string::npos) break;
      size_t e = line.find(' ', b);
      words.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (e == std::string::npos) break;
      at = e;
    }
    if (words.size() < 4 || words[3] != "0A") continue;
    size_t colon = words[1].rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long port = std::strtoul(words[1].c_str() + colon + 1, nullptr, 16);
    if (port > 0 && port <= 65535) out.insert(static_cast<uint16_t>(port));
  }
  return out;
}

// How long the bridged connections of an ended sandbox may take to pass on what they still hold.
constexpr std::chrono::seconds kRelayGrace{5};
constexpr size_t kRelayHold = 65536;  // bytes held per direction
// What one sandbox may hold of the program's listeners at once (the tool server, the egress
// proxy): its connections beyond these wait in the bridge's backlog until one ends, so that no
// sandbox can take the program's descriptors.
constexpr size_t kBridgeRelays = 128;
// How long the bridge stops accepting after an accept failed for want of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{100};

// One bridged connection, moved both ways by the supervisor itself: a process of its own would
// lie in the sandbox's PID namespace and end with it, and a server's last answer with it.
// Direction d reads end[d] and writes end[1 - d]; its end of stream is passed on as a shutdown.
struct Relay {
  fs::UniqueFd end[2] = {fs::UniqueFd(-1), fs::UniqueFd(-1)};
  int inside = 0;              // the end that lies in the sandbox
  std::string held[2];         // read from end[d], not yet written on
  bool reading[2] = {true, true};
  bool done[2] = {false, false};

  short events(int e) const {
    short ev = 0;
    if (reading[e] && held[e].size() < kRelayHold) ev |= POLLIN;
    if (!held[1 - e].empty()) ev |= POLLOUT;
    return ev;
  }
  // Moves what moves without blocking; false once both directions are done.
  bool step(const short revents[2]) {
    char buf[kRelayHold];
    for (int e = 0; e < 2; ++e) {
      if (!(revents[e] & POLLERR)) continue;
      held[1 - e].clear();  // an end in error takes nothing more; what it sent is still read
      reading[1 - e] = false;
    }
    for (int d = 0; d < 2; ++d) {
      if (done[d]) continue;
      if (reading[d] && held[d].size() < kRelayHold && (revents[d] & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(end[d].get(), buf, kRelayHold - held[d].size());
        if (n > 0) held[d].append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) reading[d] = false;
      }
      if (!held[d].empty()) {
        ssize_t n = ::send(end[1 - d].get(), held[d].data(), held[d].size(), MSG_NOSIGNAL);
        if (n > 0) {
          held[d].erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          held[d].clear();  // the other end is gone: nothing more goes this way
          reading[d] = false;
        }
      }
      if (!reading[d] && held[d].empty()) {
        ::shutdown(end[1 - d].get(), SHUT_WR);
        done[d] = true;
      }
    }
    return !(done[0] && done[1]);
  }
  // The sandbox has ended: nothing more goes into it, what came out of it still goes on.
  void sandbox_ended() {
    const int outside = 1 - inside;
    held[outside].clear();
    reading[outside] = false;
    done[outside] = true;
  }
};

// Polls `relays` (from `first` in `polled`) and steps each; the ones done go.
void step_relays(std::vector<Relay>& relays, const std::vector<pollfd>& polled, size_t first) {
  size_t kept = 0;
  for (size_t i = 0; i < relays.size(); ++i) {
    const short revents[2] = {polled[first + 2 * i].revents, polled[first + 2 * i + 1].revents};
    if (relays[i].step(revents)) {
      if (kept != i) relays[kept] = std::move(relays[i]);
      ++kept;
    }
  }
  relays.resize(kept);
}

// An end that is neither read nor written is left out: its hang-up would wake the loop for nothing.
void add_relay_fds(const std::vector<Relay>& relays, std::vector<pollfd>& polled) {
  for (const Relay& r : relays)
    for (int e = 0; e < 2; ++e) {
      const short events = r.events(e);
      polled.push_back({events ? r.end[e].get() : -1, events, 0});
    }
}

using supervision::kIgnoredStops;
using supervision::status_code;
using supervision::taken_signals;

void print_line(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
}

// The namespace's first process: starts the command, hands on to it the signals the launcher
// passes through `control` (one byte each: the walls' signal scope keeps the launcher's own from
// reaching here), reaps every orphan, and ends with the command's status (which ends the
// namespace). It ends at once when `control` closes (the launcher is gone, however it ended) or
// when the program is (`program`): its parent-death signal alone proved unreliable.
[[noreturn]] void run_init(const std::vector<std::string>& command, const std::function<void()>& confine,
                           const sigset_t& old_mask, int program, int control) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Its own /proc, so that the agent sees only its own processes. Where the system refuses it the
  // outer one stays, and that is said (the others still cannot be signalled: no pid here).
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    print_line("Warning: the sandbox does not confine " + std::string(kPartProcesses) +
               " (its own /proc cannot be mounted: " + errno_text(errno) + ")");
  try {
    confine();
  } catch (const std::exception& e) {
    print_line(e.what());
    ::_exit(1);
  }
  pid_t agent = ::fork();
  if (agent < 0) {
    print_line(std::string("Failed to start the agent: ") + errno_text(errno));
    ::_exit(1);
  }
  if (agent == 0) {
    for (int s : kIgnoredStops) ::signal(s, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    print_line("Failed to exec " + command.front() + ": " + errno_text(errno));
    ::_exit(1);
  }
  sigset_t set = taken_signals();
  fs::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  for (;;) {
    int sig = 0;
    if (signals) {
      pollfd polled[3] = {{signals.get(), POLLIN, 0}, {program, POLLIN, 0}, {control, POLLIN, 0}};
      if (::poll(polled, 3, -1) < 0) continue;
      // The program or the launcher is gone: so is everything here, stopped processes too.
      if (polled[1].revents) ::_exit(1);
      if (polled[2].revents) {
        unsigned char passed[16];
        const ssize_t n = ::read(control, passed, sizeof passed);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) ::_exit(1);
        for (ssize_t i = 0; i < n; ++i)
          if (passed[i] == SIGTERM || passed[i] == SIGHUP) ::kill(agent, passed[i]);
        continue;
      }
      signalfd_siginfo info{};
      if (::read(signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      sig = static_cast<int>(info.ssi_signo);
    } else {
      sig = ::sigwaitinfo(&set, nullptr);
    }
    if (sig == SIGTERM || sig == SIGHUP) ::kill(agent, sig);
    if (sig != SIGCHLD) continue;
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;)
      if (pid == agent) ::_exit(status_code(status));
  }
}

}  // namespace

Layout layout_for(const landlock::AbiRights&, bool namespaces) {
  // At every ABI: Landlock has no rule for UDP nor for what /proc shows of other processes.
  if (!namespaces) return {};
  return {.mount = true, .network = true, .pid = true};
}

std::vector<std::string> unconfined_parts(const landlock::AbiRights& rights, bool namespaces) {
  Layout l = layout_for(rights, namespaces);
  std::vector<std::string> open;
  if (!rights.tcp && !l.network) open.emplace_back(kPartTcp);
  if (!l.network) open.emplace_back(kPartUdp);
  if (!(rights.scopes & landlock::kScopeAbstractUnixSocket) && !l.network) open.emplace_back(kPartAbstractSockets);
  // The mount namespace hides only the directories it knows of; a socket elsewhere (the system
  // bus's) stays reachable below ABI 9.
  if (!rights.pathname_sockets()) open.emplace_back(kPartPathnameSockets);
  if (!(rights.scopes & landlock::kScopeSignal) && !l.pid) open.emplace_back(kPartSignals);
  if (!l.pid) open.emplace_back(kPartProcesses);
  if (!l.mount) {
    open.emplace_back(kPartTmp);
    open.emplace_back(kPartGitLinks);
  }
  return open;
}

std::vector<std::string> paths_to_hide(const LaunchProfile& profile, uid_t uid) {
  std::vector<std::string> wanted{"/run/user/" + std::to_string(uid), "/tmp/.X11-unix", "/tmp/.ICE-unix",
                                  "/tmp/tmux-" + std::to_string(uid)};
  wanted.insert(wanted.end(), profile.hidden_paths.begin(), profile.hidden_paths.end());
  std::vector<std::string> granted{profile.worktree_path, profile.git_dir};
  if (auto own = landlock::agent_entry_dir(profile)) granted.push_back(own->string());
  for (const auto* list : {&profile.agent_config_dirs, &profile.agent_config_files, &profile.tool_dirs,
                           &profile.user_allowed_paths, &profile.home_paths})
    granted.insert(granted.end(), list->begin(), list->end());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& w : wanted) {
    stdfs::path p = stdfs::path(w).lexically_normal();
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // a trailing "/"
    if (!p.is_absolute() || p == "/") continue;
    bool needed = std::any_of(granted.begin(), granted.end(), [&](const std::string& g) {
      return !g.empty() && stdfs::path(g).is_absolute() && within(g, p);
    });
    if (!needed && seen.insert(p.string()).second) out.push_back(p.string());
  }
  return out;
}

std::vector<std::string> paths_kept_in_tmp(const LaunchProfile& profile, const std::string& home,
                                           const std::string& command) {
  std::vector<std::string> granted{profile.worktree_path, profile.git_dir, home, profile.store_home};
  // An agent program kept in /tmp (not found through PATH) still starts.
  if (command.find('/') != std::string::npos) granted.push_back(stdfs::absolute(command).string());
  if (auto common = landlock::linked_worktree_common_dir(profile.worktree_path, profile.git_dir))
    granted.push_back(common->string());
  if (auto own = landlock::agent_entry_dir(profile)) granted.push_back(own->string());
  for (const auto* list : {&profile.agent_config_dirs, &profile.agent_config_files, &profile.tool_dirs,
                           &profile.user_allowed_paths, &profile.home_paths})
    granted.insert(granted.end(), list->begin(), list->end());
  std::vector<stdfs::path> below;
  for (const auto& g : granted) {
    if (g.empty() || !stdfs::path(g).is_absolute()) continue;
    std::error_code ec;
    stdfs::path p = stdfs::weakly_canonical(g, ec);
    if (ec || !stdfs::exists(p, ec)) continue;
    if (within(p, "/tmp") && p != "/tmp") below.push_back(p);
  }
  std::sort(below.begin(), below.end());
  std::vector<std::string> out;
  for (const auto& p : below)
    if (out.empty() || !within(p, out.back())) out.push_back(p.string());
  return out;
}

std::vector<std::string> git_links(const LaunchProfile& profile) {
  auto common = landlock::linked_worktree_common_dir(profile.worktree_path, profile.git_dir);
  if (!common) return {};
  std::error_code ec;
  stdfs::path git_dir = stdfs::canonical(profile.git_dir, ec);
  if (ec) return {};
  return {(stdfs::path(profile.worktree_path) / ".git").string(), (git_dir / "commondir").string(),
          (git_dir / "gitdir").string(), (git_dir / "config.worktree").string()};
}

void make_entry_config(const LaunchProfile& profile) {
  const auto links = git_links(profile);
  if (links.empty()) return;
  // In what the namespace shows at the entry's place: the agent's own git directory where there
  // is one (the entry's is the program's alone).
  const auto own = landlock::agent_entry_dir(profile);
  const std::string file = own ? (*own / "config.worktree").string() : links.back();
  // Made empty where there is none (never through a link); git reads an empty one as none.
  fs::UniqueFd made(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (made.get() < 0 && errno != EEXIST) fail("cannot make " + file, errno);
}

std::optional<WorktreeEntries> worktree_entries(const LaunchProfile& profile) {
  auto common = landlock::linked_worktree_common_dir(profile.worktree_path, profile.git_dir);
  if (!common) return std::nullopt;
  std::error_code ec;
  stdfs::path git_dir = stdfs::canonical(profile.git_dir, ec);
  if (ec || git_dir.parent_path() != *common / "worktrees") return std::nullopt;
  // The agent's own git directory where the program made one: the entry itself is what the user's
  // git reads for the worktree, which no agent writes.
  const auto own = landlock::agent_entry_dir(profile);
  return WorktreeEntries{(*common / "worktrees").string(), git_dir.string(), own ? own->string() : git_dir.string()};
}

std::vector<HiddenEntries> hidden_entries(const std::vector<stdfs::path>& closed, const std::string& home) {
  std::vector<HiddenEntries> out;
  if (home.empty()) return out;
  const stdfs::path top = stdfs::path(home).lexically_normal();
  for (const auto& file : closed) {
    const stdfs::path p = file.lexically_normal();
    const stdfs::path dir = p.parent_path();
    const auto rel = dir.lexically_relative(top);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") continue;
    // A directory reached through a link would have the cover land where the link leads.
    std::error_code ec, top_ec;
    const stdfs::path real = stdfs::canonical(dir, ec), real_top = stdfs::weakly_canonical(top, top_ec);
    if (ec || top_ec || real != real_top / rel) continue;
    auto at = std::find_if(out.begin(), out.end(), [&](const HiddenEntries& h) { return h.dir == dir.string(); });
    if (at == out.end()) at = out.insert(out.end(), HiddenEntries{dir.string(), {}});
    at->names.push_back(p.filename().string());
  }
  std::sort(out.begin(), out.end(), [](const HiddenEntries& a, const HiddenEntries& b) { return a.dir < b.dir; });
  return out;
}

std::optional<CommonCover> common_cover(const LaunchProfile& profile) {
  auto entries = worktree_entries(profile);
  if (!entries) return std::nullopt;
  const stdfs::path common = stdfs::path(entries->dir).parent_path();
  CommonCover cover;
  cover.dir = common.string();
  cover.config = profile.store_config;
  auto present = [&](const std::string& name) {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(common / name, ec));
  };
  const stdfs::path view = store_refs::shared_objects_view(common);
  const std::string view_name = view.filename().string();
  // Not `info/` whole: its `refs` (what `git update-server-info`, run by every repack, writes)
  // names every session's refs.
  // The guard's own hooks directory of a store that is a checkout too: covered, git would find no
  // guard to run.
  const std::string hooks_name = store_refs::hooks_place(common).filename().string();
  // A `packed-refs` the program moved into a directory of its own is a link, made again in the
  // cover, and that directory is kept whole: the user's git renames a new file in there, which a
  // file bound here would not show. An earlier layout's, beside the store's own config: only the
  // file (the next start moves it on).
  const std::string packed_place =
      present((store_refs::top_files_place(common).filename() / "packed-refs").string())
          ? (store_refs::top_files_place(common).filename() / "packed-refs").string()
          : store_refs::top_file_place(common, "packed-refs").filename().string();
  // `shallow` and `info/*` likewise: links, made again, into their directory, kept whole (granted
  // before a file there exists); one still a file of its own, as it is at the launch.
  const std::string info_place = store_refs::info_files_place(common).filename().string();
  for (const std::string name : {"refs", "worktrees", "hooks", hooks_name.c_str(), view_name.c_str(), "HEAD",
                                 "packed-refs", packed_place.c_str(), info_place.c_str(), "shallow", "info/exclude",
                                 "info/attributes", "info/grafts"})
    if (present(name)) cover.keep.emplace_back((common / name).string(), name);
  // The agent's git reads the shared history through the view (GIT_ALTERNATE_OBJECT_DIRECTORIES)
  // and writes into its entry's own objects: the store's own, where the user's git adds and
  // stashes, are needed only while the view still leads into them.
  if (landlock::shared_view_apart(common)) cover.empty_dirs.emplace_back("objects");
  else if (present("objects")) cover.keep.emplace_back((common / "objects").string(), "objects");
  return cover;
}

std::optional<RefCover> ref_cover(const LaunchProfile& profile) {
  auto entries = worktree_entries(profile);
  if (!entries) return std::nullopt;
  const stdfs::path common = stdfs::path(entries->dir).parent_path();
  const std::string sid = stdfs::path(entries->entry).filename().string();
  if (!is_short_sid(sid)) return std::nullopt;
  RefCover cover;
  cover.dir = (common / "refs").string();
  for (auto dir : store_refs::kSharedRefDirs) {
    const stdfs::path at = common / std::string(dir);
    std::error_code ec;
    // Only what is there (a directory, not a link) can be bound back.
    if (stdfs::is_directory(stdfs::symlink_status(at, ec))) cover.keep.emplace_back(at.string(), at.string());
  }
  for (const auto& [place, at] : store_refs::own_ref_places(common, sid))
    cover.keep.emplace_back(place.string(), at.string());
  return cover;
}

NamespaceProbe refusal_cause(bool made, const std::string& apparmor_file) {
  if (!made) return {false, std::string(kCauseNoUserNamespaces), "this system makes no user namespaces for this user"};
  std::string restricts;
  if (fs::UniqueFd fd(::open(apparmor_file.c_str(), O_RDONLY | O_CLOEXEC)); fd.get() >= 0) {
    char buf[8] = {};
    if (::read(fd.get(), buf, sizeof buf - 1) > 0) restricts = buf;
  }
  if (!restricts.empty() && restricts[0] == '1')
    return {false, std::string(kCauseAppArmor),
            "AppArmor restricts unprivileged user namespaces on this system "
            "(kernel.apparmor_restrict_unprivileged_userns=1): the user namespace is made without rights in it"};
  return {false, std::string(kCauseRestricted),
          "this system makes user namespaces for this user but refuses them the mounts or the id maps"};
}

NamespaceProbe probe_namespaces(const std::string& apparmor_file) {
  // Made before the child starts: the child of a threaded program may not allocate.
  const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
  const std::string uid_map = uid + " " + uid + " 1\n", gid_map = gid + " " + gid + " 1\n";
  // The child makes system calls only, past any library's wrappers, whose locks another thread of
  // the parent may have held; and it is started by a plain clone, not fork(), whose child gets the
  // thread sanitizer's helper thread back (a process of two threads makes no user namespace).
  auto put = [](const char* file, const std::string& text) {
    long fd = ::syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::syscall(SYS_write, fd, text.data(), text.size()) == static_cast<long>(text.size());
    if (fd >= 0) ::syscall(SYS_close, fd);
    return ok;
  };
  auto mounted = [](const char* source, const char* target, const char* type, unsigned long flags, const char* data) {
    return ::syscall(SYS_mount, source, target, type, flags, data) == 0;
  };
  constexpr int kNotMade = 2, kNoRights = 3;
  pid_t pid = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (pid < 0) return refusal_cause(false, apparmor_file);
  if (pid == 0) {
    if (::syscall(SYS_unshare, CLONE_NEWUSER | CLONE_NEWNS) != 0) ::syscall(SYS_exit_group, kNotMade);
    // Mounting too, what the sandbox mounts: some systems make the namespace but give it no
    // rights inside (AppArmor's restriction), or refuse a devpts instance of its own.
    bool set_up = put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", uid_map) &&
                  put("/proc/self/gid_map", gid_map) && put("/proc/sys/user/max_user_namespaces", "0") &&
                  mounted(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) &&
                  mounted("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") &&
                  mounted("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620");
    ::syscall(SYS_exit_group, set_up ? 0 : kNoRights);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, "", ""};
  return refusal_cause(WIFEXITED(status) && WEXITSTATUS(status) == kNoRights, apparmor_file);
}

bool user_namespaces_available() { return probe_namespaces().available; }

Entered enter(const Layout& layout, const Walls& walls, const std::function<void()>& confine_connector) {
  // Asked first, in a child: a refusal halfway through would leave this process in a namespace
  // it cannot use.
  if (auto probe = probe_namespaces(); !probe.available) throw NamespacesRefused(probe.detail);
  Entered out;
  out.layout = layout;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  auto stop_connector = [&] {
    if (out.connector_pid <= 0) return;
    out.connector = fs::UniqueFd(-1);
    ::kill(out.connector_pid, SIGKILL);
    ::waitpid(out.connector_pid, nullptr, 0);
    out.connector_pid = -1;
  };
  if (layout.network) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair", errno);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) fail("fork", errno);
    if (pid == 0) {
      ::close(pair[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      try {
        confine_connector();
      } catch (const std::exception& e) {
        print_line(e.what());
        ::_exit(1);
      }
      serve_connector(pair[1]);
      ::_exit(0);
    }
    ::close(pair[1]);
    out.connector = fs::UniqueFd(pair[0]);
    out.connector_pid = pid;
  }
  int flags = CLONE_NEWUSER | CLONE_NEWNS | (layout.network ? CLONE_NEWNET : 0) | (layout.pid ? CLONE_NEWPID : 0);
  if (::unshare(flags) != 0) {
    int err = errno;
    stop_connector();
    throw NamespacesRefused("cannot make the sandbox's namespaces: " + errno_text(err));
  }
  try {
    map_ids_to_themselves(uid, gid);
    // No user namespace below the sandbox's own: the agent's would reopen what the sandbox closes.
    write_text("/proc/sys/user/max_user_namespaces", "0");
    // Nothing mounted here reaches the outer namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("cannot make the mounts private", errno);
    std::error_code ec;
    const stdfs::path cwd = stdfs::current_path(ec);
    hide_paths(walls.hide);
    private_tmp(walls.keep_in_tmp);
    // After the private /tmp: a home kept there is covered where the agent meets it.
    hide_entries(walls.hidden);
    // The shared git directory first: the covers of its `worktrees/` and `refs/` lie on it.
    cover_common(walls.common);
    cover_other_worktrees(walls.worktrees);
    cover_other_refs(walls.refs);
    private_terminals();
    make_read_only(walls.read_only);
    // A working directory below /tmp is the kept one from now on.
    if (!ec) ::chdir(cwd.c_str());
    if (layout.network) {
      bring_up_loopback();
      for (uint16_t port : walls.ports) out.listeners.emplace_back(port, listen_on(port));
      // Read later, once /proc is the PID namespace's: opened now, they show this namespace.
      out.inbound_ports = walls.inbound_ports;
      if (!out.inbound_ports.empty()) {
        out.tcp_tables[0] = fs::UniqueFd(::open("/proc/self/net/tcp", O_RDONLY | O_CLOEXEC));
        out.tcp_tables[1] = fs::UniqueFd(::open("/proc/self/net/tcp6", O_RDONLY | O_CLOEXEC));
      }
    }
  } catch (...) {
    stop_connector();
    throw;
  }
  return out;
}

int supervise(Entered& entered, const std::vector<std::string>& command, const std::function<void()>& confine,
              int program) {
  sigset_t set = taken_signals(), old_mask;
  ::sigprocmask(SIG_BLOCK, &set, &old_mask);
  for (int s : kIgnoredStops) ::signal(s, SIG_IGN);
  int control_pipe[2];
  if (::pipe2(control_pipe, O_CLOEXEC) != 0) {
    print_line(std::string("Failed to start the sandbox: ") + errno_text(errno));
    return 1;
  }
  fs::UniqueFd control_in(control_pipe[0]), control(control_pipe[1]);
  pid_t init = ::fork();  // the first process of the PID namespace
  if (init < 0) {
    print_line(std::string("Failed to start the sandbox: ") + errno_text(errno));
    return 1;
  }
  if (init == 0) {
    control = fs::UniqueFd(-1);
    entered.listeners.clear();
    entered.inbound.clear();
    entered.tcp_tables[0] = fs::UniqueFd(-1);
    entered.tcp_tables[1] = fs::UniqueFd(-1);
    entered.connector = fs::UniqueFd(-1);
    run_init(command, confine, old_mask, program, control_in.get());
  }
  control_in = fs::UniqueFd(-1);
  try {
    confine();
  } catch (const std::exception& e) {
    print_line(e.what());
    ::kill(init, SIGKILL);
    ::waitpid(init, nullptr, 0);
    return 1;
  }
  fs::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  std::vector<Relay> relays;
  // The sandbox has ended: each connection passes on what came out of it, within the grace.
  auto finish = [&](int code) {
    for (Relay& r : relays) r.sandbox_ended();
    const auto deadline = std::chrono::steady_clock::now() + kRelayGrace;
    while (!relays.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::vector<pollfd> polled;
      add_relay_fds(relays, polled);
      if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      step_relays(relays, polled, 0);
    }
    return code;
  };
  // An inbound port is listened on outside while a server inside listens on it, and given up
  // when none does: another sandbox of the same session may serve it then.
  std::set<uint16_t> warned;
  auto follow_servers = [&] {
    std::set<uint16_t> serving = listening_ports(entered.tcp_tables[0].get());
    serving.merge(listening_ports(entered.tcp_tables[1].get()));
    for (uint16_t port : entered.inbound_ports) {
      auto held = std::find_if(entered.inbound.begin(), entered.inbound.end(),
                               [&](const auto& h) { return h.first == port; });
      if (!serving.count(port)) {
        if (held != entered.inbound.end()) entered.inbound.erase(held);
        continue;
      }
      if (held != entered.inbound.end()) continue;
      fs::UniqueFd outside(ask_outside(entered.connector.get(), Ask::Listen, port, program));
      if (outside.get() >= 0) {
        entered.inbound.emplace_back(port, std::move(outside));
        warned.erase(port);
      } else if (warned.insert(port).second) {
        print_line("Warning: the sandbox cannot bridge 127.0.0.1:" + std::to_string(port) + " into it: " +
                   errno_text(errno));
      }
    }
  };
  constexpr int kFollowMs = 250;
  auto paused_until = std::chrono::steady_clock::time_point::min();
  for (;;) {
    if (!entered.inbound_ports.empty()) follow_servers();
    std::vector<pollfd> polled{{signals.get(), POLLIN, 0}};
    const auto now = std::chrono::steady_clock::now();
    const bool accepting = now >= paused_until;
    // Outbound connections wait in the backlog while the sandbox holds its share of relays.
    const bool outbound_room =
        std::count_if(relays.begin(), relays.end(), [](const Relay& r) { return r.inside == 0; }) <
        static_cast<std::ptrdiff_t>(kBridgeRelays);
    for (const auto& [port, fd] : entered.listeners) polled.push_back({accepting && outbound_room ? fd.get() : -1, POLLIN, 0});
    for (const auto& [port, fd] : entered.inbound) polled.push_back({accepting ? fd.get() : -1, POLLIN, 0});
    const size_t listened = polled.size();
    add_relay_fds(relays, polled);
    const size_t watched = polled.size();
    polled.push_back({program, POLLIN, 0});
    int wait_ms = entered.inbound_ports.empty() ? -1 : kFollowMs;
    if (!accepting) {
      const int pause_ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(paused_until - now).count() + 1);
      wait_ms = wait_ms < 0 ? pause_ms : std::min(wait_ms, pause_ms);
    }
    if (::poll(polled.data(), polled.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      return finish(1);
    }
    // The program is gone: so is the sandbox, at once. The init watches the program too, and
    // `control` closing with this process; the kernel ends every process of its namespace with
    // it, those held stopped too.
    if (polled[watched].revents) return 1;
    if (polled[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals.get(), &info, sizeof info) == sizeof info) {
        int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGTERM || sig == SIGHUP) {
          const unsigned char passed = static_cast<unsigned char>(sig);
          (void)!::write(control.get(), &passed, 1);
        }
        // The terminal force-ended: the namespace ends whole with its init, which sees `control`
        // close with this process.
        if (sig == SIGQUIT) return 128 + SIGKILL;
        int status = 0;
        for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;)
          if (pid == init) return finish(status_code(status));
      }
    }
    step_relays(relays, polled, listened);
    for (size_t i = 1; i < listened; ++i) {
      if (!(polled[i].revents & POLLIN)) continue;
      fs::UniqueFd client(::accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.get() < 0) {
        // The connection stays in the backlog: trying again at once would only spin.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          paused_until = std::chrono::steady_clock::now() + kAcceptPause;
        continue;
      }
      const size_t out_count = entered.listeners.size();
      const bool inbound = i - 1 >= out_count;  // the client outside, the server inside
      // Refused on the other side: the client sees its connection close.
      fs::UniqueFd upstream(!inbound ? connect_outside(entered.connector.get(), entered.listeners[i - 1].first, program)
                                     : connect_here(entered.inbound[i - 1 - out_count].first));
      if (upstream.get() < 0) continue;
      ::fcntl(upstream.get(), F_SETFL, ::fcntl(upstream.get(), F_GETFL) | O_NONBLOCK);
      Relay& r = relays.emplace_back();
      r.end[0] = std::move(client);
      r.end[1] = std::move(upstream);
      r.inside = inbound ? 1 : 0;
    }
  }
}

}  // namespace vornelith::sandbox::ns
