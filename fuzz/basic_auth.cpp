// The Basic authorization header and the session token: for any credentials (the input's first
// two NUL-separated pieces) and any header (the third), the header built from the credentials is
// accepted exactly when they are valid UTF-8, any accepted header is that one header (base64 has
// one spelling), and the token is 43 URL-safe characters that tell the pairs apart. Also any
// text that decodes as base64 encodes back to itself.

#include <string>
#include <string_view>

#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "web_remote/auth.hpp"

using namespace vornelith;
using web_remote::BasicAuth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto pieces = fuzz::split(input, '\0');
  std::string_view user = pieces[0];
  std::string_view password = pieces.size() > 1 ? pieces[1] : std::string_view();
  std::string_view header = pieces.size() > 2 ? pieces[2] : input;

  const std::string pair = std::string(user) + ":" + std::string(password);
  const std::string built = "Basic " + base64_encode(pair);
  FUZZ_CHECK((web_remote::check_basic_auth(built, true, user, password) == BasicAuth::kAccepted) == utf8::is_valid(pair),
             built);
  FUZZ_CHECK(web_remote::check_basic_auth(built, false, user, password) == BasicAuth::kMissing, built);

  BasicAuth verdict = web_remote::check_basic_auth(header, true, user, password);
  FUZZ_CHECK(verdict != BasicAuth::kMissing, std::string(header));
  if (verdict == BasicAuth::kAccepted) FUZZ_CHECK(header == built, std::string(header));

  if (auto decoded = base64_decode(header)) FUZZ_CHECK(base64_encode(*decoded) == header, std::string(header));

  const std::string key = "fuzz key";
  const std::string token = web_remote::make_session_token(key, user, password);
  FUZZ_CHECK(token.size() == 43 && token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                           "0123456789-_") == std::string::npos,
             token);
  FUZZ_CHECK(token == web_remote::make_session_token(key, user, password), token);
  if (!password.empty()) {
    // The same bytes cut elsewhere are another pair.
    std::string longer_user = std::string(user) + ":" + std::string(password.substr(0, 1));
    FUZZ_CHECK(token != web_remote::make_session_token(key, longer_user, password.substr(1)), token);
  }
  return 0;
}
