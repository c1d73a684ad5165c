#pragma once
// The two commands that merge a checkpoint of one of a session's own lines into its current line:
// the preparation merges the source into the worktree's files, the user settles what conflicts,
// and the merge checkpoint commits the worktree with the session's runtime data as its payload.

#include <optional>
#include <string>

#include "commands/command_table.hpp"
#include "db/session_entities.hpp"
#include "ruzorivuv/merge_checkpoint.hpp"
#include "workspace/merge_prep.hpp"
#include "workspace/session_capture.hpp"

namespace vornelith::commands::sessions {

void register_session_merge_commands(CommandTable& table);

// Validates the source against the session's lines, merges it into the worktree and answers the
// clean and conflicting paths. The caller publishes "session:workspace_changed".
workspace::PrepareSessionMergeResponse prepare_session_merge_for_state(state::AppState& app,
                                                                       const std::string& session_id,
                                                                       const std::string& source_checkpoint_id);

struct MergeCheckpointRequest {
  std::string session_id;
  std::string source_checkpoint_id;
  std::optional<std::string> expected_target_checkpoint_id;  // none: the worktree's HEAD now
  std::string title;
  std::optional<std::string> description;
  ruzorivuv::merge::DotVornPolicy dot_vorn_policy = ruzorivuv::merge::DotVornPolicy::Ours;
};

// Captures the runtime data, commits the merge checkpoint (every capture undone when that fails)
// and pushes the session's refs; the caller publishes "session:checkpoint_created". Terminals and
// push as in the manual checkpoint's ports. `history_left_out`, when given, is set to what of the
// agent's conversation the checkpoint does not hold, and why ("": all of it), as the manual
// checkpoint's is.
db::SessionCheckpointRow create_session_merge_checkpoint_for_state(state::AppState& app,
                                                                   const MergeCheckpointRequest& request,
                                                                   const workspace::RuntimePorts& ports,
                                                                   std::string* history_left_out = nullptr);

}  // namespace vornelith::commands::sessions
