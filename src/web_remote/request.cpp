#include "web_remote/request.hpp"

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>

namespace vornelith::web_remote {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string request_path(std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  return path.empty() ? std::string("/") : std::string(path);
}

bool wants_websocket(const Request& req) {
  auto it = req.find(http::field::upgrade);
  if (it == req.end()) return false;
  auto value = std::string_view(it->value().data(), it->value().size());
  return visible_ascii(value) && iequals_ascii(value, "websocket");
}

// The opening handshake's checks, in the order and with the texts of the WebSocket library, so a
// refusal can be answered as this server answers (400 with its own body).
std::optional<websocket::error> handshake_error(const Request& req) {
  if (req.version() != 11) return websocket::error::bad_http_version;
  if (req.method() != http::verb::get) return websocket::error::bad_method;
  if (!req.count(http::field::host)) return websocket::error::no_host;
  auto conn = req.find(http::field::connection);
  if (conn == req.end()) return websocket::error::no_connection;
  if (!http::token_list{conn->value()}.exists("upgrade")) return websocket::error::no_connection_upgrade;
  auto up = req.find(http::field::upgrade);
  if (up == req.end()) return websocket::error::no_upgrade;
  if (!http::token_list{up->value()}.exists("websocket")) return websocket::error::no_upgrade_websocket;
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end()) return websocket::error::no_sec_key;
  if (key->value().size() > 24) return websocket::error::bad_sec_key;
  auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end()) return websocket::error::no_sec_version;
  if (version->value() != "13") return websocket::error::bad_sec_version;
  return std::nullopt;
}

}  // namespace

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

void start_request(std::optional<RequestParser>& parser) {
  parser.emplace();
  parser->body_limit(kRequestBodyLimit);
}

RoutedRequest route_request(const Request& request) {
  RoutedRequest out;
  out.path = request_path(std::string_view(request.target().data(), request.target().size()));
  // The WebSocket checks its own token; the page that opens it has passed Basic authentication.
  if (out.path == "/ws" && wants_websocket(request)) {
    if (auto err = handshake_error(request)) {
      out.route = Route::kBadHandshake;
      out.handshake_error = websocket::make_error_code(*err).message();
    } else {
      out.route = Route::kWebSocket;
    }
    return out;
  }
  out.route = request.find(http::field::authorization) == request.end() ? Route::kUnauthorized : Route::kAuthenticate;
  return out;
}

BasicAuth authenticate_request(const Request& request, std::string_view username, std::string_view password) {
  auto auth = request.find(http::field::authorization);
  if (auth == request.end()) return check_basic_auth({}, false, username, password);
  return check_basic_auth(std::string_view(auth->value().data(), auth->value().size()), true, username, password);
}

}  // namespace vornelith::web_remote
