// The web remote's HTTP request reading: any bytes on a connection, parsed request after request
// as the server's sessions parse them, are refused by the parser or routed; a request routed to
// authentication has its Basic credentials checked, and only the right header is let in.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <optional>
#include <string_view>

#include "common/hash.hpp"
#include "fuzz_support.hpp"
#include "web_remote/request.hpp"

using namespace vornelith;
namespace http = boost::beast::http;
using web_remote::BasicAuth;
using web_remote::Route;

namespace {

constexpr std::string_view kUser = "user";
constexpr std::string_view kPassword = "pa:ss";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string right = "Basic " + base64_encode(std::string(kUser) + ":" + std::string(kPassword));

  // A kept-alive connection carries one request after another.
  for (int n = 0; n < 16 && !rest.empty(); ++n) {
    std::optional<web_remote::RequestParser> parser;
    web_remote::start_request(parser);
    boost::beast::error_code ec;
    while (!parser->is_done() && !rest.empty()) {
      size_t used = parser->put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      if (ec == http::error::need_more) {
        ec = {};
        if (used == 0) break;
        continue;
      }
      if (ec) return 0;
    }
    if (!parser->is_done()) {
      parser->put_eof(ec);
      if (ec || !parser->is_done()) return 0;
    }
    FUZZ_CHECK(parser->get().body().size() <= web_remote::kRequestBodyLimit, "a body over the limit");
    const web_remote::Request request = parser->release();

    const web_remote::RoutedRequest routed = web_remote::route_request(request);
    FUZZ_CHECK(!routed.path.empty() && routed.path.find('?') == std::string::npos, routed.path);
    auto auth = request.find(http::field::authorization);
    switch (routed.route) {
      case Route::kWebSocket:
        FUZZ_CHECK(routed.path == "/ws" && routed.handshake_error.empty(), routed.path);
        break;
      case Route::kBadHandshake:
        FUZZ_CHECK(routed.path == "/ws" && !routed.handshake_error.empty(), routed.path);
        break;
      case Route::kUnauthorized:
        FUZZ_CHECK(auth == request.end(), "a request with credentials is refused unseen");
        FUZZ_CHECK(web_remote::authenticate_request(request, kUser, kPassword) == BasicAuth::kMissing, "");
        break;
      case Route::kAuthenticate: {
        FUZZ_CHECK(auth != request.end(), "authentication without a header");
        std::string_view value(auth->value().data(), auth->value().size());
        BasicAuth verdict = web_remote::authenticate_request(request, kUser, kPassword);
        FUZZ_CHECK(verdict != BasicAuth::kMissing, "a present header reads as missing");
        FUZZ_CHECK((verdict == BasicAuth::kAccepted) == (value == right), std::string(value));
        break;
      }
    }
  }
  return 0;
}
