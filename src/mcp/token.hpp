#pragma once
// The installation's tool-server token: 32 random bytes as 64 lower-case hex digits in a 0600 file
// beside the secrets vault key, made on first use and kept. Every request to the tool server
// carries it; our agent registrations write it into each agent's entry for the server.

#include <filesystem>
#include <string>
#include <string_view>

namespace vornelith::mcp {

inline constexpr const char* kTokenFileName = "mcp-token";

// The token of the data directory: read, or made when the file is missing or does not hold one
// (then replaced). The file is left 0600. Throws std::runtime_error (never holding the token).
std::string installation_token(const std::filesystem::path& data_dir);

// True for 64 hex digits.
bool is_token_text(std::string_view text);

}  // namespace vornelith::mcp
