#pragma once
// Random version 4 UUIDs in lower-case hyphenated text, and strict parsing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornelith {

using UuidBytes = std::array<uint8_t, 16>;

std::string new_uuid_v4();
std::string format_uuid(const UuidBytes& bytes);
// Accepts the hyphenated 8-4-4-4-12 form in either case; nothing else.
std::optional<UuidBytes> parse_uuid(std::string_view text);
bool is_uuid(std::string_view text);
// Also accepts the other common spellings, digits in either case: 32 plain digits,
// "{8-4-4-4-12}" and "urn:uuid:8-4-4-4-12".
std::optional<UuidBytes> parse_uuid_any_form(std::string_view text);

}  // namespace vornelith
