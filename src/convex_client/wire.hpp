#pragma once
// The wire form of the backend's HTTP function interface, in one place: one POST per call to
// "<deployment>/api/<kind>" with {"path", "args", "format": "json"}, and an answer
// {"status": "success", "value"} or {"status": "error", "errorMessage"[, "errorData"]}. Values
// travel in the backend's JSON encoding: 64-bit integers as {"$integer": base64 of 8
// little-endian bytes}, bytes as {"$bytes": base64}, floats that JSON cannot hold (NaN, the
// infinities, -0) as {"$float": base64}; every plain JSON number reads as a float.

#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "convex_client/value.hpp"

namespace vornelith::convex_client::wire {

codec::Json encode_value(const ConvexValue& value);
// Throws ConvexClientError on a malformed special value ("$integer" that is not 8 bytes, ...).
ConvexValue decode_value(const codec::Json& json);

// Module path, ":" and the function's name, as in "deviceKeys:syncOrgs"; the module path is one
// or more "/"-separated segments of letters, digits, "_", "-" and ".", the name an identifier.
bool is_valid_function_path(std::string_view path);

// The request body of one call.
std::string call_body(std::string_view path, const ConvexArgs& args);
// One answer of the backend, any status: a status object gives one of the three results;
// anything else throws ConvexClientError naming the HTTP status (and the backend's own
// "message", when it sent one).
FunctionResult decode_answer(long http_status, std::string_view body);

}  // namespace vornelith::convex_client::wire
