#pragma once
// Deleted sessions: the deletion safety check the interface shows before a delete, the lookups
// that find a session live or soft-deleted, the listing of a project's soft-deleted sessions, and
// the permanent removal of a soft-deleted session from this machine. A refused permanent delete
// removes nothing; only the database statements can fail it once the row is found.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "accounts/forge_clients.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::session::session_deletion {

// The facts the interface shows in a delete confirmation.
struct DeletionSafetyCheck {
  bool has_uncommitted_changes = false;
  uint32_t uncommitted_file_count = 0;
  bool is_merged = false;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  bool has_remote_branch = false;
  bool has_open_pr = false;
  std::optional<int64_t> pr_number;
  bool other_devices_attached = false;
  bool is_protected_branch = false;

  bool operator==(const DeletionSafetyCheck&) const = default;
  static constexpr std::string_view kRecordName = "DeletionSafetyCheck";
  static constexpr auto fields() {
    using codec::field;
    using D = DeletionSafetyCheck;
    return codec::field_list(field("has_uncommitted_changes", &D::has_uncommitted_changes),
                           field("uncommitted_file_count", &D::uncommitted_file_count),
                           field("is_merged", &D::is_merged), field("branch_name", &D::branch_name),
                           field("base_branch", &D::base_branch), field("has_remote_branch", &D::has_remote_branch),
                           field("has_open_pr", &D::has_open_pr), field("pr_number", &D::pr_number),
                           field("other_devices_attached", &D::other_devices_attached),
                           field("is_protected_branch", &D::is_protected_branch));
  }
};

// One soft-deleted session as the deleted-session listing reports it.
struct DeletedSessionResponse {
  std::string id;
  std::string project_id;
  std::string agent_config_id;
  std::string agent_type;
  std::optional<std::string> title;
  std::optional<std::string> branch_name;
  std::optional<std::string> pr_url;
  std::optional<int64_t> pr_number;
  std::optional<std::string> pr_state;
  std::string branch_status;  // "local", "remote" or "gone"
  bool has_history = false;
  bool has_recording = false;
  std::string deleted_at;
  std::string created_at;

  bool operator==(const DeletedSessionResponse&) const = default;
  static constexpr std::string_view kRecordName = "DeletedSessionResponse";
  static constexpr auto fields() {
    using codec::field;
    using D = DeletedSessionResponse;
    return codec::field_list(field("id", &D::id), field("project_id", &D::project_id),
                           field("agent_config_id", &D::agent_config_id), field("agent_type", &D::agent_type),
                           field("title", &D::title), field("branch_name", &D::branch_name),
                           field("pr_url", &D::pr_url), field("pr_number", &D::pr_number),
                           field("pr_state", &D::pr_state), field("branch_status", &D::branch_status),
                           field("has_history", &D::has_history), field("has_recording", &D::has_recording),
                           field("deleted_at", &D::deleted_at), field("created_at", &D::created_at));
  }
};

// The record of a live or soft-deleted row (status closed, only the safety columns filled);
// not_found "Session not found: {}" without a row.
SessionInfo deleted_session_info_from_db(const db::Database& database, const std::string& session_id);
// The manager's record, else the row's; none on any failure.
std::optional<SessionInfo> active_or_deleted_session_info(state::AppState& app, const std::string& session_id);

// (count is not zero, count) of the changed files in a directory; (false, 0) when it is not a
// repository, (true, 0) with a warning when its status fails.
std::pair<bool, uint32_t> deletion_uncommitted_summary(const std::filesystem::path& dir);
// No branch: true. A repository that does not open: false.
bool deletion_branch_is_merged(const std::filesystem::path& repo, const std::optional<std::string>& branch,
                               const std::string& base);
// origin's remote-tracking branch as recorded locally (no network). For a soft-delete name the
// name it had before the delete counts too: only the local branch was moved aside.
bool deletion_remote_branch_exists(const std::filesystem::path& repo, const std::optional<std::string>& branch);
// The development or production branch; for a soft-delete name, also when the name it had before
// the delete is one of them.
bool deletion_branch_is_protected(const std::filesystem::path& repo, const std::optional<std::string>& branch);

DeletionSafetyCheck deletion_safety_check_for_state(
    state::AppState& app, const std::string& session_id,
    const accounts::git_provider::ForgeClientResolver& resolve_forge = accounts::git_provider::resolve_forge_client);

// The project's soft-deleted sessions, newest deletion first.
std::vector<DeletedSessionResponse> list_deleted_session_responses(state::AppState& app,
                                                                   const std::string& project_id);

// Removes a soft-deleted session for good: worktree, directory, local branch (and on request the
// remote branch), recordings, guest agents, row and in-memory record. Emits nothing.
void permanently_delete_session_row_for_state(state::AppState& app, const std::string& session_id,
                                              bool delete_remote_branch, bool keep_branch);

}  // namespace vornelith::session::session_deletion
