#pragma once
// The invite credentials of a share: the nine-character code (also the relay room) and the
// 32-byte token with its text form and its hash.

#include <optional>
#include <string>
#include <string_view>

namespace vornelith::sharing {

inline constexpr std::string_view kInviteAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::string generate_invite_code();
// Four alphabet characters, "-", four alphabet characters.
bool is_invite_code(std::string_view code);
// 32 bytes from the system's secure source.
std::string generate_invite_token();
// SHA-256 of the raw token bytes, lower-case hex (never of the text form).
std::string token_hash(std::string_view token);
// The 32 bytes of a token's text form (64 hex digits, either case); throws std::runtime_error with
// "Invalid invite token hex: ..." or "Invite token must be 32 bytes".
std::string decode_invite_token(std::string_view text);

}  // namespace vornelith::sharing
