#include "mcp/handler.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "common/codec.hpp"
#include "common/hash.hpp"
#include "mcp/session_scope.hpp"

namespace vornelith::mcp {

namespace {

HttpReply error_body(unsigned status, std::string_view message) {
  Json body = Json::object();
  body["error"] = message;
  return HttpReply{status, codec::dump(body)};
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> query_token(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("token=")) return percent_decoded(pair.substr(6));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> bearer_token(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size() || lower(value.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  value.remove_prefix(kScheme.size());
  if (value.front() != ' ' && value.front() != '\t') return std::nullopt;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  if (!visible_ascii(origin)) return true;
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view host = origin.substr(sep + 3);
  host = host.substr(0, host.find_first_of(":/"));
  std::string h = lower(host);
  return h == "localhost" || h == "127.0.0.1";
}

bool host_allowed(std::string_view host, uint16_t port) {
  size_t colon = host.find(':');
  std::string name = lower(host.substr(0, colon));
  if (name != "localhost" && name != "127.0.0.1") return false;
  return colon == std::string_view::npos || host.substr(colon + 1) == std::to_string(port);
}

bool token_presented(const RequestHead& head, std::string_view expected) {
  if (head.authorization) {
    if (auto token = bearer_token(*head.authorization); token && constant_time_equal(*token, expected)) return true;
  }
  if (auto token = query_token(head.target); token && constant_time_equal(*token, expected)) return true;
  return false;
}

std::optional<std::string> presented_token(const RequestHead& head) {
  if (head.authorization)
    if (auto token = bearer_token(*head.authorization)) return std::string(*token);
  return query_token(head.target);
}

std::optional<HttpReply> check_head(const RequestHead& head, const HandlerContext& ctx, Caller* caller) {
  if (head.method != "POST") return error_body(405, "Only POST is supported");
  if (head.origin && !origin_allowed(*head.origin)) return error_body(403, "Non-localhost origin rejected");
  // Against DNS rebinding: a page of a foreign name that resolves to this machine.
  if (!head.host || !host_allowed(*head.host, ctx.port)) return error_body(403, "Non-localhost host rejected");
  std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
  if (path != "/mcp" && path != "/mcp/") return error_body(404, "Not found");
  // Any local user reaches a loopback port: only callers holding the installation's token, or a
  // sandboxed session's own, get in.
  Caller who;
  const bool installation = token_presented(head, ctx.token);
  if (!installation) {
    std::optional<std::string> token = presented_token(head);
    if (token && ctx.app.session_tokens) who.session_id = ctx.app.session_tokens->session_of(*token);
  }
  if (!installation && !who.session_id) {
    HttpReply reply{401, to_json_text(JsonRpcResponse::error_response(std::nullopt, kUnauthorized, "Unauthorized"))};
    reply.bearer_challenge = true;
    return reply;
  }
  if (caller) *caller = std::move(who);
  return std::nullopt;
}

const RequestLimits& request_limits(const HandlerContext& ctx) { return ctx.limits; }

std::string cap_client(const Caller& caller) {
  return caller.session_id ? "session:" + *caller.session_id : std::string("installation");
}

HttpReply body_read_failure(std::string_view description) {
  return error_body(400, "Failed to read body: " + std::string(description));
}

boost::asio::awaitable<HttpReply> answer_body(std::string body, std::shared_ptr<const HandlerContext> ctx,
                                              Caller caller) {
  auto decoded = decode_request(body);
  if (auto* fault = std::get_if<std::string>(&decoded))
    co_return HttpReply{200, to_json_text(JsonRpcResponse::error_response(std::nullopt, kParseError, "Parse error: " + *fault))};
  const JsonRpcRequest& request = std::get<JsonRpcRequest>(decoded);
  // The catalogue's text is written once: writing its 35 KB tree again for every listing cost more
  // than the rest of the round trip. So is the answer to `initialize`, whose instructions are
  // escaped character by character.
  std::string_view (*const fixed)() = request.method == "tools/list"   ? &tool_definitions_text
                                      : request.method == "initialize" ? &initialize_result_text
                                                                       : nullptr;
  if (fixed && request.id)
    co_return HttpReply{200, R"({"jsonrpc":"2.0","id":)" + codec::dump(*request.id) + R"(,"result":)" +
                                 std::string(fixed()) + "}"};
  // Awaited as a named value (see run_blocking in tool_contract.hpp).
  const ToolCallFn scoped = caller.session_id ? session_scope::scoped_tool_call(*caller.session_id, ctx->call_tool)
                                              : ToolCallFn();
  auto answering = dispatch_method(request, ctx->app, caller.session_id ? scoped : ctx->call_tool);
  JsonRpcResponse response = co_await std::move(answering);
  if (!request.id) co_return HttpReply{202, std::string(), false};
  co_return HttpReply{200, to_json_text(response)};
}

}  // namespace vornelith::mcp

namespace vornelith::mcp {

boost::asio::awaitable<HttpReply> answer_request(std::string body, std::shared_ptr<const HandlerContext> ctx,
                                                 Caller caller) {
  if (ctx->answer) return ctx->answer(std::move(body), ctx);
  return answer_body(std::move(body), std::move(ctx), std::move(caller));
}

}  // namespace vornelith::mcp
