#pragma once
// Session rows (`sessions_v2`), their transactional state (`session_transactional_state_v2`) and
// guest agents (`guest_agents`), read and written piecemeal. Inserting, closing and removing a
// session row is the session manager's own business.
//
// Every write is one statement under the write lock; an absent optional argument stores NULL. A
// missing row is no failure: updates change nothing, reads give an absent result or an empty
// list. Failures of the SQL layer throw the database Error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "db/database.hpp"

namespace vornelith::db {

// A session's moving pointers. A session without a state row reads as "clean" with every state
// field absent; the fork fields come from the session row itself.
struct SessionTransactionalStateRow {
  std::string session_id;
  std::optional<std::string> publish_anchor_oid;
  std::optional<std::string> last_seen_remote_oid;
  std::string rewrite_state;
  std::optional<std::string> current_checkpoint_id;
  std::optional<std::string> last_published_checkpoint_id;
  std::optional<std::string> last_publish_commit_message;
  std::optional<std::string> upstream_base_tip_oid;
  std::optional<int64_t> agent_turn_seq;
  std::optional<int64_t> command_seq;
  std::optional<std::string> forked_from_session_id;
  std::optional<std::string> forked_from_checkpoint_id;
  std::optional<std::string> fork_kind;
  std::optional<std::string> pre_base_merge_checkpoint_id;
  std::optional<std::string> pre_base_merge_oid;
  std::optional<std::string> pre_base_merge_manifests_json;

  static SessionTransactionalStateRow from_row(const Row& row);

  static constexpr std::string_view kRecordName = "SessionTransactionalStateRow";
  static constexpr auto fields() {
    using T = SessionTransactionalStateRow;
    using codec::field;
    return codec::field_list(
        field("session_id", &T::session_id), field("publish_anchor_oid", &T::publish_anchor_oid),
        field("last_seen_remote_oid", &T::last_seen_remote_oid), field("rewrite_state", &T::rewrite_state),
        field("current_checkpoint_id", &T::current_checkpoint_id),
        field("last_published_checkpoint_id", &T::last_published_checkpoint_id),
        field("last_publish_commit_message", &T::last_publish_commit_message),
        field("upstream_base_tip_oid", &T::upstream_base_tip_oid), field("agent_turn_seq", &T::agent_turn_seq),
        field("command_seq", &T::command_seq), field("forked_from_session_id", &T::forked_from_session_id),
        field("forked_from_checkpoint_id", &T::forked_from_checkpoint_id), field("fork_kind", &T::fork_kind),
        field("pre_base_merge_checkpoint_id", &T::pre_base_merge_checkpoint_id),
        field("pre_base_merge_oid", &T::pre_base_merge_oid),
        field("pre_base_merge_manifests_json", &T::pre_base_merge_manifests_json));
  }
};

// A checkpoint as the interface receives it; filled from the session store by the checkpoint
// services, never read from these tables here.
struct SessionCheckpointRow {
  std::string id;
  std::string session_id;
  std::optional<std::string> parent_checkpoint_id;
  std::string kind;
  std::optional<std::string> reason;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::string status;
  std::string head_oid;
  std::optional<std::string> publish_anchor_oid;
  std::optional<std::string> base_ref;
  std::optional<std::string> base_oid;
  std::optional<std::string> remote_branch_oid;
  std::optional<int64_t> dvr_time_ms;
  std::optional<int64_t> recording_byte_offset;
  std::optional<int64_t> recording_event_offset;
  std::optional<int64_t> agent_turn_seq;
  std::optional<int64_t> command_seq;
  std::string manifest_path;
  std::optional<std::string> staged_patch_path;
  std::optional<std::string> worktree_patch_path;
  std::optional<std::string> untracked_archive_path;
  std::optional<std::string> convex_node_id;
  std::optional<std::string> merged_from_checkpoint_id;
  std::optional<std::string> created_by_user_id;
  std::optional<std::string> created_by_display_name;
  std::string hydration_status;
  std::optional<std::string> convex_artifact_manifest_id;
  std::string created_at;

  static constexpr std::string_view kRecordName = "SessionCheckpointRow";
  static constexpr auto fields() {
    using T = SessionCheckpointRow;
    using codec::field;
    return codec::field_list(
        field("id", &T::id), field("session_id", &T::session_id),
        field("parent_checkpoint_id", &T::parent_checkpoint_id), field("kind", &T::kind), field("reason", &T::reason),
        field("title", &T::title), field("description", &T::description), field("status", &T::status),
        field("head_oid", &T::head_oid), field("publish_anchor_oid", &T::publish_anchor_oid),
        field("base_ref", &T::base_ref), field("base_oid", &T::base_oid),
        field("remote_branch_oid", &T::remote_branch_oid), field("dvr_time_ms", &T::dvr_time_ms),
        field("recording_byte_offset", &T::recording_byte_offset),
        field("recording_event_offset", &T::recording_event_offset), field("agent_turn_seq", &T::agent_turn_seq),
        field("command_seq", &T::command_seq), field("manifest_path", &T::manifest_path),
        field("staged_patch_path", &T::staged_patch_path), field("worktree_patch_path", &T::worktree_patch_path),
        field("untracked_archive_path", &T::untracked_archive_path), field("convex_node_id", &T::convex_node_id),
        field("merged_from_checkpoint_id", &T::merged_from_checkpoint_id),
        field("created_by_user_id", &T::created_by_user_id),
        field("created_by_display_name", &T::created_by_display_name), field("hydration_status", &T::hydration_status),
        field("convex_artifact_manifest_id", &T::convex_artifact_manifest_id), field("created_at", &T::created_at));
  }
};

// One soft-deleted session of a project.
struct DeletedSessionRow {
  std::string id;
  std::string agent_config_id;
  std::optional<std::string> agent_type;
  std::optional<std::string> environment_id;
  std::string project_id;
  std::string status;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  std::optional<std::string> pr_url;
  std::optional<int64_t> pr_number;
  std::optional<std::string> pr_state;
  std::optional<std::string> deleted_at;
  std::string created_at;

  static DeletedSessionRow from_row(const Row& row);
};

// A secondary agent running inside a session.
struct GuestAgentRow {
  std::string id;
  std::string parent_session_id;
  std::string agent_config_id;
  std::string agent_type;
  // The parent session id + "::guest:" + a tag of 6 characters from [a-z0-9]; the tag is not
  // the row's id.
  std::string pty_key;
  // The agent's own conversation id; empty where it has none.
  std::string cli_session_id;
  std::string created_at;

  static GuestAgentRow from_row(const Row& row);

  static constexpr std::string_view kRecordName = "GuestAgentRow";
  static constexpr auto fields() {
    using T = GuestAgentRow;
    using codec::field;
    return codec::field_list(field("id", &T::id), field("parent_session_id", &T::parent_session_id),
                           field("agent_config_id", &T::agent_config_id), field("agent_type", &T::agent_type),
                           field("pty_key", &T::pty_key), field("cli_session_id", &T::cli_session_id),
                           field("created_at", &T::created_at));
  }
};

// A session whose pull request has not been looked up lately.
struct SessionPrLookup {
  std::string id;
  std::string branch_name;
  bool operator==(const SessionPrLookup&) const = default;
};

// ----- reads -----

// Absent when no session has the id.
std::optional<SessionTransactionalStateRow> get_session_transactional_state(const Database& db,
                                                                            std::string_view session_id);
// Ordered by created_at.
std::vector<GuestAgentRow> get_guest_agents_for_session(const Database& db, std::string_view parent_session_id);
std::optional<GuestAgentRow> get_guest_agent(const Database& db, std::string_view id);
// Active: a status other than exactly "closed", and not soft-deleted.
int64_t count_active_sessions_for_project(const Database& db, std::string_view project_id);
// Ordered by created_at.
std::vector<std::string> list_active_session_ids_for_project(const Database& db, std::string_view project_id);
// Whether the session runs its agent in the sandbox; nothing when no such session exists.
std::optional<bool> session_sandboxed(const Database& db, std::string_view session_id);
// Soft-deleted sessions whatever their status, most recently deleted first.
std::vector<DeletedSessionRow> list_deleted_sessions_for_project(const Database& db, std::string_view project_id);
// Live sessions with a branch and no known pull request, not checked since `cutoff` (compared
// as text).
std::vector<SessionPrLookup> list_sessions_needing_pr_lookup(const Database& db, std::string_view project_id,
                                                             std::string_view cutoff);
// The newest checkpoint id of a session in the older `session_checkpoints` table.
std::optional<std::string> latest_legacy_checkpoint_id(const Database& db, std::string_view session_id);

// ----- updates of the session row (each also sets updated_at) -----

void update_session_issue(const Database& db, std::string_view session_id, const std::optional<std::string>& issue_id,
                          const std::optional<std::string>& issue_url, const std::optional<std::string>& issue_title,
                          const std::optional<std::string>& issue_tracker_type);
void update_session_branch_name(const Database& db, std::string_view session_id, std::string_view branch_name);
void update_session_title(const Database& db, std::string_view session_id, std::string_view title);
void update_session_model(const Database& db, std::string_view session_id, std::string_view model);
void update_session_base_branch(const Database& db, std::string_view session_id,
                                const std::optional<std::string>& base_branch);
void update_session_pr(const Database& db, std::string_view session_id, const std::optional<std::string>& pr_url,
                       std::optional<int64_t> pr_number, const std::optional<std::string>& pr_state);
void set_session_fork_metadata(const Database& db, std::string_view session_id,
                               const std::optional<std::string>& source_session_id,
                               const std::optional<std::string>& source_checkpoint_id,
                               const std::optional<std::string>& fork_kind);
void set_session_terminal_scrollback(const Database& db, std::string_view session_id,
                                     const std::optional<Blob>& scrollback);
// The row's stored scrollback; nothing for no row or NULL.
std::optional<Blob> get_session_terminal_scrollback(const Database& db, std::string_view session_id);
// All the given rows in one statement; leaves updated_at alone.
void set_session_pr_lookup_checked_at(const Database& db, std::string_view checked_at,
                                      const std::vector<std::string>& session_ids);

// ----- transactional state -----
// Upserts keyed by the session id (whose session row must exist). Each writes only its own
// columns and updated_at, so none overwrites another's; a new row starts "clean".

void set_session_transactional_state(const Database& db, std::string_view session_id,
                                     const std::optional<std::string>& publish_anchor_oid,
                                     const std::optional<std::string>& last_seen_remote_oid,
                                     std::string_view rewrite_state,
                                     const std::optional<std::string>& current_checkpoint_id);
void set_session_upstream_base_tip_oid(const Database& db, std::string_view session_id,
                                       const std::optional<std::string>& oid);
void set_session_last_published_checkpoint_id(const Database& db, std::string_view session_id,
                                              const std::optional<std::string>& checkpoint_id);
void set_session_continuity_sequences(const Database& db, std::string_view session_id,
                                      std::optional<int64_t> agent_turn_seq, std::optional<int64_t> command_seq);

// ----- guest agents -----

// created_at is now; the parent is not checked.
void insert_guest_agent(const Database& db, std::string_view id, std::string_view parent_session_id,
                        std::string_view agent_config_id, std::string_view agent_type, std::string_view pty_key,
                        std::string_view cli_session_id);
// No row is no failure.
void delete_guest_agent(const Database& db, std::string_view id);

}  // namespace vornelith::db
