// The signed account credential as the interface hands it over: text that reads converts, and
// written back in its own keys reads back equal, with the same value for `_auth`; text that does
// not read fails with "Invalid auth payload: " and a text that quotes no value (no string in
// quotes, nothing in backticks but the record's own keys and JSON punctuation).

#include <set>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "convex_client/auth_payload.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
using convex_client::ConvexAuthPayload;
using convex_client::InvalidAuthPayload;

namespace {

void check_error_quotes_no_value(const std::string& text) {
  FUZZ_CHECK(text.rfind("Invalid auth payload: ", 0) == 0, text);
  FUZZ_CHECK(text.find('"') == std::string::npos, text);
  // The record's keys, and the punctuation the JSON reader's syntax errors name.
  static const std::set<std::string, std::less<>> keys = {"valid",     "userId",    "organizationId", "organizationIds",
                                                          "timestamp", "signature", ":",              ",",
                                                          "}",         "]"};
  for (size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open + 1)) {
    size_t close = text.find('`', open + 1);
    FUZZ_CHECK(close != std::string::npos, text);
    FUZZ_CHECK(keys.count(std::string_view(text).substr(open + 1, close - open - 1)) == 1, text);
    open = close;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ConvexAuthPayload payload;
  try {
    payload = ConvexAuthPayload::from_json(text);
  } catch (const InvalidAuthPayload& e) {
    check_error_quotes_no_value(e.what());
    return 0;
  }
  const convex_client::ConvexValue value = payload.to_convex_value();
  const std::string written = codec::to_json_text(payload);
  ConvexAuthPayload again;
  try {
    again = ConvexAuthPayload::from_json(written);
  } catch (const InvalidAuthPayload& e) {
    FUZZ_CHECK(false, std::string(e.what()) + "\n" + written);
  }
  FUZZ_CHECK(again == payload, written);
  FUZZ_CHECK(again.to_convex_value() == value, written);
  return 0;
}
