#pragma once
// Which session and project a tool call belongs to, from the `directory` every call names: the
// agent's working directory or project root, in any separator style. All lookups: they change
// nothing and give none (or false) on any failure; only no_session_error builds an answer.

#include <optional>
#include <string>
#include <string_view>

#include "mcp/protocol.hpp"
#include "session_services/session_record.hpp"
#include "state/app_state.hpp"

namespace vornelith::mcp::session_context {

// The lookup key: trailing separators removed, backslashes as slashes, the "//?/" prefix dropped,
// a drive path's letter upper-cased ("c:/w" -> "C:/w") and the MSYS form rewritten ("/c/w" ->
// "C:/w"). Purely textual: links are not resolved.
std::string normalize_path_str_for_lookup(std::string_view text);

// The short session id of a key below <store home>/w/ (its first component there, trimmed of
// white space), or none.
std::optional<std::string> vornelith_w_short_sid_from_normalized(std::string_view key);

struct SessionMatch {
  std::string session_id;
  std::string project_id;
  bool operator==(const SessionMatch&) const = default;
};

// The live session (not soft-deleted; closed ones count) the directory belongs to. Rules in
// order: inside the session's store worktree; equal to an environment's worktree path; equal to a
// project's path; inside a project's path (the stored path plus "/" an exact, case-sensitive
// prefix of the key); workspaces/<session id> or worktrees/<project id>/<session id> under the
// data directory. Where several sessions fit one rule, the newest (created_at) wins.
std::optional<SessionMatch> resolve_session_by_directory(const state::AppState& app, std::string_view directory);

// The project of that session; else the first project whose path equals the directory (trailing
// separators removed, backslashes as slashes) or encloses it (exact prefix with "/").
std::optional<std::string> resolve_project_by_directory(const state::AppState& app, std::string_view directory);

// Where a tool works in the session's files: its store worktree when that is a checkout, else
// workspaces/<session id> under the data directory, else the git repository
// worktrees/<project id>/<session id> there, else the project's path.
std::optional<std::string> resolve_work_dir(const state::AppState& app, const session_services::SessionInfo& session);

// True when `directory` is exactly the root of a working tree whose HEAD is a symbolic reference
// to the session's review ref (refs/vornelith/reviews/<short id>/at).
bool is_review_directory_for_session(std::string_view directory, std::string_view session_id);

// -32603 "This directory is not managed by Vornelith. ... Directory: <directory as sent>".
JsonRpcResponse no_session_error(std::optional<Json> id, std::string_view directory);

}  // namespace vornelith::mcp::session_context
