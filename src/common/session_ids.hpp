#pragma once
// Short session ids (13 lower-case Crockford base32 digits over 64 bits) and the deterministic
// conversation ids given to agents. Pure functions: they never fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornelith {

inline constexpr std::string_view kCrockfordAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

bool is_short_sid(std::string_view text);
std::string encode_crockford13(uint64_t value);
// The first 16 hex digits of the hyphen-free text, or the first 8 bytes of its SHA-256 when those
// are not hex digits.
std::string short_sid_from_uuid(std::string_view text);
// A fresh random short id (64 bits from the system's secure source).
std::string new_short_sid();
// The text itself when it already is a short id, else its short id as a UUID.
std::string short_sid_for_session_id(std::string_view id);
// The same agent type and key always give the same UUID; only "codex" and "claude-code" have one.
std::optional<std::string> deterministic_cli_session_uuid(std::string_view agent_type, std::string_view key);

}  // namespace vornelith
