#pragma once
// The session events: each event name and the payload record sent under it. A payload is one JSON
// object whose keys appear in the declared order and are never left out (an empty optional is
// written as null). Each record uses one key style, snake_case or camelCase, as the interface reads
// it. Records are plain values built where the event is emitted; emission itself is
// events::emit_event, which never fails towards its caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "events/events.hpp"
#include "pty/agent_state.hpp"

namespace vornelith::session_services {

// ----- event names -------------------------------------------------------------------------------
// One name may carry several records (a listener on "sessions:updated" reads whichever keys are
// present beside `session_id`).

inline constexpr std::string_view kSessionsCreated = "sessions:created";            // SessionResponse
inline constexpr std::string_view kSessionsRestored = "sessions:restored";          // SessionResponse
inline constexpr std::string_view kSessionsDeleted = "sessions:deleted";            // SessionDeleted[WithReason]Payload
inline constexpr std::string_view kSessionsUpdated = "sessions:updated";            // the Session*UpdatedPayload family
inline constexpr std::string_view kSessionPrUpdated = "session:pr_updated";         // SessionPrChangedPayload
inline constexpr std::string_view kSessionRestoreStarted = "session:restore_started";    // SessionLifecyclePayload
inline constexpr std::string_view kSessionRestoreComplete = "session:restore_complete";  // SessionLifecyclePayload
inline constexpr std::string_view kSessionRestoreFailed = "session:restore_failed";      // SessionRestoreFailedPayload
inline constexpr std::string_view kSessionCheckpointRestored = "session:checkpoint_restored";
// SessionPublishedPayload, or SessionMergeCheckpointCreatedPayload for a merge checkpoint.
inline constexpr std::string_view kSessionCheckpointCreated = "session:checkpoint_created";
inline constexpr std::string_view kSessionPublished = "session:published";
inline constexpr std::string_view kSessionBehindBase = "session:behind_base";
inline constexpr std::string_view kSessionBehindBaseStatus = "session:behind_base_status";
inline constexpr std::string_view kSessionMetadataUpdated = "session:metadata_updated";
inline constexpr std::string_view kSessionRemoteBranchDeleted = "session:remote_branch_deleted";
inline constexpr std::string_view kSessionRemoteBranchRenamed = "session:remote_branch_renamed";
inline constexpr std::string_view kSessionCheckpointsDropped = "session:checkpoints_dropped";
inline constexpr std::string_view kSessionWorkspaceChanged = "session:workspace_changed";
inline constexpr std::string_view kSessionLog = "session:log";
inline constexpr std::string_view kSessionStateChanged = "session:state_changed";
inline constexpr std::string_view kSessionBranchChanged = "session:branch_changed";
inline constexpr std::string_view kSessionsWmLayoutUpdated = "sessions:wm_layout_updated";  // WMLayoutStateRow

// ----- snake_case keys ----------------------------------------------------------------------------

struct SessionDeletedPayload {
  std::string session_id;
  std::optional<std::string> project_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionDeletedPayload::session_id),
                           field("project_id", &SessionDeletedPayload::project_id));
  }
};

struct SessionDeletedWithReasonPayload {
  std::string session_id;
  std::string reason;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionDeletedWithReasonPayload::session_id),
                           field("reason", &SessionDeletedWithReasonPayload::reason));
  }
};

struct SessionLifecyclePayload {
  std::string session_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionLifecyclePayload::session_id));
  }
};

struct SessionRestoreFailedPayload {
  std::string session_id;
  std::string error;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionRestoreFailedPayload::session_id),
                           field("error", &SessionRestoreFailedPayload::error));
  }
};

struct SessionPrChangedPayload {
  std::string session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> pr_url;
  std::optional<int64_t> pr_number;
  std::optional<std::string> pr_state;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionPrChangedPayload::session_id),
                           field("project_id", &SessionPrChangedPayload::project_id),
                           field("pr_url", &SessionPrChangedPayload::pr_url),
                           field("pr_number", &SessionPrChangedPayload::pr_number),
                           field("pr_state", &SessionPrChangedPayload::pr_state));
  }
};

struct SessionPrUpdatedPayload {
  std::string session_id;
  std::optional<std::string> pr_url;
  std::optional<int64_t> pr_number;
  std::optional<std::string> pr_state;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionPrUpdatedPayload::session_id),
                           field("pr_url", &SessionPrUpdatedPayload::pr_url),
                           field("pr_number", &SessionPrUpdatedPayload::pr_number),
                           field("pr_state", &SessionPrUpdatedPayload::pr_state));
  }
};

struct SessionStatusUpdatedPayload {
  std::string session_id;
  std::string status;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionStatusUpdatedPayload::session_id),
                           field("status", &SessionStatusUpdatedPayload::status));
  }
};

struct SessionModelUpdatedPayload {
  std::string session_id;
  std::string model;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionModelUpdatedPayload::session_id),
                           field("model", &SessionModelUpdatedPayload::model));
  }
};

struct SessionTitleUpdatedPayload {
  std::string session_id;
  std::string title;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionTitleUpdatedPayload::session_id),
                           field("title", &SessionTitleUpdatedPayload::title));
  }
};

struct SessionBranchUpdatedPayload {
  std::string session_id;
  std::string branch_name;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionBranchUpdatedPayload::session_id),
                           field("branch_name", &SessionBranchUpdatedPayload::branch_name));
  }
};

struct SessionIssueUpdatedPayload {
  std::string session_id;
  std::string issue_id;
  std::string issue_url;
  std::string issue_title;
  std::string issue_tracker_type;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionIssueUpdatedPayload::session_id),
                           field("issue_id", &SessionIssueUpdatedPayload::issue_id),
                           field("issue_url", &SessionIssueUpdatedPayload::issue_url),
                           field("issue_title", &SessionIssueUpdatedPayload::issue_title),
                           field("issue_tracker_type", &SessionIssueUpdatedPayload::issue_tracker_type));
  }
};

struct SessionQuarantinedPayload {
  std::string session_id;
  bool quarantined = false;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionQuarantinedPayload::session_id),
                           field("quarantined", &SessionQuarantinedPayload::quarantined));
  }
};

struct SessionDomainActivePayload {
  std::string session_id;
  bool domain_active = false;
  std::optional<std::string> subdomain;
  std::optional<std::string> domain_url;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionDomainActivePayload::session_id),
                           field("domain_active", &SessionDomainActivePayload::domain_active),
                           field("subdomain", &SessionDomainActivePayload::subdomain),
                           field("domain_url", &SessionDomainActivePayload::domain_url));
  }
};

struct SessionDomainAssignedPayload {
  std::string session_id;
  std::string subdomain;
  std::string domain_url;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &SessionDomainAssignedPayload::session_id),
                           field("subdomain", &SessionDomainAssignedPayload::subdomain),
                           field("domain_url", &SessionDomainAssignedPayload::domain_url));
  }
};

// A stopped domain: `domain_active` is always written as false, so the record has no field for it.
struct SessionDomainInactivePayload {
  std::string session_id;
};

// ----- camelCase keys ----------------------------------------------------------------------------

struct SessionPublishedPayload {
  std::string session_id;
  std::string checkpoint_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SessionPublishedPayload::session_id),
                           field("checkpointId", &SessionPublishedPayload::checkpoint_id));
  }
};

struct SessionBehindBasePayload {
  std::string session_id;
  uint32_t behind_base = 0;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SessionBehindBasePayload::session_id),
                           field("behindBase", &SessionBehindBasePayload::behind_base));
  }
};

struct SessionBehindBaseStatusPayload {
  std::string session_id;
  bool behind = false;
  std::optional<std::string> new_base_oid;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SessionBehindBaseStatusPayload::session_id),
                           field("behind", &SessionBehindBaseStatusPayload::behind),
                           field("newBaseOid", &SessionBehindBaseStatusPayload::new_base_oid));
  }
};

struct SessionMetadataUpdatedPayload {
  std::string session_id;
  std::optional<std::string> base_branch;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SessionMetadataUpdatedPayload::session_id),
                           field("baseBranch", &SessionMetadataUpdatedPayload::base_branch));
  }
};

struct SessionBranchChangedPayload {
  std::string session_id;
  std::optional<std::string> branch_name;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SessionBranchChangedPayload::session_id),
                           field("branchName", &SessionBranchChangedPayload::branch_name));
  }
};

struct SessionWorkspaceChangedPayload {
  std::string session_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SessionWorkspaceChangedPayload::session_id));
  }
};

struct SessionCheckpointRestoredPayload {
  std::string session_id;
  std::optional<std::string> checkpoint_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SessionCheckpointRestoredPayload::session_id),
                           field("checkpointId", &SessionCheckpointRestoredPayload::checkpoint_id));
  }
};

struct SessionCheckpointsDroppedPayload {
  std::string session_id;
  std::string root_checkpoint_id;
  std::vector<std::string> dropped_checkpoint_ids;
  std::string origin;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SessionCheckpointsDroppedPayload::session_id),
                           field("rootCheckpointId", &SessionCheckpointsDroppedPayload::root_checkpoint_id),
                           field("droppedCheckpointIds", &SessionCheckpointsDroppedPayload::dropped_checkpoint_ids),
                           field("origin", &SessionCheckpointsDroppedPayload::origin));
  }
};

struct SessionRemoteBranchDeletedPayload {
  std::string session_id;
  std::string branch_name;
  std::optional<std::string> cleared_published_checkpoint_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SessionRemoteBranchDeletedPayload::session_id),
                           field("branchName", &SessionRemoteBranchDeletedPayload::branch_name),
                           field("clearedPublishedCheckpointId", &SessionRemoteBranchDeletedPayload::cleared_published_checkpoint_id));
  }
};

struct SessionRemoteBranchRenamedPayload {
  std::string session_id;
  std::string old_branch_name;
  std::string new_branch_name;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SessionRemoteBranchRenamedPayload::session_id),
                           field("oldBranchName", &SessionRemoteBranchRenamedPayload::old_branch_name),
                           field("newBranchName", &SessionRemoteBranchRenamedPayload::new_branch_name));
  }
};

struct SessionMergeCheckpointCreatedPayload {
  std::string session_id;
  std::string checkpoint_id;
  std::string kind;
  std::optional<std::string> merged_from_checkpoint_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SessionMergeCheckpointCreatedPayload::session_id),
                           field("checkpointId", &SessionMergeCheckpointCreatedPayload::checkpoint_id),
                           field("kind", &SessionMergeCheckpointCreatedPayload::kind),
                           field("mergedFromCheckpointId", &SessionMergeCheckpointCreatedPayload::merged_from_checkpoint_id));
  }
};

// The answer of dropping a checkpoint with its descendants; returned to the caller, never emitted.
struct DropCheckpointResult {
  std::vector<std::string> dropped_checkpoint_ids;
  std::optional<std::string> new_current_checkpoint_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("droppedCheckpointIds", &DropCheckpointResult::dropped_checkpoint_ids),
                           field("newCurrentCheckpointId", &DropCheckpointResult::new_current_checkpoint_id));
  }
};

// `log` is a process log line record, or (for a guest of a shared session) the host's entry as a
// JSON value passed through unchanged.
template <class Log = codec::Json>
struct SessionLogPayload {
  std::string session_id;
  Log log;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SessionLogPayload::session_id), field("log", &SessionLogPayload::log));
  }
};

// `state` is the agent state, written as its word; a guest of a shared session passes the host's
// text through as a std::string.
template <class State = pty::AgentState>
struct SessionStateChangedPayload {
  std::string session_id;
  State state;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SessionStateChangedPayload::session_id),
                           field("state", &SessionStateChangedPayload::state));
  }
};

// ----- branch rename -----------------------------------------------------------------------------

// What a session branch rename did.
struct BranchRenameResult {
  bool local_renamed = false;
  bool remote_attempted = false;
  bool remote_push_ok = false;
  bool remote_delete_ok = false;
  bool subdomain_updated = false;
  std::optional<std::string> new_subdomain;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("local_renamed", &BranchRenameResult::local_renamed),
                           field("remote_attempted", &BranchRenameResult::remote_attempted),
                           field("remote_push_ok", &BranchRenameResult::remote_push_ok),
                           field("remote_delete_ok", &BranchRenameResult::remote_delete_ok),
                           field("subdomain_updated", &BranchRenameResult::subdomain_updated),
                           field("new_subdomain", &BranchRenameResult::new_subdomain));
  }
};

// Emits "sessions:updated" {session_id, branch_name} and, when the rename moved the session's
// subdomain, `subdomain` and `domain_url` (both null when the subdomain was dropped).
void emit_session_branch_renamed(events::EventHub& hub, std::string_view session_id, std::string_view new_branch_name,
                                 const BranchRenameResult& result);

}  // namespace vornelith::session_services

namespace vornelith::codec {

template <>
struct Codec<session_services::SessionDomainInactivePayload> {
  static Json encode(const session_services::SessionDomainInactivePayload& v);
  static std::string expected() { return "struct SessionDomainInactivePayload"; }
};

}  // namespace vornelith::codec
