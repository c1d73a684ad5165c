#pragma once
// The work that start-up sets going and does not wait for: four one-shot tasks (file watching
// for projects with active sessions, initial commits, the split of the projects' stores by
// session and what a kill left in them, the orphan worktree sweep, the sandboxed sessions'
// worktrees recorded for the store's hooks) and the session idle watcher. Each logs its own failures; none ends another or start-up.

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/git_credentials.hpp"
#include "events/events.hpp"
#include "process/process_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::app {

// Starts watching a project's session worktrees for copy-pattern changes.
using EnsureWatching = std::function<void(const std::string& project_id, const std::filesystem::path& repo)>;

namespace startup_tasks {

// Holds the database slot's read lock throughout; calls `ensure_watching` once for each project
// (by id) that has a session neither closed nor deleted. An empty slot or a failed listing ends
// it quietly; a failed count skips that project.
void watch_active_projects(const state::DatabaseSlot& database, const EnsureWatching& ensure_watching);
// Gives each project's repository its first commit when it has none (with the credentials `auth`
// finds for it), one project after the other, taking the database slot's read lock per project.
void ensure_initial_commits(const environment::ProjectGitAuthLookup& auth, const state::DatabaseSlot& database);
// Splits the store of each project (below `store_home`) by session where it is not yet
// (ruzorivuv/object_split.hpp), one after the other, taking the database slot's read lock only
// to list them; a store already split costs a look at its mark.
void split_project_stores(const state::DatabaseSlot& database, const std::filesystem::path& store_home);
// What a kill left in the store at `git_dir`: its object steps finished or undone
// (store_objects::recover), the sessions deleted for good with an outbox entry deleted to the end
// (their refs, payload refs and objects' directory), its dead fetches' directories retired and the sessions they were
// moving checked, its config and packed-refs behind their links again (a lock the program left
// taken over), and last each session whose refs reach objects outside its directory and the
// shared history given them (a store whose sessions' refs came in by git's own fetch, a backup's
// restore, a step of before that skipped a write). Each part logs its own failure.
void recover_store(const std::filesystem::path& git_dir);
// recover_store for each project's store, after the split.
void recover_project_stores(const state::DatabaseSlot& database, const std::filesystem::path& store_home);
// "Cleaning up orphan session directories..." and the sweep when a session manager exists, then
// "Background startup tasks complete" in every case.
void cleanup_orphan_worktrees(const state::SessionServiceSlot& sessions);
// Ends the tree of each sandbox launcher an earlier run of the program left running (its record
// in the data directory, sandbox/launcher_record.hpp) and says so in its session's log.
void end_leftover_launchers(state::AppState& app);

// Settles, before any terminal starts, each session's rebase an earlier run of the program left cut
// short in `<data dir>/rebases/` (GitService::settle_interrupted_rebase) and says what was done in
// the session's log; run during start-up, not on the pool. Nothing is opened where no run was left.
void settle_interrupted_rebases(state::AppState& app);

// Records each sandboxed session's worktree as a sandboxed session's in its store
// (sandboxed_launch::record_sandboxed_worktree), so that the store's hooks run none of the
// repository's there from the start on, also for a session an earlier version made (whose record
// would otherwise wait for its agent's next start or its shell terminal). Each failure is logged.
void record_sandboxed_worktrees(state::AppState& app);

// Starts the tasks on the runtime's blocking pool, in that order, side by side (the last three:
// the leftover launchers, workspace::base_update::note_interrupted_runs and
// record_sandboxed_worktrees). Without a
// runtime (tests) they run here, one after the other, before this returns. File watching goes to
// the state's file-sync manager; without one there is nothing to watch with.
void start_one_shot_tasks(state::AppState& app);

}  // namespace startup_tasks

// What the idle watcher works with, every part held weakly. The session-manager slot: the manager
// owns the process manager whose drop closes the idle channel, so holding it would keep the
// watcher alive for ever. The rest: the watcher's thread is detached and ends after the
// application state is gone, so it must never be the one that destroys the servers or the
// database (at process exit that ran their destructors beside the static ones).
struct IdleWatcherContext {
  std::weak_ptr<events::EventHub> handle;
  std::weak_ptr<state::SessionServiceSlot> session_manager;
  std::weak_ptr<state::DnsServerSlot> dns_server;
  std::weak_ptr<state::ReverseProxySlot> reverse_proxy;
  std::weak_ptr<state::DatabaseSlot> database;
  // Tells a project that its environment changed (and re-installs its tool servers); without it
  // only the event is emitted.
  std::function<void(const std::string& project_id)> env_changed;
};

// Deactivates the local domain of each session whose processes have all ended by themselves, in
// arrival order: routes removed from the DNS server and the reverse proxy, the domain marked
// inactive, "sessions:updated" {session_id, domain_active: false}, then the project of the
// session's environment (else its own) told "project:env_changed". Returns once the channel is
// closed and drained.
void run_session_idle_watcher(process::SessionIdleReceiver idle, const IdleWatcherContext& context);
// The same, also ending once `stop` is requested (after the session in hand is dealt with).
void run_session_idle_watcher(process::SessionIdleReceiver idle, const IdleWatcherContext& context,
                              std::stop_token stop);

// Takes the process manager's idle receiver (once per process manager) and runs the watcher: on a
// background thread of the runtime, which stops and joins it at shutdown, so that it never works
// while the process exits; without a runtime on a detached thread of its own. False when the
// receiver was taken already.
bool start_session_idle_watcher(state::AppState& app);

}  // namespace vornelith::app
