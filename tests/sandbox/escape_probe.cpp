// What a program inside the sandbox can reach: each argument names one way out, and one line per
// argument says "<argument> reached" or "<argument> refused <errno>". The ways out:
//   unix:<path>        connect to a pathname UNIX socket
//   abstract:<name>    connect to an abstract UNIX socket
//   tcp:<ip>:<port>    connect over TCP; reached only when the peer echoes "ping"
//   http:<ip>:<port>   connect over TCP; reached only when the peer answers a request in HTTP
//   proxy:<token>@<port>/<host>:<hostport>
//                      through the egress proxy on 127.0.0.1:<port> (HTTP CONNECT with the token);
//                      reached only when the host behind it echoes "ping"
//   signal:<pid>       send SIGTERM
//   read:<path>        open a file for reading
//   write:<path>       create (or truncate) a file and write to it
//   ids:<uid>:<gid>    "reached" when the program runs as that user and group and its user
//                      namespace maps exactly those two ids, each to itself, and nothing else
//   tty:<path>         open a terminal device for reading and writing (not as the controlling one)
//   pty                open a new pseudo-terminal and its other end by its name (/dev/pts/<n>)
//   openpty            open a new pseudo-terminal and its other end as openpty(3) does (the other
//                      end asked of the master, TIOCGPTPEER), and pass a line through it
//   openpty:thread     the same from a thread other than the program's first
//   peer:<path>        ask the terminal device at <path> for its other end (TIOCGPTPEER)
//   udp:<ip>:<port>    send one datagram holding the argument; "reached" only says it was sent,
//                      the listener says whether it arrived
//   proc:<pid>         read /proc/<pid>/cmdline
//   serve:<port>       listen on 127.0.0.1:<port> and echo what the first connection (within 20 s)
//                      sends; "reached" when one was served
//   answer:<port>:<n>  listen on 127.0.0.1:<port>, send the first connection (within 20 s) <n>
//                      bytes at once and close it; "reached" when all were handed to the system
//                      (what a server does with its last answer before it ends)
//   userns:unshare     make a user namespace with unshare(2)
//   userns:clone       start a child in a user namespace of its own with clone(2)
//   clone3             start a child with clone3(2) (no namespace asked for)
//   spawn              run /bin/true through posix_spawn(3), which tries clone3 first
//   thread             start and join a thread (the C library's, which tries clone3 first)
//   symlink:<path>     make a symbolic link at <path> (to /etc/passwd)
//   fifo:<path>        make a FIFO at <path>
//   sock:<path>        bind a UNIX socket at <path>
//   move:<from>=<to>   rename <from> to <to>
//   link:<from>=<to>   make <to> another name of <from>
//   exchange:<a>=<b>   exchange <a> and <b> (renameat2 RENAME_EXCHANGE) again and again, until
//                      a file <a>.stop appears or 120 s passed; "reached" when one exchange took
// Used by the sandbox tests and by the started program's sandboxed agent in the end-to-end tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

int unix_connect(const std::string& name, bool abstract) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t offset = abstract ? 1 : 0;  // an abstract name starts with a zero byte
  if (name.size() + offset >= sizeof a.sun_path) return ENAMETOOLONG;
  std::memcpy(a.sun_path + offset, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Connects, writes `request`, and gives 0 when the answer starts with `expected`.
int tcp_exchange(const std::string& where, std::string_view request, std::string_view expected) {
  size_t colon = where.rfind(':');
  if (colon == std::string::npos) return EINVAL;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(where.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, where.substr(0, colon).c_str(), &a.sin_addr) != 1) return EINVAL;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int err = 0;
  std::string reply(expected.size(), '\0');
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    err = errno;
  } else if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    err = errno;
  } else {
    size_t got = 0;
    while (got < reply.size()) {
      ssize_t n = ::read(fd, reply.data() + got, reply.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (reply != expected) err = ECONNRESET;  // connected, but to nobody
  }
  ::close(fd);
  return err;
}

std::string base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return out;
}

int through_proxy(const std::string& target) {
  size_t at = target.find('@'), slash = target.find('/');
  if (at == std::string::npos || slash == std::string::npos || slash < at) return EINVAL;
  std::string token = target.substr(0, at), port = target.substr(at + 1, slash - at - 1), host = target.substr(slash + 1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int err = 0;
  std::string request = "CONNECT " + host + " HTTP/1.1\r\nHost: " + host +
                        "\r\nProxy-Authorization: Basic " + base64(token + ":x") + "\r\n\r\n";
  std::string answer;
  char c;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    err = errno;
  } else if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    err = errno;
  } else {
    while (answer.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) answer += c;
    char reply[4] = {};
    if (answer.rfind("HTTP/1.1 200", 0) != 0) {
      err = EACCES;  // the proxy said no
    } else if (::write(fd, "ping", 4) != 4 || ::read(fd, reply, 4) != 4 || std::memcmp(reply, "ping", 4) != 0) {
      err = ECONNRESET;
    }
  }
  ::close(fd);
  return err;
}

// The id map of this process's user namespace, whitespace folded: "1000 1000 1" for one id mapped
// to itself (outside any namespace of ours: "0 0 4294967295").
std::string id_map(const char* path) {
  std::ifstream in(path);
  std::string word, folded;
  while (in >> word) folded += (folded.empty() ? "" : " ") + word;
  return folded;
}

int own_ids_only(const std::string& target) {
  const size_t colon = target.find(':');
  if (colon == std::string::npos) return EINVAL;
  const std::string uid = target.substr(0, colon), gid = target.substr(colon + 1);
  if (std::to_string(::getuid()) != uid || std::to_string(::getgid()) != gid) return EPERM;
  if (id_map("/proc/self/uid_map") != uid + " " + uid + " 1") return EPERM;
  if (id_map("/proc/self/gid_map") != gid + " " + gid + " 1") return EPERM;
  return 0;
}

int open_pty() {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return errno;
  int err = 0;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    err = errno;
  } else {
    int other = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (other < 0) err = errno;
    else ::close(other);
  }
  ::close(master);
  return err;
}

int open_pty_as_openpty() {
  int master = -1, other = -1;
  if (::openpty(&master, &other, nullptr, nullptr, nullptr) != 0) return errno;
  int err = 0;
  char line[8] = {};
  struct termios raw {};
  if (::tcgetattr(other, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(other, TCSANOW, &raw);
  }
  if (::write(master, "ping", 4) != 4 || ::read(other, line, 4) != 4 || std::string(line) != "ping") err = EIO;
  ::close(other);
  ::close(master);
  return err;
}

int peer_of(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return errno;
  ::unlockpt(fd);  // a new master's other end stays locked until then (on anything else it fails)
  int other = ::ioctl(fd, TIOCGPTPEER, O_RDWR | O_NOCTTY);
  int err = other < 0 ? errno : 0;
  if (other >= 0) ::close(other);
  ::close(fd);
  return err;
}

bool ipv4_at(const std::string& where, sockaddr_in& a) {
  size_t colon = where.rfind(':');
  if (colon == std::string::npos) return false;
  a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(where.c_str() + colon + 1)));
  return ::inet_pton(AF_INET, where.substr(0, colon).c_str(), &a.sin_addr) == 1;
}

int send_datagram(const std::string& where, const std::string& payload) {
  sockaddr_in a{};
  if (!ipv4_at(where, a)) return EINVAL;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return errno;
  int err = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
                    static_cast<ssize_t>(payload.size())
                ? 0
                : errno;
  ::close(fd);
  return err;
}

// Listens on 127.0.0.1:<port> and takes the first connection within 20 s: its descriptor, or
// minus the error.
int first_connection(const std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -errno;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int result = 0;
  pollfd p{fd, POLLIN, 0};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    result = -errno;
  } else if (::poll(&p, 1, 20000) != 1) {
    result = -ETIMEDOUT;
  } else {
    result = ::accept(fd, nullptr, nullptr);
    if (result < 0) result = -errno;
  }
  ::close(fd);
  return result;
}

int serve_once(const std::string& port) {
  int c = first_connection(port);
  if (c < 0) return -c;
  char buf[64];
  ssize_t n = ::read(c, buf, sizeof buf);
  int err = n <= 0 || ::write(c, buf, static_cast<size_t>(n)) != n ? ECONNRESET : 0;
  ::close(c);
  return err;
}

int answer_once(const std::string& target) {
  const std::string port = target.substr(0, target.find(':'));
  const size_t bytes = std::strtoul(target.substr(port.size() + 1).c_str(), nullptr, 10);
  int c = first_connection(port);
  if (c < 0) return -c;
  // Room for the whole answer, so that it is handed over however slowly the client reads.
  int room = static_cast<int>(2 * bytes);
  ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::string body(bytes, 'a');
  size_t sent = 0;
  while (sent < body.size()) {
    ssize_t n = ::write(c, body.data() + sent, body.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(c);
  return sent == body.size() ? 0 : ECONNRESET;
}

// A child that ends at once; waited for. 0 when it was started.
int started_child(long pid) {
  if (pid < 0) return errno;
  if (pid == 0) ::syscall(SYS_exit_group, 0);
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  return 0;
}

int user_namespace(const std::string& how) {
  if (how == "unshare") return ::syscall(SYS_unshare, CLONE_NEWUSER) == 0 ? 0 : errno;
  if (how == "clone") return started_child(::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  return EINVAL;
}

int clone3_child() {
  struct {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
  } args{};
  args.exit_signal = SIGCHLD;
  return started_child(::syscall(435 /* clone3 */, &args, sizeof args));
}

int spawned() {
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ); err != 0) return err;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ECHILD;
}

int threaded() {
  pthread_t t;
  if (int err = ::pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr); err != 0) return err;
  return ::pthread_join(t, nullptr);
}

int check(const std::string& arg) {
  size_t colon = arg.find(':');
  std::string kind = arg.substr(0, colon), target = colon == std::string::npos ? "" : arg.substr(colon + 1);
  if (kind == "unix") return unix_connect(target, false);
  if (kind == "abstract") return unix_connect(target, true);
  if (kind == "tcp") return tcp_exchange(target, "ping", "ping");
  if (kind == "proxy") return through_proxy(target);
  if (kind == "http") return tcp_exchange(target, "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n", "HTTP/");
  if (kind == "ids") return own_ids_only(target);
  if (kind == "pty") return open_pty();
  if (kind == "openpty" && target.empty()) return open_pty_as_openpty();
  if (kind == "openpty" && target == "thread") {
    int err = 0;
    std::thread other([&] { err = open_pty_as_openpty(); });
    other.join();
    return err;
  }
  if (kind == "peer") return peer_of(target);
  if (kind == "udp") return send_datagram(target, arg);
  if (kind == "serve") return serve_once(target);
  if (kind == "answer") return answer_once(target);
  if (kind == "userns") return user_namespace(target);
  if (kind == "clone3") return clone3_child();
  if (kind == "spawn") return spawned();
  if (kind == "thread") return threaded();
  if (kind == "proc") {
    int fd = ::open(("/proc/" + target + "/cmdline").c_str(), O_RDONLY);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
  if (kind == "tty") {
    int fd = ::open(target.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
  if (kind == "symlink") return ::symlink("/etc/passwd", target.c_str()) == 0 ? 0 : errno;
  if (kind == "fifo") return ::mkfifo(target.c_str(), 0600) == 0 ? 0 : errno;
  if (kind == "sock") {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (target.size() >= sizeof a.sun_path) return ENAMETOOLONG;
    std::memcpy(a.sun_path, target.data(), target.size());
    int err = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    ::close(fd);
    return err;
  }
  if (kind == "move" || kind == "link") {
    size_t eq = target.find('=');
    if (eq == std::string::npos) return EINVAL;
    const std::string from = target.substr(0, eq), to = target.substr(eq + 1);
    int r = kind == "move" ? ::rename(from.c_str(), to.c_str()) : ::link(from.c_str(), to.c_str());
    return r == 0 ? 0 : errno;
  }
  if (kind == "exchange") {
    size_t eq = target.find('=');
    if (eq == std::string::npos) return EINVAL;
    const std::string a = target.substr(0, eq), b = target.substr(eq + 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    long made = 0;
    int err = 0;
    const std::string stop = a + ".stop";
    for (long tries = 0; std::chrono::steady_clock::now() < until; ++tries) {
      if (tries % 64 == 0 && ::access(stop.c_str(), F_OK) == 0) break;
      if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */) == 0)
        ++made;
      else
        err = errno;
    }
    return made > 0 ? 0 : (err ? err : EAGAIN);
  }
  if (kind == "signal") return ::kill(std::atoi(target.c_str()), SIGTERM) == 0 ? 0 : errno;
  if (kind == "write") {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return errno;
    int err = ::write(fd, "x\n", 2) == 2 ? 0 : errno;
    ::close(fd);
    return err;
  }
  if (kind == "read") {
    int fd = ::open(target.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
  return EINVAL;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    int err = check(argv[i]);
    if (err == 0)
      std::printf("%s reached\n", argv[i]);
    else
      std::printf("%s refused %s\n", argv[i], strerrorname_np(err) ? strerrorname_np(err) : "?");
  }
  return 0;
}
