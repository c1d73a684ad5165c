#pragma once
// How the purge report prints sizes (durations: format_duration in common/time.hpp).

#include <cstdint>
#include <string>

namespace vornelith::purge {

// Two decimals and a 1024-based unit from B to TB: 0.00 B, 1.50 KB, 1024.00 KB (1048575 bytes).
std::string format_size(uint64_t bytes);

}  // namespace vornelith::purge
