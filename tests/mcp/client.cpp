#include "client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <boost/beast/http.hpp>

namespace vornelith::testing {

namespace http = boost::beast::http;

namespace {

// Long enough for a call queued behind a session's other calls (each may walk a large worktree).
constexpr int kTimeoutMs = 120000;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("send failed");
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Some bytes, or "" at the end of the stream; throws on time-out.
std::string read_some(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, kTimeoutMs);
  if (r == 0) throw std::runtime_error("no answer from the server");
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string default_host(uint16_t port, const McpRequest& r) {
  return r.host ? *r.host : "127.0.0.1:" + std::to_string(port);
}

}  // namespace

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// ----- HTTP/1.1 ----------------------------------------------------------------------------------

Http1Client::Http1Client(uint16_t port) : port_(port), fd_(connect_loopback(port)) {
  if (fd_ < 0) throw std::runtime_error("cannot connect");
}

Http1Client::~Http1Client() { ::close(fd_); }

void Http1Client::write_raw(const std::string& bytes) { write_all(fd_, bytes.data(), bytes.size()); }

McpReply Http1Client::read_reply(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(head);
  boost::beast::error_code ec;
  for (;;) {
    if (!pending_.empty()) {
      size_t used = parser.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      if (ec == http::error::need_more) ec = {};
      if (ec) throw std::runtime_error("bad response: " + ec.message());
      if (parser.is_done()) break;
      if (used > 0) continue;
    }
    std::string more = read_some(fd_);
    if (more.empty()) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) throw std::runtime_error("connection closed before an answer");
      break;
    }
    pending_ += more;
  }
  auto& res = parser.get();
  McpReply reply{res.result_int(), {}, res.body()};
  for (const auto& field : res) reply.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  return reply;
}

McpReply Http1Client::send(const McpRequest& r) {
  std::string text = r.method + " " + r.target + " HTTP/1.1\r\n";
  std::string host = default_host(port_, r);
  if (!host.empty()) text += "Host: " + host + "\r\n";
  for (const auto& [name, value] : r.headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
  text += r.body;
  write_raw(text);
  return read_reply(r.method == "HEAD");
}

bool Http1Client::closed_by_server() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, kTimeoutMs) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

// ----- HTTP/2 --------------------------------------------------------------------------------------

struct Http2Client::Impl {
  uint16_t port = 0;
  int fd = -1;
  nghttp2_session* session = nullptr;
  struct Pending {
    std::string body;
    size_t sent = 0;
    McpReply reply;
    bool done = false;
  };
  std::map<int32_t, Pending*> streams;
  bool closed = false;

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* p = static_cast<Pending*>(source->ptr);
    size_t n = std::min(length, p->body.size() - p->sent);
    std::copy_n(p->body.data() + p->sent, n, buf);
    p->sent += n;
    if (p->sent == p->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->streams.find(frame->hd.stream_id);
    if (it == self->streams.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") it->second->reply.status = static_cast<unsigned>(std::stoul(v));
    else it->second->reply.headers[n] = v;
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->streams.find(id);
    if (it != self->streams.end()) it->second->reply.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->streams.find(id);
    if (it != self->streams.end()) it->second->done = true;
    return 0;
  }

  void flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) throw std::runtime_error("nghttp2 send failed");
      if (n == 0) break;
      write_all(fd, reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }

  void pump(const std::vector<Pending*>& wanted) {
    flush();
    while (std::any_of(wanted.begin(), wanted.end(), [](Pending* p) { return !p->done; })) {
      std::string more = read_some(fd);
      if (more.empty()) {
        closed = true;
        throw std::runtime_error("connection closed before an answer");
      }
      if (nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(more.data()), more.size()) < 0)
        throw std::runtime_error("nghttp2 receive failed");
      flush();
    }
  }
};

Http2Client::Http2Client(uint16_t port) : impl_(new Impl()) {
  impl_->port = port;
  impl_->fd = connect_loopback(port);
  if (impl_->fd < 0) throw std::runtime_error("cannot connect");
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Impl::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Impl::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Impl::on_close);
  nghttp2_session_client_new(&impl_->session, cb, impl_);
  nghttp2_session_callbacks_del(cb);
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, nullptr, 0);
}

Http2Client::~Http2Client() {
  nghttp2_session_del(impl_->session);
  ::close(impl_->fd);
  delete impl_;
}

std::vector<McpReply> Http2Client::send_all(const std::vector<McpRequest>& requests) {
  std::vector<std::unique_ptr<Impl::Pending>> pending;
  std::vector<Impl::Pending*> wanted;
  for (const auto& r : requests) {
    auto p = std::make_unique<Impl::Pending>();
    p->body = r.body;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", r.method}, {":scheme", "http"}, {":path", r.target}};
    std::string host = default_host(impl_->port, r);
    if (!host.empty()) fields.emplace_back(":authority", host);
    for (const auto& [name, value] : r.headers) fields.emplace_back(lower(name), value);
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.source.ptr = p.get();
    provider.read_callback = &Impl::read_body;
    int32_t id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(),
                                        r.body.empty() && r.method != "POST" ? nullptr : &provider, nullptr);
    if (id < 0) throw std::runtime_error("nghttp2 submit failed");
    impl_->streams[id] = p.get();
    wanted.push_back(p.get());
    pending.push_back(std::move(p));
  }
  impl_->pump(wanted);
  std::vector<McpReply> replies;
  for (auto* p : wanted) replies.push_back(p->reply);
  for (auto it = impl_->streams.begin(); it != impl_->streams.end();)
    it = it->second->done ? impl_->streams.erase(it) : std::next(it);
  return replies;
}

McpReply Http2Client::send(const McpRequest& request) { return send_all({request}).front(); }

bool Http2Client::closed_by_server() { return impl_->closed; }

}  // namespace vornelith::testing
