#include "git_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <stdexcept>

#include "common/hash.hpp"
#include "common/subprocess.hpp"

namespace vornelith::environment::testing {

namespace {

bool read_some(int fd, std::string& buf) {
  char chunk[65536];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

// Makes sure `buf` holds at least `n` bytes from `pos` on.
bool need(int fd, std::string& buf, size_t pos, size_t n) {
  while (buf.size() < pos + n)
    if (!read_some(fd, buf)) return false;
  return true;
}

bool need_line(int fd, std::string& buf, size_t pos, size_t& eol) {
  while ((eol = buf.find("\r\n", pos)) == std::string::npos)
    if (!read_some(fd, buf)) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

GitHttpServer::GitHttpServer(std::filesystem::path root) : root_(std::move(root)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("test http server: bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

GitHttpServer::~GitHttpServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string GitHttpServer::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void GitHttpServer::require_basic(const std::string& user, const std::string& password) {
  std::lock_guard lock(mutex_);
  expected_auth_ = base64_encode(user + ":" + password);
}

void GitHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void GitHttpServer::handle(int fd) {
  std::string buf;
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!read_some(fd, buf)) return;
  std::istringstream head(buf.substr(0, head_end));
  std::string method, target, version;
  head >> method >> target >> version;
  std::string line;
  std::getline(head, line);
  std::map<std::string, std::string> headers;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers[lower(line.substr(0, colon))] = value;
  }

  if (headers.count("expect")) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  std::string body;
  size_t pos = head_end + 4;
  if (lower(headers["transfer-encoding"]) == "chunked") {
    for (;;) {
      size_t eol;
      if (!need_line(fd, buf, pos, eol)) return;
      size_t size = std::stoul(buf.substr(pos, eol - pos), nullptr, 16);
      pos = eol + 2;
      if (size == 0) break;
      if (!need(fd, buf, pos, size + 2)) return;
      body.append(buf, pos, size);
      pos += size + 2;
    }
  } else if (headers.count("content-length")) {
    size_t size = std::stoul(headers["content-length"]);
    if (!need(fd, buf, pos, size)) return;
    body = buf.substr(pos, size);
  }

  std::optional<std::string> expected;
  {
    std::lock_guard lock(mutex_);
    expected = expected_auth_;
  }
  if (headers.count("authorization")) ++auth_attempts_;
  if (expected && headers["authorization"] != "Basic " + *expected) {
    send_all(fd,
             "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\nContent-Length: 0\r\n"
             "Connection: close\r\n\r\n");
    return;
  }

  auto q = target.find('?');
  ProcessOptions o;
  o.argv = {"git", "http-backend"};
  o.env["GIT_PROJECT_ROOT"] = root_.string();
  o.env["GIT_HTTP_EXPORT_ALL"] = "1";
  o.env["REQUEST_METHOD"] = method;
  o.env["PATH_INFO"] = target.substr(0, q);
  o.env["QUERY_STRING"] = q == std::string::npos ? "" : target.substr(q + 1);
  o.env["CONTENT_TYPE"] = headers["content-type"];
  o.env["CONTENT_LENGTH"] = std::to_string(body.size());
  o.env["REMOTE_ADDR"] = "127.0.0.1";
  o.env["REMOTE_USER"] = "tester";
  o.env["GATEWAY_INTERFACE"] = "CGI/1.1";
  if (headers.count("content-encoding")) o.env["HTTP_CONTENT_ENCODING"] = headers["content-encoding"];
  if (headers.count("git-protocol")) o.env["GIT_PROTOCOL"] = headers["git-protocol"];
  o.stdin_data = body;
  o.timeout = std::chrono::seconds(60);
  auto r = run_process(o);

  auto sep = r.out.find("\r\n\r\n");
  size_t sep_len = 4;
  if (sep == std::string::npos) {
    sep = r.out.find("\n\n");
    sep_len = 2;
  }
  std::string cgi_head = sep == std::string::npos ? std::string() : r.out.substr(0, sep);
  std::string cgi_body = sep == std::string::npos ? r.out : r.out.substr(sep + sep_len);
  std::string status = "200 OK";
  std::string out_headers;
  std::istringstream ch(cgi_head);
  while (std::getline(ch, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Status:", 0) == 0) {
      status = line.substr(7);
      while (!status.empty() && status.front() == ' ') status.erase(0, 1);
    } else if (!line.empty()) {
      out_headers += line + "\r\n";
    }
  }
  send_all(fd, "HTTP/1.1 " + status + "\r\n" + out_headers + "Content-Length: " + std::to_string(cgi_body.size()) +
                   "\r\nConnection: close\r\n\r\n" + cgi_body);
}

}  // namespace vornelith::environment::testing
