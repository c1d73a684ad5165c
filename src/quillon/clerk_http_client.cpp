#include "quillon/clerk_http_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"

namespace vornelith::quillon {
namespace {

auto logger() { return log::get("quillon::clerk_http_client"); }

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// A request may carry bytes from 0x80 up (the service's own tokens are ASCII, but a stored value
// is sent as it is); control bytes other than tab would break the header.
bool sendable_header(std::string_view value) {
  return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

// What a response may hand us: visible ASCII and tab only.
bool visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

void append_query(std::string& url, std::string_view name, std::string_view value) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += form_encode(name);
  url += '=';
  url += form_encode(value);
}

}  // namespace

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '*';
    if (unreserved) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

ClerkHttpClient::ClerkHttpClient(std::shared_ptr<SharedState> state, const ClerkFapiConfiguration& config)
    : state_(std::move(state)), base_url_(config.base_url), user_agent_(config.user_agent), is_native_(config.is_native) {}

http::Request ClerkHttpClient::process_request(http::Request request) {
  if (is_native_) append_query(request.url, "_is_native", "1");
  std::optional<std::string> token;
  {
    std::shared_lock lock(token_mutex_);
    token = dev_browser_token_id_;
  }
  if (token) append_query(request.url, "__clerk_db_jwt", *token);
  // The token travels in the query: failure texts must not show it.
  request.hide_query_in_errors = true;

  auto header = state_->write([](ClerkState& state) { return state.authorization_header(); });
  std::erase_if(request.headers, [](const auto& h) { return iequals(h.first, "Authorization"); });
  if (!header) {
    if (is_native_) request.headers.emplace_back("Authorization", "");
    else logger()->debug("ClerkHttpClient: No authorization header available");
  } else if (!sendable_header(*header)) {
    logger()->error("ClerkHttpClient: Failed to parse authorization header");
  } else {
    request.headers.emplace_back("Authorization", std::move(*header));
  }
  return request;
}

void ClerkHttpClient::process_response(const http::Response& response) {
  auto header = response.header("authorization");
  if (!header) return;
  if (!visible_ascii(*header)) {
    logger()->error("ClerkHttpClient: Failed to parse authorization header");
    return;
  }
  // A redirect may end at another host: its credential is not this service's.
  if (!http::same_origin(response.url, base_url_)) {
    logger()->warn("ClerkHttpClient: Ignored an authorization header from another origin");
    return;
  }
  state_->write([&](ClerkState& state) { state.set_authorization_header(*header); });
}

http::Response ClerkHttpClient::execute(http::Request request) {
  if (is_native_) {
    request.headers.emplace_back("x-mobile", "1");
    request.headers.emplace_back("x-no-origin", "1");
  }
  if (std::ranges::none_of(request.headers, [](const auto& h) { return iequals(h.first, "User-Agent"); }))
    request.headers.emplace_back("User-Agent", user_agent_);
  request = process_request(std::move(request));
  http::Response response = http::api_client()->send(request);
  process_response(response);
  return response;
}

void ClerkHttpClient::set_dev_browser_token_id(std::string token) {
  std::unique_lock lock(token_mutex_);
  dev_browser_token_id_ = std::move(token);
}

}  // namespace vornelith::quillon
