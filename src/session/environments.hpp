#pragma once
// Session environments: a session's startup commands run in its worktree behind its local domain
// (start, stop, whether active), its log and the retry of its init commands, the environment
// rows, the domains of existing sessions, and who runs each shared startup command. These sit
// above the session manager, which the domain layer cannot reach.
//
// Every operation throws the shared Error; the texts are named per operation.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "db/environments.hpp"
#include "process/process_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::session::environments {

// Capacity of a start's channel of log lines: readers wait when the event side falls behind.
inline constexpr size_t kLogChannelCapacity = 100;

struct SharedCommandStatus {
  std::string command_name;
  bool running = false;
  std::optional<std::string> running_in_session_id;
  std::optional<std::string> running_in_session_title;

  bool operator==(const SharedCommandStatus&) const = default;
  static constexpr auto fields() {
    using codec::field;
    using S = SharedCommandStatus;
    return codec::field_list(field("command_name", &S::command_name), field("running", &S::running),
                           field("running_in_session_id", &S::running_in_session_id),
                           field("running_in_session_title", &S::running_in_session_title));
  }
};

// Starts the selected startup commands (all when `command_names` is none) in the session's
// worktree with PORT and SESSION_URL, behind the session's routes for a web-app project; their
// output streams as "session:log" until the last of them ends. Marks the domain active and emits
// "sessions:updated", "environments:shared_commands_changed" and, for a web app,
// "project:env_changed". The session URL, or "" when the project is no web app. Throws, before any
// change: "Session manager not initialized", "Session not found", "Database not initialized", the
// environment's or project's not-found Error, the project file's or worktree's Error, "Session has
// no domain configured"; later: "Failed to create logs directory: ..." and the flag's database Error.
// A command that cannot start is an "exit" line, not a failure.
std::string start_session_domain(state::AppState& app, const std::string& session_id,
                                 const std::optional<std::vector<std::string>>& command_names);
// Stops the session's processes (its shared startup commands stay while another session of the
// project has an active domain), removes its routes, clears the flag, and emits the events. No
// session manager or an unknown session: nothing, successfully. Throws the flag's database Error.
void stop_session_domain_impl(state::AppState& app, const std::string& session_id);
// Throws "Session manager not initialized".
bool is_session_domain_active(state::AppState& app, const std::string& session_id);

std::vector<process::LogLine> get_session_logs(state::AppState& app, const std::string& session_id);
void clear_session_logs(state::AppState& app, const std::string& session_id);
// Drops the session's "exit" lines and runs its init commands again in the background. Throws, with
// the log untouched, what start_session_domain throws up to its worktree.
void retry_init_commands(state::AppState& app, const std::string& session_id);

// One per shared startup command of the project's file, in file order. Throws "Database not
// initialized", the project's not-found Error or the project file's Error.
std::vector<SharedCommandStatus> get_shared_commands_status(state::AppState& app, const std::string& project_id);

// Domains and ports for the project's sessions that have none; one "sessions:updated" each once
// all are stored. Throws "Session manager not initialized" and the manager's Errors (no events).
void allocate_project_domains(state::AppState& app, const std::string& project_id);

// The environment rows; each change emits its event once it succeeded. Throw "Database not
// initialized", "Environment not found: <id>" and the database Error.
db::Environment get_environment(state::AppState& app, const std::string& id);
std::vector<db::Environment> list_environments(state::AppState& app, const std::optional<std::string>& project_id);
db::Environment create_environment(state::AppState& app, const db::CreateEnvironment& input);
db::Environment update_environment(state::AppState& app, const std::string& id, const db::UpdateEnvironment& input);
void delete_environment(state::AppState& app, const std::string& id);

}  // namespace vornelith::session::environments
