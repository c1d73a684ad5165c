#pragma once
// What the tool server's connections (connection.hpp) call of its request handling (handler.hpp):
// the request head's checks and the answer to a body, without the server's state, so the
// connection code compiles apart from it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vornelith::mcp {

struct HandlerContext;

// A body of exactly this many bytes is read; one byte more is refused.
inline constexpr uint64_t kBodyLimit = 1'048'576;

// The parts of a request the checks read; each header is its first value as received.
struct RequestHead {
  std::string method;  // "POST"
  std::string target;  // path and query
  std::optional<std::string> origin;
  std::optional<std::string> host;  // HTTP/2: :authority, else Host
  std::optional<std::string> authorization;
};

// How long a client may take before its request is served. A call, once started, takes as long
// as its tool; nothing else is limited.
struct RequestLimits {
  // A request's head and body, from its first byte (from the connection's start for its first
  // request; on HTTP/2 from a stream's start, and from the connection's until its first stream).
  std::chrono::milliseconds request{10'000};
  // Between requests on a kept-alive connection (on HTTP/2: no stream open, no call running).
  std::chrono::milliseconds idle{300'000};
};
const RequestLimits& request_limits(const HandlerContext& ctx);


struct HttpReply {
  unsigned status = 200;
  std::string body;
  bool json = true;               // Content-Type: application/json (every answer with a body)
  bool bearer_challenge = false;  // WWW-Authenticate: Bearer
};

// Whom a request speaks for: the installation token's holder (the user's own tools and the
// agents of sessions without the sandbox), or the one sandboxed session whose token it carries.
struct Caller {
  std::optional<std::string> session_id;  // none: the installation token
};

// The refusal of a request head, or none when the body is to be read; then `caller`, when given,
// is who presented the token.
std::optional<HttpReply> check_head(const RequestHead& head, const HandlerContext& ctx, Caller* caller = nullptr);

// The client a request that passed the checks counts under, for its connection's cap: the session
// whose token it presented, else the installation (the user's side).
std::string cap_client(const Caller& caller);

// 400 {"error":"Failed to read body: <description>"}.
HttpReply body_read_failure(std::string_view description);
// The body reader's description of a body over the limit.
inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";

// Decodes the body as one JSON-RPC request and answers it: -32700 without id (status 200) when
// it does not decode; otherwise the method runs, and a request without id gets 202 with no body.
// A session's call runs its tool only inside that session (session_scope.hpp).
boost::asio::awaitable<HttpReply> answer_body(std::string body, std::shared_ptr<const HandlerContext> ctx,
                                              Caller caller = {});

// ctx->answer when set, else answer_body.
boost::asio::awaitable<HttpReply> answer_request(std::string body, std::shared_ptr<const HandlerContext> ctx,
                                                 Caller caller = {});

// The Origin rule: absent, or not visible ASCII, passes; else the host after "://" up to ':' or
// '/', lower-cased, must be "localhost" or "127.0.0.1".
bool origin_allowed(std::string_view origin);
// "127.0.0.1" or "localhost" (any letter case), optionally followed by ":" and `port`.
bool host_allowed(std::string_view host, uint16_t port);
// The token of "Authorization: Bearer <token>", else of the query's `token` parameter, compared
// with the expected one in constant time.
bool token_presented(const RequestHead& head, std::string_view expected);
// The token the request presents (the header's, else the query's), unchecked.
std::optional<std::string> presented_token(const RequestHead& head);

}  // namespace vornelith::mcp
