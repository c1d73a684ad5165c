#pragma once
// What the session environments share below the session manager: the per-worktree logs
// directory of startup commands, and the payloads of the environment events.

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"
#include "session_services/session_events.hpp"
#include "process/process_manager.hpp"

namespace vornelith::session {

inline constexpr std::string_view kSessionLogsCleared = "session:logs_cleared";
inline constexpr std::string_view kSharedCommandsChanged = "environments:shared_commands_changed";
inline constexpr std::string_view kEnvironmentCreated = "environments:created";
inline constexpr std::string_view kEnvironmentUpdated = "environments:updated";
inline constexpr std::string_view kEnvironmentDeleted = "environments:deleted";

struct SharedCommandsChangedPayload {
  std::string project_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("projectId", &SharedCommandsChangedPayload::project_id));
  }
};

struct EnvironmentDeletedPayload {
  std::string id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &EnvironmentDeletedPayload::id));
  }
};

// <worktree>/.vorn/logs, opened (and made when missing) without following a link, after the
// repository's exclude file has been given ".vorn/logs/". Throws the internal Error "Failed to
// create logs directory: <os text>".
process::LogsDir prepare_logs_dir(const std::filesystem::path& worktree);

}  // namespace vornelith::session
