#pragma once
// What the web remote's HTTP sessions make of a request before answering it: the parser with the
// server's limits, the request's path, where it goes, and its Basic credentials checked. No I/O,
// so the same steps run over bytes handed to the parser directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web_remote/auth.hpp"

namespace vornelith::web_remote {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// No request body the interface sends comes near this.
inline constexpr uint64_t kRequestBodyLimit = 1024 * 1024;

// Readies `parser` for the next request of a connection.
void start_request(std::optional<RequestParser>& parser);

enum class Route {
  kWebSocket,     // "/ws" asking for "Upgrade: websocket" with a valid opening handshake
  kBadHandshake,  // "/ws" asking for "Upgrade: websocket", handshake refused (400)
  kUnauthorized,  // no Authorization header: the Basic challenge (401)
  kAuthenticate,  // its Basic credentials are checked, then an asset is served
};

struct RoutedRequest {
  Route route = Route::kUnauthorized;
  std::string path;             // the target up to "?"; "/" when that is empty
  std::string handshake_error;  // kBadHandshake: the WebSocket library's text for the failed check
};

RoutedRequest route_request(const Request& request);

// The request's first Authorization header checked against the credentials (check_basic_auth).
BasicAuth authenticate_request(const Request& request, std::string_view username, std::string_view password);

// Header text the server reads: visible ASCII and tabs only.
bool visible_ascii(std::string_view s);

}  // namespace vornelith::web_remote
