#pragma once
// Read-only probes of a session's paths, branches and commits, for the transactional state, fork,
// restore and the base update. They never write to git or the database, and apart from
// current_source_line_refname turn every failure into a negative answer.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "environment/git_service.hpp"

namespace vornelith::session {

// The branch a session's history is seeded from: the given base when not blank, else the row's
// base_branch when not blank, else the project's development branch.
std::string resolve_session_seed_branch(const db::Database& db, const std::string& session_id,
                                        const std::filesystem::path& project_path,
                                        const std::optional<std::string>& base_branch);
// The checkpoint commit the session's store worktree stands on (HEAD on one of its lines, the
// commit carrying a "Vornelith-Kind:" line).
std::optional<std::string> ruzorivuv_current_checkpoint_id(const std::string& session_or_short_id);
std::optional<std::string> ruzorivuv_current_checkpoint_id_at_home(const std::filesystem::path& home,
                                                                   const std::string& session_or_short_id);
// The line a fork starts from: the worktree's current line, else the best line holding the
// checkpoint. Throws Error.
std::string current_source_line_refname(const std::filesystem::path& bare_repo, const std::filesystem::path& home,
                                        const std::string& short_sid,
                                        const std::optional<std::string>& current_checkpoint_id);
// Whether the session's current line is at or after `base_oid`.
bool is_line_tip_on_or_after_base(const std::filesystem::path& bare_repo, const std::string& short_sid,
                                  const std::string& base_oid);
// Whether `base_oid` strictly descends from `anchor_oid`.
bool is_anchor_in_base_ancestry(const std::filesystem::path& repo, const std::string& anchor_oid,
                                const std::string& base_oid);
// The remote-tracking branch of origin pointing at the commit, other than HEAD and the skipped names.
std::optional<std::string> remote_branch_with_tip(const std::filesystem::path& repo, const std::string& oid,
                                                  const std::string& skip, const std::vector<std::string>& skip_also);
// The current tip of a base branch: the hidden base ref, origin's branch, then the local branch.
std::optional<std::string> resolve_upstream_base_tip_oid(const environment::GitService& git,
                                                         const std::string& branch);

}  // namespace vornelith::session
