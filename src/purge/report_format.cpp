#include "purge/report_format.hpp"

#include <fmt/format.h>

#include <array>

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

std::string format_duration(std::chrono::nanoseconds elapsed) {
  uint64_t ns = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
  struct Scale {
    uint64_t per_unit;
    int digits;
    const char* unit;
  };
  static constexpr std::array<Scale, 3> kScales = {{{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}}};
  for (const Scale& s : kScales) {
    if (ns < s.per_unit) continue;
    std::string text = std::to_string(ns / s.per_unit);
    if (uint64_t rest = ns % s.per_unit; rest != 0) {
      std::string fraction = fmt::format("{:0{}}", rest, s.digits);
      fraction.erase(fraction.find_last_not_of('0') + 1);
      text += "." + fraction;
    }
    return text + s.unit;
  }
  return std::to_string(ns) + "ns";
}

}  // namespace vornelith::purge
