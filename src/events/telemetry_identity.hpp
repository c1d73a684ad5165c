#pragma once
// The error reports' telemetry identity: the signed-in user's id, kept across restarts in
// "analytics_identity.json" in the data directory. Written only by the command that sets the
// current user; read by each report, which falls back to the anonymous machine id without it.

#include <filesystem>
#include <optional>
#include <string>

namespace vornelith::events {

inline constexpr const char* kIdentityFileName = "analytics_identity.json";

// The text without white space at both ends.
std::string trim_identity_text(const std::string& text);

// Writes {"user_id": trimmed id} into the identity file of `data_dir`; a blank id removes it.
void persist_identity(const std::filesystem::path& data_dir, const std::string& user_id);
// The stored id, as stored; nothing when the file is missing or not one object with a text
// "user_id".
std::optional<std::string> load_identity(const std::filesystem::path& data_dir);

}  // namespace vornelith::events
