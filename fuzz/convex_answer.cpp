// Any answer of the cloud backend (the first byte picks the HTTP status, the rest is the body)
// decodes to one of the three results of a function call or fails as the client's error; a value
// in a result travels back to the same wire form.

#include <string>
#include <string_view>
#include <variant>

#include "common/codec.hpp"
#include "convex_client/wire.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace cc = vornelith::convex_client;

namespace {

void check_round_trip(const cc::ConvexValue& value) {
  codec::Json wire = cc::wire::encode_value(value);
  codec::Json again = cc::wire::encode_value(cc::wire::decode_value(wire));
  FUZZ_CHECK(fuzz::same_tree(wire, again), codec::dump(wire));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr long kStatuses[] = {200, 400, 401, 404, 429, 500, 502, 503};
  const long status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  cc::FunctionResult result;
  try {
    result = cc::wire::decode_answer(status, body);
  } catch (const cc::ConvexClientError&) {
    return 0;
  }
  if (const auto* value = std::get_if<cc::ConvexValue>(&result)) check_round_trip(*value);
  if (const auto* error = std::get_if<cc::ConvexApplicationError>(&result)) check_round_trip(error->data);
  return 0;
}
