#pragma once
// The texts every forge client shares: a provider's error answer turned into one uniform Error,
// and a CI log cut to its last lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vornelith::forge {

// "{provider} error: {message} ({status})": provider_auth for 401 and 403, forge otherwise. The
// message is a word for the status when the trimmed body is empty or HTML; else the JSON body's
// "message", "error" or "error"."message" text; else the trimmed body, cut after 200 bytes (at
// the next character boundary) and followed by "…".
Error provider_api_error(std::string_view provider, uint16_t status, std::string_view body);

// The log unchanged when it has at most `max_lines` lines; else "[... truncated, showing last {max}
// of {total} lines ...]\n" and the last `max_lines` lines joined by "\n" ("\r" endings dropped).
std::string truncate_log(std::string_view log, size_t max_lines);

}  // namespace vornelith::forge
