#pragma once
// Small rules shared by the session code: branch names, the older per-session worktree path,
// protected branches and the conversation id an agent resumes with. No registry, no database.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ruzorivuv/session_meta.hpp"

namespace vornelith::session::helpers {

// The text after the last "/", or the whole name.
std::string branch_suffix(std::string_view branch);
// base / "worktrees" / project id / session id.
std::filesystem::path worktree_path(const std::filesystem::path& base_dir, std::string_view project_id,
                                    std::string_view session_id);
// Throws the invalid-operation Error when the branch is the project's development or production
// branch (exact comparison).
void reject_protected_branch(const std::filesystem::path& repo_path, const std::string& branch);
// "vornelith/deleted/<n>/<name>" gives <name>; anything else nothing.
std::optional<std::string> extract_original_branch_name(std::string_view branch);
// The short id of a session id (itself when it already is one).
std::string short_sid_of(std::string_view session_id);
// The conversation id of a session loaded from the database.
std::string resolve_loaded_cli_session_id(std::string_view agent_type, std::string_view session_id,
                                          const std::optional<std::string>& stored);
// The conversation id of a session opened from its store record.
std::string resolve_registered_ruzorivuv_cli_session_id(std::string_view agent_type,
                                                        const ruzorivuv::SessionMeta& meta);

}  // namespace vornelith::session::helpers
