#pragma once
// The time texts of the system: RFC 3339 in UTC with the offset "+00:00" (never "Z") and 0, 3, 6
// or 9 fractional digits as the value needs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornelith {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string format_rfc3339(SystemTime t);
std::string now_rfc3339();
// Accepts "Z" or a numeric offset, "T" or " " between date and time, any number of fraction digits.
std::optional<SystemTime> parse_rfc3339(std::string_view text);
int64_t unix_millis_now();

// An elapsed time in the largest of s, ms, µs and ns whose whole part is at least 1, the rest
// without trailing zeros and no blank before the unit: 2s, 1.5s, 12.345678ms, 850ns.
std::string format_duration(std::chrono::nanoseconds elapsed);

}  // namespace vornelith
