// The sign-in service's answers as the client handles them: the first byte picks the status (a
// success, 204, an error status), the text up to the first newline is the content type (absent
// when empty), the rest the body; the three calls' handling each either gives its record or one
// call error, whose display names its kind, and an error answer keeps its whole body.

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quillon/apis.hpp"

using namespace vornelith;
using namespace vornelith::quillon;

namespace {

template <class F>
void handled(const http::Response& response, F&& handle) {
  try {
    handle(response);
    FUZZ_CHECK(response.status < 400 || response.status > 599, response.body);
  } catch (const apis::Error& e) {
    const std::string what = e.what();
    FUZZ_CHECK(what.starts_with("error in http: ") || what.starts_with("error in json: ") ||
                   what.starts_with("error in response: "),
               what);
    if (e.kind() == apis::Error::Kind::kResponse) {
      FUZZ_CHECK(e.response() && e.response()->content == response.body, what);
      FUZZ_CHECK(!e.response()->errors || e.response()->entity, what);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr long kStatuses[] = {200, 201, 204, 302, 400, 404, 422, 500, 503};
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::Response response;
  response.status = kStatuses[data[0] % std::size(kStatuses)];
  response.url = "https://clerk.example.com/v1/client";
  const size_t newline = rest.find('\n');
  const std::string_view type = rest.substr(0, newline);
  if (!type.empty()) response.headers.emplace_back("content-type", std::string(type));
  response.body = newline == std::string_view::npos ? std::string() : std::string(rest.substr(newline + 1));
  handled(response, [](const http::Response& r) { apis::environment_from_response(r); });
  handled(response, [](const http::Response& r) { apis::client_from_response(r); });
  handled(response, [](const http::Response& r) { apis::dev_browser_from_response(r); });
  return 0;
}
