#include "purge/report_format.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace vornelith::purge {

std::string format_size(uint64_t bytes) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  if (bytes < 1024) return fmt::format("{:.2f} {}", static_cast<double>(bytes), kUnits[0]);
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 1;
  // The unit is chosen before rounding, so 1048575 bytes stay 1024.00 KB.
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}


}  // namespace vornelith::purge
