#pragma once
// Where a session's store worktree lies on this device, what lies there (a session line
// worktree, a pull-request review worktree, or nothing usable) and when a missing one is made.
// Three flavours for three kinds of caller: `require_ruzorivuv_worktree` for operations that
// cannot run without a worktree, `ensure_ruzorivuv_worktree` for those that treat a missing one
// as an answer, and `resolve_ruzorivuv_paths` for those that only need the paths. Everything runs
// on the calling thread; one session's materialization is serialised by its entry of the
// state's worktree lock map.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "session_services/session_services.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "state/app_state.hpp"

namespace vornelith::session_services::session_workspace {

struct RuzorivuvPaths {
  std::filesystem::path bare_repo_path;
  std::filesystem::path worktree_path;  // whether or not it exists
  std::string short_sid;
  bool operator==(const RuzorivuvPaths&) const = default;
};

// What the interface shows of a session's worktree.
struct SessionWorktreeInfo {
  std::optional<std::string> worktree_path;  // lossy UTF-8; none without a usable worktree
  std::string worktree_status = "isolated";
  bool operator==(const SessionWorktreeInfo&) const = default;
};

// HEAD of the repository at `path` is a symbolic ref to one of the session's lines.
bool is_ruzorivuv_session_line_worktree(const std::filesystem::path& path, std::string_view short_sid);
// HEAD of the repository at `path` is a symbolic ref to "refs/vornelith/reviews/<sid>/at".
bool is_review_worktree_path(const std::filesystem::path& path, std::string_view short_sid);
// The session's worktree location holds its review worktree (a missing directory: false).
bool is_pr_only_review_worktree_for_session_id(std::string_view session_id);

// <home>/w/<short sid>.
std::filesystem::path worktree_location(const std::filesystem::path& home, std::string_view short_sid);

// The usable worktree of the session: a line worktree, or a review worktree when the session has a
// pull-request number. The record's short id, when given and not empty, names the location.
std::optional<std::filesystem::path> existing_session_worktree_path(const std::filesystem::path& home,
                                                                    const SessionInfo& session,
                                                                    const ruzorivuv::SessionMeta* record);
SessionWorktreeInfo resolve_session_worktree_info(const SessionInfo& session);

// The line worktree, materialized when the store has the session; none for a review worktree, no
// or an unparseable clone URL, or a store without the session's refs. Starts the session's
// recording payload migration on every call. Other failures: internal "materialize_session_worktree
// failed: {}".
std::optional<std::filesystem::path> ensure_ruzorivuv_worktree(state::AppState& app, const std::string& session_id,
                                                               const std::optional<std::string>& clone_url);
// The line worktree, materialized when needed; an existing one comes back without the registry
// or the database. Refusals carry fixed texts (review-only session, unknown session or project,
// no clone URL, no refs on this device).
std::filesystem::path require_ruzorivuv_worktree(state::AppState& app, const std::string& session_id);
// Ensures the worktree (a failure is only logged), then reports what is on disk; never fails.
SessionWorktreeInfo materialized_session_worktree_info(state::AppState& app, const SessionInfo& session);
// The directory the session's processes run in: an existing worktree (review ones included), else
// the ensured one; internal "Workspace not found for session {}" when there is none.
std::filesystem::path resolve_session_process_worktree(state::AppState& app, const SessionInfo& session,
                                                       const std::optional<std::string>& clone_url);
// The session's bare store repository and worktree location, touching nothing on disk.
RuzorivuvPaths resolve_ruzorivuv_paths(state::AppState& app, const std::string& session_id);
// The environment row's worktree_path; none when the row cannot be read.
std::optional<std::string> env_worktree_path(const db::Database& db, const std::string& environment_id);
// The body of the command that materializes a session's worktree on demand.
std::optional<std::string> ensure_session_worktree_path(state::AppState& app, const std::string& session_id);

// The store's materialization (bare repository, home, short id) -> worktree path. Replaceable so
// that a caller can observe or count materializations; returns the previous one. An empty
// function restores the store's own.
using Materializer =
    std::function<std::filesystem::path(const std::filesystem::path&, const std::filesystem::path&, const std::string&)>;
Materializer set_materializer(Materializer materializer);

}  // namespace vornelith::session_services::session_workspace
