#pragma once
// The confinement of a sandboxed session's agent programs: the session's own agent terminal and
// every one-shot run made on the session's behalf (checkpoint titles, commit-message proposals,
// the base-update resolver), so that settings or hooks the confined agent writes never run
// outside the sandbox.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/subprocess.hpp"
#include "environment/tool_manager_env.hpp"
#include "pty/opencode_sessions.hpp"
#include "session_services/session_record.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/manager.hpp"
#include "settings/shared_settings.hpp"
#include "state/app_state.hpp"

namespace vornelith::session_services::sandboxed_launch {

// The session's registration with the egress proxy under one key; removed when this goes unless
// kept (the agent terminal keeps its own until the terminal is killed).
class ProxyRegistration {
 public:
  ProxyRegistration(std::shared_ptr<state::SandboxProxySlot> slot, std::string key)
      : slot_(std::move(slot)), key_(std::move(key)) {}
  ~ProxyRegistration();
  ProxyRegistration(const ProxyRegistration&) = delete;
  ProxyRegistration& operator=(const ProxyRegistration&) = delete;
  void keep() { slot_.reset(); }

 private:
  std::shared_ptr<state::SandboxProxySlot> slot_;
  std::string key_;
};

// A command wrapped in the sandbox launcher, with the agent's clean environment. `wrapped` holds
// the profile file (it must outlive the launcher's start); `registration`, when the profile names
// hosts, the proxy entry the environment's token belongs to; `sign_in`, for an agent with settings
// of its own, the watch of its sign-in copies (private_agent_settings::watch_sign_in), held as long
// as the run.
struct ConfinedCommand {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::shared_ptr<sandbox::SandboxWrappedCommand> wrapped;
  std::shared_ptr<ProxyRegistration> registration;
  std::shared_ptr<void> sign_in;
};

// Confines `command` as an agent of `agent_type` working in `dir` for the session `session_id`:
// the profile from the settings (the git shim's and the library sources' directories added,
// `session_port` among the loopback ports and, when the command `serves_port` (its development
// server may listen there), among the inbound ports; the checkouts of the projects other than
// `project_id` closed, `readable` among the paths it may read, the session's own agent settings in
// place of the user's), a proxy registration under `key`, the clean environment over `extra_env`
// with the agent's variable naming those settings, the launcher's command line. Throws Error when
// the settings or the wrapping fail (nothing stays registered then). `agent_terminal`: the
// session's agent itself starts in its worktree `dir` (what its older settings directory shared
// with the user's conversation stores is carried over then).
ConfinedCommand confine(const state::AppState& app, std::string_view session_id, const std::string& key,
                        const std::filesystem::path& dir, std::string_view agent_type, const std::string& command,
                        const std::vector<std::string>& args, const std::map<std::string, std::string>& extra_env,
                        std::optional<uint16_t> session_port, std::string_view project_id = {},
                        bool serves_port = true, const std::vector<std::filesystem::path>& readable = {},
                        bool agent_terminal = false);

// Records the worktree of the sandboxed session `session_id` as a sandboxed session's in its store
// (guard_hook::mark_sandboxed_worktree: the store's hooks then run none of the repository's there,
// whoever runs git in it), from the program's record of the session's places, writes its git links
// back and makes its agent's own git directory (environment::agent_entry, watched from then on);
// false for a session the program has no record of. Throws what those throw.
bool record_sandboxed_worktree(const state::AppState& app, std::string_view session_id);

// For the user's own shell terminal of the sandboxed session `session_id`: records its worktree as
// a sandboxed session's (the store's hooks then run none of the repository's there), writes its
// git links back from the program's record and makes its agent's own git directory (the store's
// entry, which this terminal's git reads, is the program's); without the namespaces, where its agent can rewrite
// those links at any time, returns GIT_DIR, GIT_COMMON_DIR and GIT_WORK_TREE naming the session's
// places as recorded, so that the user's git in that terminal follows no `.git` file or
// `commondir` the agent wrote. In both modes it marks the gitlinks of the session's index
// (git_door::mark_session_gitlinks) and sets kMarkGitlinksVariable to the session's worktree entry,
// which has the git shim there keep the user's git in that repository out of the repositories the
// agent nested. Nothing for a session the program
// has no record of; failures are logged.
std::map<std::string, std::string> shell_terminal_git_env(const state::AppState& app, std::string_view session_id);
// The first lines of that terminal: what its git keeps out of, and what git from another shell
// does not.
std::string shell_terminal_notice(const state::AppState& app);

// The rules of the program's own path-based steps for the session whose worktree is `worktree` and
// git entry `git_dir` (landlock::plan_step_rules): its places as its agent's profile names them,
// the paths the settings let an agent read, the user's git configuration files, each file the
// store's configuration includes that exists (alone, read-only), and the step's own
// `also_writable` directories. Throws Error when the settings cannot be read, and invalid_operation
// naming the file and why when the store's configuration includes one that is no regular file or
// lies where a sandboxed agent can write (the session worktrees, the store's entries and their
// objects places, `agent_places`): the program's git would take its settings from an agent.
// `readable`: more of the program's own places the step reads (the session's git configuration copy).
sandbox::landlock::RulePlan step_rules(const settings::SharedSettings& settings, const std::filesystem::path& worktree,
                                       const std::filesystem::path& git_dir, std::optional<uint32_t> abi,
                                       const std::vector<std::filesystem::path>& also_writable = {},
                                       const std::vector<std::filesystem::path>& readable = {},
                                       const std::vector<std::filesystem::path>& agent_places = {});

// Where the images pasted into a session's terminal go, sandboxed or not:
// "<data dir>/paste-images/<session id>", which only that session's profile grants (for reading):
// the shared /tmp would hand them to every agent that has it. Nothing without a data directory or
// for an id that is not a plain name (letters, digits, '-' and '_').
std::optional<std::filesystem::path> session_paste_dir(const state::AppState& app, std::string_view session_id);
inline constexpr const char* kPasteDirName = "paste-images";

// Below a session's private agent settings directory (private_agent_settings::session_dir), beside
// the agents' own: the copy of the user's git configuration its sandboxed runs read
// (write_git_config_copy; GIT_CONFIG_GLOBAL names it), removed with the session.
inline constexpr const char* kGitConfigDirName = "git-config";
// That copy for the session with `session_id`, as its agent's last launch wrote it, or written now
// where there is none (a session whose agent never ran sandboxed): what the git runs of its walled
// steps read as the user's global configuration (GIT_CONFIG_GLOBAL), never the user's own file.
// Nothing for an id that is not a plain name, or when it cannot be written.
std::optional<std::filesystem::path> session_git_config(const std::filesystem::path& data_dir,
                                                        std::string_view session_id);
// Below it, the copy of the store's own configuration (write_store_config_copy), which the
// sandbox's mount namespace shows in the store's git directory.
inline constexpr const char* kStoreConfigDirName = "store";

// The program's own store of a sandboxed session's approvals of its worktree's tool-manager files
// (direnv's, mise's): "<data dir>/tool-trust/<session id>", which only that session's profile
// grants (for reading); nothing as for session_paste_dir.
std::optional<std::filesystem::path> session_trust_dir(const std::optional<std::filesystem::path>& data_dir,
                                                       std::string_view session_id);
inline constexpr const char* kTrustDirName = "tool-trust";

// How the tool managers that run a worktree's code are confined for `session` when it is
// sandboxed (its runs through confine_run, its own trust directory); nothing otherwise.
std::optional<environment::version_manager::VersionManagerResolver::Confined> tool_confinement(
    const state::AppState& app, const std::optional<SessionInfo>& session);

// For a one-shot run of `session`'s agent program in `dir` under `options`: when the session is
// sandboxed, turns the options into the launcher's (argv, a clean environment over the options'
// own variables) under the key "<session id>:<run>", `readable` opened for reading, the session's
// port bridged in only when the run `serves_port` (a startup command's development server), and
// returns what must be held until the run ends; for a session without the sandbox, nothing changes
// and nothing is returned. Throws Error when it cannot be confined: the run must then not happen.
std::shared_ptr<void> confine_run(const state::AppState& app, const SessionInfo& session, std::string_view run,
                                  const std::filesystem::path& dir, ProcessOptions& options,
                                  const std::vector<std::filesystem::path>& readable = {}, bool serves_port = false);

// The processes of `session_id`'s one-shot confined runs (confine_run's) that have started and
// whose holder is still held: what a forced checkout of its worktree stops besides its terminals
// and startup commands.
std::vector<pid_t> one_shot_pids(std::string_view session_id);

// Has the run `options` starts be listed among `session_id`'s one-shot runs (one_shot_pids) until
// the returned holder is dropped. confine_run does it for every run it confines.
std::shared_ptr<void> track_one_shot(std::string_view session_id, ProcessOptions& options);

// `session`'s runs of opencode (its conversation's export, import, removal and existence probe):
// the executable its agent configuration names (an executable file), else the one found on the
// search path, confined for a sandboxed session, each in the run's own working directory. `app`
// must outlive it.
pty::opencode::Runner opencode_runner(const state::AppState& app, const SessionInfo& session);
// The confinement alone: empty for a session without the sandbox.
pty::opencode::Confiner opencode_confiner(const state::AppState& app, const SessionInfo& session);

// The settings directory of `session`'s agent of its own (private_agent_settings), which holds its
// conversations: nothing for a session without the sandbox or an agent without one.
std::optional<std::filesystem::path> agent_own_dir(const state::AppState& app, const SessionInfo& session);

}  // namespace vornelith::session_services::sandboxed_launch
