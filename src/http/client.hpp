#pragma once
// The program's one outbound HTTP client, over libcurl. Requests leave only over https: plain
// http is refused before anything is sent, and so is a redirect to anything but https (redirects
// are followed here, one by one, so each target is checked). Bodies are read whole into memory
// under a size cap. A request carries exactly the caller's headers (libcurl's default Accept and
// form type are left out); credential headers (Authorization, Cookie, Proxy-Authorization,
// PRIVATE-TOKEN) never follow a redirect to another origin. Transport failures are HttpError, whose
// text names the request's address (without credentials) and whose nested cause holds libcurl's
// description; any HTTP status is a response, never an error.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornelith::http {

struct ClientConfig {
  std::chrono::milliseconds connect_timeout{10'000};
  // A request fails with a time-out when nothing arrives for this long.
  std::chrono::seconds read_timeout{30};
  // A limit on the whole request; none by default.
  std::optional<std::chrono::milliseconds> total_timeout;
  size_t max_response_bytes = size_t{64} << 20;
  int max_redirects = 10;
  // The certificate authorities to trust instead of the system's (tests with their own TLS server).
  std::optional<std::string> ca_file;
  // Lets plain http reach the loopback interface (127.0.0.1, ::1, localhost) and nothing else.
  // For the fake servers of tests only; the program never sets it.
  bool allow_plain_http_to_loopback = false;
  // Connects straight (through no proxy) and only to public addresses: whatever a name resolves
  // to and wherever a redirect leads, an address is_internal_address (ip_ranges.hpp) names is refused before
  // its socket opens (HttpError Connect "... refused to connect to <address>: not a public
  // address"), the `admitted_addresses` (IP literals: a test's stand-in host) excepted.
  bool public_addresses_only = false;
  std::vector<std::string> admitted_addresses;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Where a provider account's token may go: only over https (or to a test's loopback fake that the
// client admits), to the account's own host or to a host its clients derive from it (a forge's API
// host, the Atlassian gateway), compared with the port and without regard to ASCII case. Hosts
// may be given as stored ("github.com", "acme.atlassian.net:8443") or as addresses
// ("https://api.github.com/graphql").
struct TokenScope {
  std::string account_host;
  std::vector<std::string> derived_hosts;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // A tighter cap than the client's for this request's body.
  std::optional<size_t> max_response_bytes;
  // Failure texts show the address without its query (for credentials that travel there).
  bool hide_query_in_errors = false;
  // Set on a request that carries a provider account's token. The address, and every redirect
  // target the token would follow, must lie in the scope: a first address outside it is refused
  // (HttpError Request "Refusing to send the account's token for {host} to {address without
  // query}") before anything is sent; a redirect outside it is followed only as a plain GET or
  // HEAD without the credential headers (a forge's log download), and one that would carry the
  // body there is refused (HttpError Redirect).
  std::optional<TokenScope> token_scope;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response
  std::string body;
  std::string url;  // the final address, after redirects

  bool ok() const { return status >= 200 && status <= 299; }
  // "404 Not Found"
  std::string status_text() const;
  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpError : public std::runtime_error {
 public:
  enum class Kind {
    Connect,   // no connection (refused, no such host, TLS handshake)
    Send,      // the request could not be sent
    Timeout,   // connect, read or total time limit
    Redirect,  // a refused or endless redirect
    Body,      // the response body could not be read, or exceeds its cap
    Request,   // the request itself is refused (address, scheme)
    Other,
  };
  HttpError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }
  // Failures that a fresh attempt may cure: connection, sending, time-out.
  bool is_transient() const { return kind_ == Kind::Connect || kind_ == Kind::Send || kind_ == Kind::Timeout; }

 private:
  Kind kind_;
};

// "200 OK", "404 Not Found", "599 <unknown status code>".
std::string status_text(long status);
// RFC 3986: unreserved characters stay, every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// Whether two absolute addresses share scheme, host and port (false when either does not parse).
bool same_origin(std::string_view a, std::string_view b);
// An absolute address as libcurl parses it: normalised, its scheme, host (an IPv6 literal in
// brackets) and port (the scheme's default when none is written); none when it does not parse.
struct UrlParts {
  std::string url;
  std::string scheme;
  std::string host;
  std::string port;
};
std::optional<UrlParts> parse_url(std::string_view url);
// The certificate bundle libcurl trusts when nothing else is named (the system's store), when
// it was built with one.
std::optional<std::string> default_ca_file();
// Whether `url` lies in the scope: https, or plain http when `allow_test_loopback` and the address
// is the loopback interface; no user information; host and port those of the account or of a
// derived host.
bool token_may_go_to(const TokenScope& scope, std::string_view url, bool allow_test_loopback);
// "Refusing to send the account's token for {account host} to {url without its query}".
std::string token_refusal_text(const TokenScope& scope, std::string_view url);

class Client {
 public:
  explicit Client(ClientConfig config = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends once (following allowed redirects). Safe to call from many threads at once; name
  // look-ups are shared, each transfer has its own connection. Throws HttpError.
  Response send(const Request& request) const;
  const ClientConfig& config() const;
  // True only when the test switch is on and `url` is plain http to the loopback interface, so
  // that callers with an https rule of their own can let a test's fake server through.
  bool is_test_loopback_url(std::string_view url) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shared client of the program, made on first use with the default configuration.
std::shared_ptr<Client> api_client();
// Puts another client in its place (tests point it at their fake servers); null restores the
// default on next use.
void set_api_client(std::shared_ptr<Client> client);

struct RetryOptions {
  // How a pause is waited; tests observe the pauses through it.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Sends a request up to 3 times in all: again only after a connection, sending or time-out
// failure, pausing 200 ms after the first and 400 ms after the second. A response of any status is
// returned at once; otherwise the last failure is thrown.
Response send_with_retry(const Client& client, const Request& request, const RetryOptions& options = {});

}  // namespace vornelith::http
