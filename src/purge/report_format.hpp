#pragma once
// How the purge report prints sizes and durations.

#include <chrono>
#include <cstdint>
#include <string>

namespace vornelith::purge {

// Two decimals and a 1024-based unit from B to TB: 0.00 B, 1.50 KB, 1024.00 KB (1048575 bytes).
std::string format_size(uint64_t bytes);

// The largest of s, ms, µs and ns whose whole part is at least 1, the rest without trailing
// zeros and no blank before the unit: 2s, 1.5s, 12.345678ms, 850ns.
std::string format_duration(std::chrono::nanoseconds elapsed);

}  // namespace vornelith::purge
