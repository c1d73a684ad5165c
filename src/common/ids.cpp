#include "common/ids.hpp"

#include "common/hash.hpp"

namespace vornelith {

std::string format_uuid(const UuidBytes& b) {
  std::string hex = hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
}

std::string new_uuid_v4() {
  std::string r = random_bytes(16);
  UuidBytes b;
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(r[i]);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return format_uuid(b);
}

std::optional<UuidBytes> parse_uuid(std::string_view t) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    hex += t[i];
  }
  auto raw = hex_decode(hex);
  if (!raw) return std::nullopt;
  UuidBytes b;
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>((*raw)[i]);
  return b;
}

bool is_uuid(std::string_view t) { return parse_uuid(t).has_value(); }

std::optional<UuidBytes> parse_uuid_any_form(std::string_view t) {
  if (t.size() == 32) {
    auto raw = hex_decode(t);
    if (!raw) return std::nullopt;
    UuidBytes b;
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>((*raw)[i]);
    return b;
  }
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return parse_uuid(t.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (t.size() == kUrn.size() + 36 && t.substr(0, kUrn.size()) == kUrn) return parse_uuid(t.substr(kUrn.size()));
  return parse_uuid(t);
}

}  // namespace vornelith
