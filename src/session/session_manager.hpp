#pragma once
// The registry of open sessions and the owner of the shared handles every session operation
// needs. Every later session command goes through it: a session is shown only while its row
// exists, and a session with a live row is never dropped from it except by close or delete.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/agent_pool.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "session_services/session_record.hpp"
#include "environment/git_credentials.hpp"
#include "environment/tool_manager_env.hpp"
#include "environment/worktree_manager.hpp"
#include "events/events.hpp"
#include "process/process_manager.hpp"
#include "ruzorivuv/fork.hpp"
#include "session/background_tasks.hpp"
#include "common/subprocess.hpp"
#include "state/app_state.hpp"

namespace vornelith::session {

// The record is the domain's: the layers below read the manager's sessions as they are.
using session_services::SessionInfo;
using session_services::SessionStatus;
using session_services::status_from_text;
using session_services::status_text;

// The arguments of a record built by create_session_inner.
struct NewSession {
  std::string session_id;
  std::string agent_config_id;
  std::string environment_id;
  std::string project_id;
  std::string project_name;
  std::optional<std::string> model;
  std::optional<std::string> branch_name;
  std::optional<std::string> branch_strategy_name;
  std::optional<std::string> base_branch;
  bool web_app = false;
  bool sandboxed = false;
};

// A soft-deleted session's row as its restore reads it.
struct DeletedRow {
  std::string id;
  std::optional<std::string> cli_session_id;
  std::string agent_config_id;
  std::string agent_type;
  std::optional<std::string> environment_id;
  std::string project_id;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> branch_strategy_name;
  std::optional<std::string> subdomain;
  std::optional<int32_t> assigned_port;
  bool domain_active = false;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  std::optional<std::string> pr_url;
  std::optional<int64_t> pr_number;
  std::optional<std::string> pr_state;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_url;
  std::optional<std::string> issue_title;
  std::optional<std::string> issue_tracker_type;
  bool sandboxed = false;
  std::string created_at;
};

// The row of a soft-deleted session; none for a live or missing one.
std::optional<DeletedRow> read_deleted_row(const db::Database& db, const std::string& session_id);

struct ForgeToken {
  std::string token;
  bool is_bitbucket_oauth = false;
  // The account's host and the project's clone URL: the token is offered to nothing else.
  std::string host;
  std::optional<std::string> clone_url;
};

// Deletes refs/heads/<branch> on origin of the repository at `repo_path` only while origin still
// holds `anchor` there (checked inside the push, so commits another device pushed since survive).
// Never fails: a repository that does not open, a missing tracking branch or a refused push are
// logged and leave the branch.
void delete_remote_branch_at_anchor(const std::string& repo_path, const std::string& session_id,
                                    const std::string& branch, const std::string& anchor,
                                    const std::optional<ForgeToken>& token);

// The fields of a session that decide which pull request it may be linked to.
struct SessionPrLink {
  std::string id;
  std::string project_id;
  std::optional<std::string> branch_name;
  SessionStatus status = SessionStatus::Ready;
  std::optional<int64_t> pr_number;
};

// What a plain or pull-request creation asks for.
struct CreateSessionRequest {
  std::string agent_config_id;
  std::string environment_id;
  std::optional<std::string> model;
  std::optional<std::string> branch_strategy;
  bool sandboxed = false;
};

// What a launch on an existing branch asks for.
struct BranchSessionLaunch {
  std::string session_id;
  std::string agent_config_id;
  std::string environment_id;
  std::string project_id;
  std::string branch_name;
  std::optional<std::string> branch_strategy;
  bool sandboxed = false;
};

struct PullRequestLaunch {
  std::string project_id;
  std::string head_branch;
  std::string base_branch;  // empty: none
  std::string url;
  std::string state;
  int64_t number = 0;
};

class SessionManager {
 public:
  using Resolver = environment::version_manager::VersionManagerResolver;

  SessionManager(std::shared_ptr<agents::AgentPool> agents, std::shared_ptr<state::DatabaseSlot> database,
                 std::shared_ptr<Resolver> resolver, std::shared_ptr<process::ProcessManager> processes,
                 std::filesystem::path base_dir);

  // The event hub events go to; none until start-up has stored it.
  void set_app_handle(std::shared_ptr<events::EventHub> hub);
  std::shared_ptr<events::EventHub> get_app_handle() const;

  // The provider-account lookup of the projects' git credentials (the state's slot); none until
  // start-up sets it, and then pushes of the clean-up wait for the store sync.
  void set_git_auth_lookup(std::shared_ptr<environment::ProjectGitAuthLookup> lookup);
  // The project's git credentials through that lookup; none without one. Throws its Error.
  std::optional<environment::GitRemoteAuth> resolve_project_git_auth(const std::string& project_id) const;

  // One creation lock per project, made on first use and never removed.
  std::shared_ptr<std::mutex> get_project_lock(const std::string& project_id);

  std::optional<ForgeToken> forge_token_for_project(const std::string& project_id) const;

  std::optional<SessionInfo> get_session(const std::string& session_id) const;
  // Oldest first (created_at compared as text; a stable sort).
  std::vector<SessionInfo> list_sessions() const;
  // The project's sessions as the pull-request association reads them, in no order: those with a
  // link, and those whose branch `wanted` accepts (the branch left out of the others).
  std::vector<SessionPrLink> pr_link_snapshot(const std::string& project_id,
                                              const std::function<bool(std::string_view branch)>& wanted) const;
  // Fills the registry from the live rows. Throws the database Error, leaving the registry as it was.
  void load_sessions_from_db();
  // True when the pull request was merged or closed and the branch is gone.
  bool is_session_closed(const std::string& session_id) const;

  // Registry writes for the other session operations (restore, the store picker, close): an
  // insert replaces a record of the same id.
  void insert_session(const SessionInfo& info);
  std::optional<SessionInfo> remove_session(const std::string& session_id);

  // ----- creation -----
  // A plain session on a fresh branch of the project's strategy.
  SessionInfo create_session(const CreateSessionRequest& request);
  // A session on a pull request's head branch; reuses a local-only pull-request session of the
  // same agent configuration.
  SessionInfo create_session_for_pr(const CreateSessionRequest& request, const PullRequestLaunch& pr);
  // A session on a branch the user names, under the project's creation lock: the development and
  // production branches refused, the newest live session of the project on the branch reused,
  // else a new session. A base ref that cannot be resolved leaves the session without one.
  SessionInfo create_session_for_branch(const BranchSessionLaunch& launch);
  // Builds and stores the record; the caller holds the project's creation lock. The row is
  // written before the registry entry, so a failed insert leaves nothing behind.
  SessionInfo create_session_inner(const NewSession& request);
  // Inserts the row; nothing without a database.
  void persist_session(const SessionInfo& info) const;

  // The clock the creation steps are timed with (tests set their own).
  using StepClock = std::function<std::chrono::steady_clock::time_point()>;
  void set_step_clock(StepClock clock) { step_clock_ = std::move(clock); }

  // ----- metadata -----
  // Registry first: a failed statement keeps the in-memory change.
  void update_session_issue(const std::string& session_id, const std::string& issue_id, const std::string& issue_url,
                            const std::string& issue_title, const std::string& issue_tracker_type);
  void update_session_branch(const std::string& session_id, const std::string& branch_name);
  void update_session_title(const std::string& session_id, const std::string& title);
  // The not-found Error "Session not found: {}" for an id the registry does not hold.
  void update_session_model(const std::string& session_id, const std::string& model);
  void update_session_base_branch(const std::string& session_id, const std::optional<std::string>& base_branch);
  void set_session_domain_active(const std::string& session_id, bool active);
  // The in-memory record only (the caller writes the row); an unknown id changes nothing.
  void set_session_subdomain(const std::string& session_id, const std::string& subdomain);
  // Row first: a failed statement leaves the registry unchanged. `reason` is for the caller's
  // reading only.
  void update_session_pr_and_record_if_changed(const std::string& session_id, std::optional<int64_t> pr_number,
                                               const std::optional<std::string>& pr_url,
                                               const std::optional<std::string>& pr_state, std::string_view reason);
  struct DomainInfo {
    std::string subdomain;
    int32_t port = 0;
    bool active = false;
    bool operator==(const DomainInfo&) const = default;
  };
  std::optional<DomainInfo> get_session_domain_info(const std::string& session_id) const;
  // Gives every registered session of the project that has no subdomain yet, and whose
  // environment row belongs to the project, "<branch's last component, else the id's first 8
  // characters>.<project slug>" (lower case) and the lowest free session port, row then registry.
  // The (session id, subdomain) pairs in the order handled. Throws "Database not initialized",
  // the project's not-found Error, or the first failure of a port choice or store, which ends the
  // run with the sessions handled before it kept.
  std::vector<std::pair<std::string, std::string>> allocate_project_domains(const std::string& project_id);

  // Drops the registry entry, then marks the row closed (an id without a row changes nothing).
  // Throws the database Error; the entry is gone all the same.
  void close_session(const std::string& session_id);

  // ----- deletion -----
  // Stamps deleted_at and drops the registry entry; the record as it was, or none when the
  // registry did not hold it. An id without a row: the not-found Error, registry untouched.
  std::optional<SessionInfo> delete_session(const std::string& session_id);
  // After a soft delete: tears down the store worktree, writes (and pushes in the background) this
  // device's deleted marker, and when asked deletes the branch on origin, only while origin still
  // holds the commit this session published there. Emits the timing; never fails.
  void cleanup_deleted_session(const std::string& session_id, const SessionInfo& session, bool delete_remote_branch,
                               bool for_permanent_delete);
  // The same clean-up on the manager's background tasks, which its destruction joins; returns at once.
  void spawn_deleted_session_cleanup(const std::string& session_id, const SessionInfo& session,
                                     bool delete_remote_branch);
  // Returns once no clean-up spawned for the session runs any more: a permanent deletion forgets
  // the session's objects, which its worktree names until the clean-up has removed it.
  void wait_for_deleted_session_cleanup(const std::string& session_id);
  void cleanup_ruzorivuv_worktree(const std::string& session_id, const std::string& project_id);
  // The teardown part of the above: the session's store worktree and the store's registration of
  // it removed (a failure logged); the store's bare repository, none when the project has none.
  std::optional<std::filesystem::path> tear_down_store_worktree(const std::string& session_id,
                                                                const std::string& project_id);
  void write_and_push_ruzorivuv_tombstone(const std::filesystem::path& bare_repo, const std::string& project_id,
                                          const std::string& session_id, const std::string& short_sid);
  void delete_remote_feature_branch(const std::string& session_id, const std::string& project_id,
                                    const std::string& branch);
  // Removes a session's project worktree (an older workspaces/ directory first), and with a branch
  // renames it into the soft-delete namespace (or deletes it), optionally deleting it on origin
  // under the same rule as the clean-up. The new branch name when it was renamed.
  std::optional<std::string> cleanup_session_worktree(const std::string& session_id, const std::string& project_id,
                                                      const std::optional<std::string>& branch,
                                                      bool delete_remote_branch, bool delete_branch);
  // Start-up sweep: removes the project and store worktrees of sessions that have no live row
  // (neither closed nor soft-deleted). Sweeps nothing when the rows cannot be read. Never fails.
  void cleanup_orphan_worktrees();

  // ----- published branches -----
  // Adopts branches renamed on origin and clears the publish pointers of branches deleted there.
  void prune_deleted_remote_branch_state_for_project(const std::string& project_id);
  // The prune, then every session of the project refreshed, oldest first; the first failing
  // refresh ends the run with its error.
  std::vector<db::SessionTransactionalStateRow> refresh_project_transactional_states(const std::string& project_id);

  // Moves a local branch to "vornelith/deleted/<n>/<branch>" (the lowest free n); the new name,
  // or none when it could not be made.
  static std::optional<std::string> rename_branch_for_soft_delete(const environment::WorktreeManager& repo,
                                                                  const std::string& branch);

  // ----- branch provisioning -----
  std::unordered_set<std::string> reserved_branch_names_for_auto_generation(const std::string& project_id) const;
  std::unordered_set<std::string> local_session_branch_names_for_project(const std::string& project_id) const;
  std::unordered_set<std::string> ruzorivuv_branch_names_for_project(const std::string& project_id) const;
  // "origin/<base>" when the repository has an origin remote.
  static std::string prefer_remote_ref(const std::filesystem::path& repo, const std::string& base_ref);
  static bool branch_exists_in_repo(const std::filesystem::path& repo, const std::string& branch);
  std::string prepare_branch_refs_for_session(const std::string& project_id, const std::filesystem::path& repo,
                                              const std::string& branch, const std::string& base_ref,
                                              std::string_view purpose);
  void refresh_base_refs_for_provision(const std::string& project_id, const std::filesystem::path& repo,
                                       const std::string& ref, std::string_view purpose);
  // The review worktree of a pull request's head branch in the store. Throws Error.
  std::filesystem::path materialize_pr_review_worktree(const std::string& project_id,
                                                       const std::filesystem::path& repo,
                                                       const std::string& session_id,
                                                       const std::string& head_branch, bool run_setup,
                                                       const std::optional<std::string>& pr_base = std::nullopt);
  // A pull-request session whose record is not in the project's store bare repository (a review
  // row of this device) gets its review worktree materialized again, without the setup commands;
  // its path, or none when nothing was needed. Throws Error.
  std::optional<std::filesystem::path> refresh_pr_review_worktree_if_needed(const std::string& session_id);
  // True when a pull-request session has no record in the store's bare repository.
  static bool is_local_pr_review_row(const std::filesystem::path& bare_repo, const SessionInfo& session);
  // The project's store bare repository, when its clone URL names one.
  std::optional<std::filesystem::path> store_bare_repo_for_project(const std::string& project_id) const;

  // ----- post-create tasks -----
  // Start the project's init commands / the skills install in the worktree in the background.
  void spawn_init_commands(const std::string& session_id, const std::filesystem::path& repo,
                           const std::filesystem::path& worktree);
  void spawn_skills_install(const std::string& session_id, const std::filesystem::path& worktree);

  struct PostCreateLimits {
    std::chrono::milliseconds init{std::chrono::seconds(300)};
    std::chrono::milliseconds skills{std::chrono::seconds(120)};
  };
  void set_post_create_limits(PostCreateLimits limits) { post_create_limits_ = limits; }
  // How a sandboxed session's init commands and skills install are confined (start-up sets it to
  // the sandbox's launcher): turns the options into the launcher's and returns what must be held
  // until the run ends; throws when it cannot. Without one, a sandboxed session's runs are refused.
  using RunConfiner = std::function<std::shared_ptr<void>(const SessionInfo& session, std::string_view run,
                                                          const std::filesystem::path& dir, ProcessOptions& options)>;
  void set_run_confiner(RunConfiner confiner) { run_confiner_ = std::move(confiner); }
  // How the tool managers that run the worktree's code are confined for a sandboxed `session`
  // (through the run confiner, with the session's own trust directory); nothing for none.
  std::optional<Resolver::Confined> tool_confinement(const std::optional<SessionInfo>& session,
                                                     std::string_view run) const;
  // Waits for the background work started so far (tests; shutdown).
  void wait_for_background_tasks() { tasks_->wait_idle(); }

  // ----- new-worktree tasks -----
  // Approves the worktree's tool-manager marker files that the project's development branch holds
  // alike. Not the session's own base: any branch can be a base, so it vouches for nothing. For a
  // sandboxed session only recorded, for its confined runs: the user's own stores stay as they are.
  void trust_worktree(const std::string& session_id, const std::filesystem::path& worktree,
                      const std::filesystem::path& repo);
  // Stored files, trust, init commands and skills, in this order; never fails.
  void run_post_create_tasks(const std::string& session_id, const std::string& project_id,
                             const std::filesystem::path& repo, const std::filesystem::path& worktree);
  // Writes the project's stored copy-pattern files that the worktree does not have yet.
  void seed_worktree_from_db(const std::string& project_id, const std::filesystem::path& worktree);
  // Starts re-encoding the session's recording payloads unless a run for it is in flight; true
  // when it started one.
  bool maybe_spawn_recording_payload_migration(const std::filesystem::path& home,
                                               const std::optional<std::string>& clone_url,
                                               const std::string& short_sid);
  using RecordingMigration =
      std::function<size_t(const std::filesystem::path&, const std::filesystem::path&, const std::string&)>;
  // The migration run by the task; the session store's own when empty.
  void set_recording_migration(RecordingMigration migration) { recording_migration_ = std::move(migration); }

  // ----- transactional state -----
  // Initial pointers of a new session (anchor only when origin's tip of the branch is the live
  // HEAD) and its base tip. Throws Error.
  void initialize_session_transactional_state(const std::string& session_id);
  // Recomputes the derived pointers, runs the behind-base probe and returns the stored row.
  db::SessionTransactionalStateRow refresh_session_transactional_state(const std::string& session_id);
  // Emits "session:behind_base_status"; `db` is the database the refresh holds. Throws Error.
  void detect_behind_base_only(const SessionInfo& session, const db::Database& db);

  // ----- fork from a recording time (fork.cpp) -----
  // A new session starting at the checkpoint of the source that was current at the recording
  // time (Unix milliseconds): row, registry entry, fork origin, the store's new line with the
  // fork commit's payload, and the source's scrollback at that commit. The caller emits
  // "sessions:created" and runs the post-create tasks.
  SessionInfo fork_session_from_recording_time(const std::string& source_session_id, int64_t recording_abs_time_ms);
  // What writes the fork into the store (tests give their own); the store's own when empty.
  using ForkStoreWriter = std::function<void(const std::filesystem::path&, const ruzorivuv::fork::ForkInputs&)>;
  void set_fork_store_writer(ForkStoreWriter writer) { fork_store_writer_ = std::move(writer); }

  // ----- paths -----
  std::filesystem::path project_path_for(const std::string& project_id) const;
  std::filesystem::path project_path_for_session(const std::string& session_id) const;
  // An older per-session directory when one exists, else the project path.
  std::filesystem::path live_repo_path_for(const std::filesystem::path& project_path, const std::string& project_id,
                                           const std::string& session_id) const;

  // ----- shared handles -----
  const std::filesystem::path& base_dir() const { return base_dir_; }
  const std::shared_ptr<agents::AgentPool>& agents() const { return agents_; }
  const std::shared_ptr<state::DatabaseSlot>& database_slot() const { return database_; }
  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }
  const std::shared_ptr<process::ProcessManager>& processes() const { return processes_; }

  // Appends a line to the session's process log and emits it as "session:log".
  void emit_session_log(const std::string& session_id, const std::string& command_name, const std::string& line);

 private:
  // Whether a pull request leaves the files that make a worktree run code on set-up (.envrc,
  // mise files, skills-lock.json) as its merge base with `base` (else the development branch) has them.
  static bool review_setup_files_unchanged(const std::filesystem::path& repo, const std::string& head_branch,
                                           const std::optional<std::string>& base);
  // One process-log line and "session:log" saying the review worktree's set-up was skipped.
  void log_review_setup_skipped(const std::string& session_id);

  std::shared_ptr<agents::AgentPool> agents_;
  std::shared_ptr<state::DatabaseSlot> database_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<process::ProcessManager> processes_;
  std::filesystem::path base_dir_;

  mutable std::shared_mutex sessions_mutex_;
  std::unordered_map<std::string, SessionInfo> sessions_;

  mutable std::shared_mutex app_mutex_;
  std::shared_ptr<events::EventHub> app_;
  std::shared_ptr<environment::ProjectGitAuthLookup> git_auth_;

  PostCreateLimits post_create_limits_;
  RunConfiner run_confiner_;
  StepClock step_clock_;
  RecordingMigration recording_migration_;
  ForkStoreWriter fork_store_writer_;

  std::mutex project_locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> project_locks_;

  // The sessions whose spawned clean-up runs, each with how many.
  std::mutex cleanups_mutex_;
  std::condition_variable cleanups_done_;
  std::unordered_map<std::string, int> cleanups_;

  // Declared last: destroyed first, joining the tasks that still use the members above.
  std::unique_ptr<BackgroundTasks> tasks_ = std::make_unique<BackgroundTasks>();
};

namespace cleanup_orphan_worktrees {
// Appends every bare repository (a directory with a file "HEAD" and a directory "worktrees")
// below `dir`, in the order the file system lists them; never descends into one, never follows a
// link, and ignores what cannot be listed.
void collect(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);
// Whether the bare repository `bare` holds refs of the session `short_sid` (one that cannot be
// read may: it does).
bool names_session(const std::filesystem::path& bare, const std::string& short_sid);
// The first repository nested in the store worktree at `worktree` (environment::nested_repository,
// under the session's walls when it is sandboxed): its path in the tree; throws when the worktree
// cannot be opened.
std::optional<std::string> nested_repository(const std::filesystem::path& worktree);
}  // namespace cleanup_orphan_worktrees

// Post-create set-up of a worktree just made for a session; never fails.
void run_post_create_tasks_for_new_worktree(state::AppState& state, SessionManager& manager, const SessionInfo& session,
                                            const std::optional<std::filesystem::path>& worktree);

}  // namespace vornelith::session
