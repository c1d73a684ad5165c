#pragma once
// Restoring a session to a checkpoint without losing what was there: the live state of the agent
// terminal is captured into the worktree's session-state directory (so the session store's WIP
// snapshot keeps it), the agent is stopped, the worktree is switched by the session store (onto a
// new line at the target; a WIP snapshot comes back as uncommitted changes; a target not on the
// current base tip may leave the session on a line that needs a base update), the target's
// payload is laid back, the current checkpoint recorded and, for an ordinary restore, the
// session's refs pushed.

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"
#include "state/app_state.hpp"
#include "workspace/session_capture.hpp"

namespace vornelith::workspace {

inline constexpr std::string_view kRestorePushLabel = "ruzorivuv_restore_checkpoint";

struct RestoreCheckpointContext {
  std::string checkpoint_id;  // as the caller gave it
  std::string seed_branch;
  std::filesystem::path store_home;
  std::filesystem::path bare_repo_path;
  std::filesystem::path worktree_path;
  std::string short_sid;
  git_oid target_oid{};
};

struct RestoreCheckpointResult {
  std::string status;  // "restored" or "base-update-required"
  std::optional<std::string> checkpoint_id;

  bool operator==(const RestoreCheckpointResult&) const = default;
  static constexpr std::string_view kRecordName = "RestoreCheckpointResult";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("status", &RestoreCheckpointResult::status),
                           field("checkpointId", &RestoreCheckpointResult::checkpoint_id));
  }
};

RestoreCheckpointContext prepare_restore_context_for_target(std::string checkpoint_id, const state::AppState& app,
                                                            const std::string& session_id, const git_oid& target);

// Lays the commit's payload back into the running session; every failure is a warning only.
void restore_session_scrollback_from_checkpoint(const state::AppState& app, const std::string& session_id,
                                                const std::filesystem::path& bare_repo, const git_oid& commit,
                                                const RuntimePorts& ports = {});

RestoreCheckpointResult restore_session_checkpoint_for_state(RestoreCheckpointContext context,
                                                             const state::AppState& app,
                                                             const std::string& session_id,
                                                             const RuntimePorts& ports = {});

// The same core between "session:restore_started" and "session:restore_complete" or
// "session:restore_failed".
RestoreCheckpointResult run_restore_session_checkpoint_with_events(RestoreCheckpointContext context,
                                                                   const state::AppState& app,
                                                                   const std::string& session_id,
                                                                   const RuntimePorts& ports = {});

// The restore service of the tool and the interface command: the id parsed as a commit id (1 to
// 40 hex digits in either case; a shorter run stands for the id continued with zeros), the
// context prepared, then the restore between its events. A bad id is the invalid-operation
// "Ruzorivuv checkpoint id must be a commit OID; got {id}: {git error}", before any event.
RestoreCheckpointResult restore_session_checkpoint_with_events(const state::AppState& app,
                                                               const std::string& session_id,
                                                               const std::string& checkpoint_id,
                                                               const RuntimePorts& ports = {});

// Records the session's current checkpoint (NULL when absent) in its transactional state; the
// other columns keep what they held. Never fails.
void persist_current_checkpoint_mirror(const state::AppState& app, const std::string& session_id,
                                       const std::optional<std::string>& checkpoint_id);

}  // namespace vornelith::workspace
