#include "http/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/error.hpp"
#include "http/ip_ranges.hpp"
#include "common/log.hpp"

namespace vornelith::http {

namespace {

auto logger() { return log::get("vornelith::http"); }

[[noreturn]] void fail(HttpError::Kind kind, const std::string& what, const std::string& cause) {
  try {
    throw std::runtime_error(cause);
  } catch (...) {
    std::throw_with_nested(HttpError(kind, what));
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The address as errors show it: user name and password are left out, and the query too when the
// request carries credentials there.
std::string display_url(std::string_view url, bool hide_query = false) {
  if (hide_query) url = url.substr(0, std::min(url.find('?'), url.find('#')));
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(handle, part, &out, flags) != CURLUE_OK || !out) return "";
    std::string s = out;
    curl_free(out);
    return s;
  }
};

// Parses `url`, relative to `base` when one is given; nullopt when it is no usable address.
std::optional<UrlParts> parse_against(const std::string& url, const std::string& base = {}) {
  CurlUrl u;
  if (!u.handle) return std::nullopt;
  if (!base.empty() && curl_url_set(u.handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  parts.url = u.get(CURLUPART_URL);
  parts.scheme = u.get(CURLUPART_SCHEME);
  parts.host = u.get(CURLUPART_HOST);
  parts.port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (parts.url.empty() || parts.scheme.empty()) return std::nullopt;
  return parts;
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || iequals(host, "localhost");
}

// Host and port of a scope entry as stored ("github.com", "127.0.0.1:8080") or as an address
// ("https://api.github.com/graphql"); a missing port is https's.
std::optional<UrlParts> scope_host(std::string_view text) {
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
      if (text.size() >= scheme.size() && iequals(text.substr(0, scheme.size()), scheme)) {
        text.remove_prefix(scheme.size());
        cut = true;
      }
    }
  }
  text = text.substr(0, text.find_first_of("/?#"));
  if (text.empty() || text.find('@') != std::string_view::npos) return std::nullopt;
  return parse_against("https://" + std::string(text) + "/");
}

bool in_scope(const TokenScope& scope, const UrlParts& target) {
  const auto matches = [&](std::string_view entry) {
    auto parts = scope_host(entry);
    return parts && iequals(parts->host, target.host) && parts->port == target.port;
  };
  if (matches(scope.account_host)) return true;
  for (const auto& derived : scope.derived_hosts)
    if (matches(derived)) return true;
  return false;
}

// The parsed address when a token may go there: https (or a test's loopback http), no user
// information (it would let "https://host@other" pass for "host"), a host in the scope.
bool token_may_go_to_parts(const TokenScope& scope, const std::string& url, bool allow_test_loopback,
                           const std::string& base = {}) {
  CurlUrl u;
  if (!u.handle) return false;
  if (!base.empty() && curl_url_set(u.handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return false;
  if (curl_url_set(u.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  if (!u.get(CURLUPART_USER).empty() || !u.get(CURLUPART_PASSWORD).empty()) return false;
  UrlParts parts;
  parts.scheme = u.get(CURLUPART_SCHEME);
  parts.host = u.get(CURLUPART_HOST);
  parts.port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const bool scheme_ok = iequals(parts.scheme, "https") ||
                         (allow_test_loopback && iequals(parts.scheme, "http") && is_loopback_host(parts.host));
  return scheme_ok && !parts.host.empty() && in_scope(scope, parts);
}

// Why the address may not be fetched; empty when it may.
std::string refusal(const UrlParts& parts, const ClientConfig& config) {
  if (iequals(parts.scheme, "https")) return "";
  if (iequals(parts.scheme, "http") && config.allow_plain_http_to_loopback && is_loopback_host(parts.host)) return "";
  return "only https addresses are allowed, not " + parts.scheme;
}

struct Transfer {
  size_t cap = 0;
  bool too_large = false;
  bool got_status_line = false;
  Response response;
};

// What the socket hook of a client with `public_addresses_only` checks against, and the address
// it refused last (the failure's cause).
struct AddressCheck {
  const std::vector<boost::asio::ip::address>* admitted = nullptr;
  std::string refused;
};

// libcurl's hook before each connection's socket: an address that is not public (nor admitted) gets
// no socket, which fails that connection attempt.
curl_socket_t open_public_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* check = static_cast<AddressCheck*>(user);
  const auto ip = address_of(&address->addr, static_cast<socklen_t>(address->addrlen));
  const bool admitted =
      ip && std::find(check->admitted->begin(), check->admitted->end(), *ip) != check->admitted->end();
  if (!ip || (is_internal_address(*ip) && !admitted)) {
    check->refused = ip ? ip->to_string() : "an address of another family";
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response.body.size() + n > t->cap) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (after 1xx or a redirect): start over
    t->got_status_line = true;
    t->response.headers.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

HttpError::Kind kind_of(CURLcode code, const Transfer& t) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return HttpError::Kind::Connect;
    case CURLE_SEND_ERROR: return HttpError::Kind::Send;
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::Timeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return HttpError::Kind::Request;
    case CURLE_WRITE_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING: return t.got_status_line ? HttpError::Kind::Body : HttpError::Kind::Other;
    default: return HttpError::Kind::Other;
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The certificates of the file SSL_CERT_FILE names, trusted besides the system's store (a
// self-hosted service behind a private authority). Read once per file name; none when it is unset,
// unreadable, or the system's own bundle.
using Certificate = std::shared_ptr<X509>;

std::vector<Certificate> read_certificates(const std::string& path) {
  std::vector<Certificate> out;
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return out;
  while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) out.emplace_back(cert, X509_free);
  std::fclose(file);
  return out;
}

bool is_system_bundle(const std::string& path) {
  const std::optional<std::string> builtin = default_ca_file();
  std::error_code ec;
  return builtin && std::filesystem::equivalent(path, *builtin, ec);
}

std::shared_ptr<const std::vector<Certificate>> extra_authorities() {
  static std::mutex mutex;
  static std::string read_for;
  static auto certificates = std::make_shared<const std::vector<Certificate>>();
  const char* named = std::getenv("SSL_CERT_FILE");
  const std::string path = named ? named : "";
  std::lock_guard lock(mutex);
  if (path != read_for) {
    read_for = path;
    std::vector<Certificate> read;
    if (!path.empty() && !is_system_bundle(path)) {
      read = read_certificates(path);
      if (read.empty()) logger()->warn("SSL_CERT_FILE names no readable certificate: {}", path);
    }
    certificates = std::make_shared<const std::vector<Certificate>>(std::move(read));
  }
  return certificates;
}

// libcurl's hook on each connection's TLS context, after it has loaded the system's store.
CURLcode add_authorities(CURL*, void* ssl_ctx, void* user) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : *static_cast<const std::vector<Certificate>*>(user)) X509_STORE_add_cert(store, cert.get());
  return CURLE_OK;
}

// Dropped on a redirect to another origin. GitLab's token header is a credential like Authorization.
constexpr std::array<std::string_view, 4> kCredentialHeaders = {"authorization", "cookie", "proxy-authorization",
                                                                "private-token"};

}  // namespace

std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{} <unknown status code>", status);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // ASCII only, whatever the program's locale calls a letter.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string Response::status_text() const { return http::status_text(status); }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

struct Client::Impl {
  ClientConfig config;
  std::vector<boost::asio::ip::address> admitted;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  explicit Impl(ClientConfig c) : config(std::move(c)) {
    for (const std::string& text : config.admitted_addresses) {
      boost::system::error_code ec;
      const auto ip = boost::asio::ip::make_address(text, ec);
      if (!ec) admitted.push_back(ip);
    }
    global_init();
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      // Name look-ups only. libcurl does not support a connection cache shared by transfers
      // running on several threads at once (connections get used twice, freed twice), and Debian's
      // libcurl hands one cached TLS session object to several threads' handshakes, which OpenSSL
      // changes as it resumes: each transfer makes its own handshake instead.
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~Impl() {
    if (share) curl_share_cleanup(share);
  }

  // One exchange, no redirects followed.
  Response perform(const std::string& method, const std::string& url, bool hide_query, const Headers& headers,
                   const std::string& body, size_t cap) const {
    CURL* easy = curl_easy_init();
    if (!easy) fail(HttpError::Kind::Other, "error building request for url (" + display_url(url, hide_query) + ")", "out of memory");
    struct Cleanup {
      CURL* easy;
      curl_slist* list = nullptr;
      ~Cleanup() {
        curl_slist_free_all(list);
        curl_easy_cleanup(easy);
      }
    } cleanup{easy};

    Transfer t;
    t.cap = cap;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, config.allow_plain_http_to_loopback ? "http,https" : "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.read_timeout.count()));
    if (config.total_timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(config.total_timeout->count()));
    if (share) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    std::shared_ptr<const std::vector<Certificate>> extra;
    if (config.ca_file) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, config.ca_file->c_str());
    } else if (extra = extra_authorities(); !extra->empty()) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_authorities);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, extra.get());
    }
    AddressCheck check{&admitted, {}};
    if (config.public_addresses_only) {
      // A proxy would connect on our behalf to addresses no hook here sees.
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_public_socket);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &check);
    }
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);

    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !body.empty()) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
    bool has_accept = false, has_type = false;
    for (const auto& [name, value] : headers) {
      // libcurl drops "Name:" (its way to remove a header); "Name;" sends the header empty.
      cleanup.list = curl_slist_append(cleanup.list, (value.empty() ? name + ";" : name + ": " + value).c_str());
      has_accept = has_accept || iequals(name, "Accept");
      has_type = has_type || iequals(name, "Content-Type");
    }
    cleanup.list = curl_slist_append(cleanup.list, "Expect:");  // no 100-continue round trip
    // Only the caller's headers: none of libcurl's "Accept: */*", nor its form type on a request
    // without a body (a bodiless DELETE or POST).
    if (!has_accept) cleanup.list = curl_slist_append(cleanup.list, "Accept:");
    if (!has_type && body.empty()) cleanup.list = curl_slist_append(cleanup.list, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, cleanup.list);

    CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK) {
      HttpError::Kind kind = kind_of(code, t);
      std::string cause = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
      if (t.too_large) cause = fmt::format("response body larger than {} bytes", cap);
      if (!check.refused.empty()) cause = "refused to connect to " + check.refused + ": not a public address";
      std::string what = kind == HttpError::Kind::Body ? "error reading response body from url (" : "error sending request for url (";
      fail(kind, what + display_url(url, hide_query) + ")", cause);
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.response.status);
    t.response.url = url;
    return std::move(t.response);
  }
};

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Client::~Client() = default;
const ClientConfig& Client::config() const { return impl_->config; }

bool Client::is_test_loopback_url(std::string_view url) const {
  if (!impl_->config.allow_plain_http_to_loopback) return false;
  auto parts = parse_against(std::string(url));
  return parts && iequals(parts->scheme, "http") && is_loopback_host(parts->host);
}

Response Client::send(const Request& request) const {
  const ClientConfig& config = impl_->config;
  size_t cap = std::min(request.max_response_bytes.value_or(config.max_response_bytes), config.max_response_bytes);
  auto first = parse_against(request.url);
  if (!first) fail(HttpError::Kind::Request, "builder error for url (" + display_url(request.url, request.hide_query_in_errors) + ")", "invalid address");
  if (std::string why = refusal(*first, config); !why.empty())
    fail(HttpError::Kind::Request, "builder error for url (" + display_url(request.url, request.hide_query_in_errors) + ")", why);
  const std::optional<TokenScope>& scope = request.token_scope;
  if (scope && !token_may_go_to_parts(*scope, request.url, config.allow_plain_http_to_loopback))
    throw HttpError(HttpError::Kind::Request, token_refusal_text(*scope, request.url));

  UrlParts current = *first;
  std::string method = request.method;
  std::string body = request.body;
  Headers headers = request.headers;
  for (int redirects = 0;; ++redirects) {
    Response response = impl_->perform(method, current.url, request.hide_query_in_errors, headers, body, cap);
    bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                    response.status == 307 || response.status == 308;
    auto location = response.header("location");
    if (!redirect || !location) return response;

    std::string where = "error following redirect for url (" + display_url(current.url, request.hide_query_in_errors) + ")";
    if (redirects >= config.max_redirects) fail(HttpError::Kind::Redirect, where, "too many redirects");
    auto next = parse_against(*location, current.url);
    if (!next) fail(HttpError::Kind::Redirect, where, "invalid redirect address");
    if (std::string why = refusal(*next, config); !why.empty())
      fail(HttpError::Kind::Redirect, where, "redirect refused: " + why);
    const bool leaves_scope =
        scope && !token_may_go_to_parts(*scope, *location, config.allow_plain_http_to_loopback, current.url);
    // Credentials go to the origin they were meant for, never to another one.
    if (!iequals(next->scheme, current.scheme) || !iequals(next->host, current.host) || next->port != current.port) {
      std::erase_if(headers, [](const auto& h) {
        for (auto name : kCredentialHeaders)
          if (iequals(h.first, name)) return true;
        return false;
      });
    }
    if (response.status == 303 || ((response.status == 301 || response.status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.clear();
    }
    // Outside the token's scope only a plain fetch goes on, its credential headers dropped above
    // (the origin differs); a body, which may hold the token or a password, is never sent there.
    if (leaves_scope && ((method != "GET" && method != "HEAD") || !body.empty()))
      fail(HttpError::Kind::Redirect, where, "redirect refused: " + token_refusal_text(*scope, next->url));
    current = *next;
  }
}

bool same_origin(std::string_view a, std::string_view b) {
  auto x = parse_against(std::string(a));
  auto y = parse_against(std::string(b));
  return x && y && iequals(x->scheme, y->scheme) && iequals(x->host, y->host) && x->port == y->port;
}

std::optional<UrlParts> parse_url(std::string_view url) { return parse_against(std::string(url)); }

std::optional<std::string> default_ca_file() {
  global_init();
  CURL* easy = curl_easy_init();
  if (!easy) return std::nullopt;
  char* builtin = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &builtin);
  std::optional<std::string> out;
  if (builtin && *builtin) out = builtin;
  curl_easy_cleanup(easy);
  return out;
}

bool token_may_go_to(const TokenScope& scope, std::string_view url, bool allow_test_loopback) {
  return token_may_go_to_parts(scope, std::string(url), allow_test_loopback);
}

std::string token_refusal_text(const TokenScope& scope, std::string_view url) {
  return fmt::format("Refusing to send the account's token for {} to {}", scope.account_host,
                     display_url(url, true));
}

namespace {
std::mutex g_api_mutex;
std::shared_ptr<Client> g_api_client;
}  // namespace

std::shared_ptr<Client> api_client() {
  std::lock_guard lock(g_api_mutex);
  if (!g_api_client) g_api_client = std::make_shared<Client>();
  return g_api_client;
}

void set_api_client(std::shared_ptr<Client> client) {
  std::lock_guard lock(g_api_mutex);
  g_api_client = std::move(client);
}

Response send_with_retry(const Client& client, const Request& request, const RetryOptions& options) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    try {
      return client.send(request);
    } catch (const HttpError& e) {
      if (attempt >= kAttempts || !e.is_transient()) throw;
      std::chrono::milliseconds pause(200 << (attempt - 1));
      if (logger()->should_log(spdlog::level::debug))
        logger()->debug("http: transient error (attempt {}/{}), retrying in {}ms: {}", attempt, kAttempts,
                        pause.count(), error_chain(e));
      if (options.sleep) options.sleep(pause);
      else std::this_thread::sleep_for(pause);
    }
  }
}

}  // namespace vornelith::http
