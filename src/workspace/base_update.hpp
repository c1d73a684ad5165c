#pragma once
// A session's base update as the interface drives it: one in-memory run per session (its phase,
// per-checkpoint states and activity log, published as "session:base_update_state"), the
// registry of runs in AppState, the orchestrator job that replays the checkpoints through the
// store's engine, the resume of a blocked run, and the session's store paths. A run's mutex is
// held only for short sections, never together with the registry's lock and never across git
// work; the orchestrator runs as a job of the runtime's blocking pool (joined at shutdown), or on
// the caller's thread when there is no runtime.

#include <git2.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "workspace/merge_records.hpp"
#include "ruzorivuv/base_update.hpp"
#include "state/app_state.hpp"

namespace vornelith::workspace::base_update {

namespace engine = ruzorivuv::base_update;
namespace stdfs = std::filesystem;

inline constexpr const char* kStateEvent = "session:base_update_state";

enum class CheckpointUpdateState : uint8_t { Untouched, Pending, Processing, Done, Blocked };
std::string_view to_string(CheckpointUpdateState s);

struct ActivityEntry {
  uint64_t elapsed_ms = 0;
  std::string kind;
  std::string summary;
  std::optional<std::string> checkpoint_id;
  codec::Json to_json() const;
};

// The phase the interface renders; `kind` picks which fields are written.
struct BaseUpdatePhase {
  enum class Kind { Idle, PreStart, Running, Blocked, Completed, Cancelled };
  Kind kind = Kind::Idle;
  std::string old_base_oid;
  std::string new_base_oid;
  uint64_t total_checkpoints = 0;  // pre-start
  std::map<std::string, CheckpointUpdateState> per_checkpoint;
  uint64_t completed = 0;
  uint64_t total = 0;
  uint64_t started_at_ms = 0;
  uint64_t duration_ms = 0;
  std::optional<std::string> agent_active_for;
  std::string blocked_checkpoint_id;
  std::vector<workspace::FileMergeDto> owned_files;
  std::string reason;

  static BaseUpdatePhase cancelled(std::string reason);
  codec::Json to_json() const;
};

struct BaseUpdateStateDto {
  std::string session_id;
  BaseUpdatePhase phase;
  std::vector<ActivityEntry> activity;
  codec::Json to_json() const;
};

struct FileSides {
  std::optional<std::string> base;    // the checkpoint's first parent
  std::optional<std::string> ours;    // the checkpoint
  std::optional<std::string> theirs;  // the rewritten tip
  bool operator==(const FileSides&) const = default;
};

// What a run keeps about the checkpoint it is blocked on.
struct BlockedContext {
  engine::MergeOutcome outcome;
  std::vector<workspace::FileMergeDto> file_dtos;
  std::map<std::string, FileSides> sides;
  std::map<std::string, std::string> resolved_overrides;  // from the merge tool or the resolver agent
  git_oid checkpoint{};
};

// A background task a run may own (the resolver agent); cancel aborts it.
struct TaskHandle {
  std::function<void()> abort;
};

struct BaseUpdateRun {
  std::vector<ActivityEntry> activity;
  stdfs::path repo_path;
  stdfs::path worktree_path;
  std::string short_sid;
  std::deque<git_oid> remaining;
  std::vector<git_oid> commits;
  std::string device_id;
  std::optional<engine::ReplayPlan> plan;
  std::optional<BlockedContext> blocked;
  std::optional<std::string> agent_active_for;
  BaseUpdatePhase phase;
  std::map<std::string, CheckpointUpdateState> per_checkpoint;
  uint64_t started_at_ms = 0;
  std::optional<TaskHandle> resolver_task;
  std::optional<git_oid> rewritten_tip;
  bool cancel_requested = false;
  bool task_running = false;
  std::function<uint64_t()> clock;  // wall-clock milliseconds since the epoch

  static BaseUpdateRun fresh(stdfs::path repo_path, stdfs::path worktree_path, std::string short_sid,
                             std::function<uint64_t()> clock = {});
  void push_activity(std::string_view kind, std::string summary, std::optional<std::string> checkpoint_id);
  BaseUpdateStateDto snapshot_state(const std::string& session_id) const;
  uint64_t completed_count() const;
};

// A run behind its own lock; the registry holds these.
struct SharedRun {
  std::mutex mutex;
  BaseUpdateRun run;
};
using RunHandle = std::shared_ptr<SharedRun>;

// Wall-clock milliseconds since the epoch; 0 before it.
uint64_t now_ms();
// The registry's clock when a test set one, else now_ms().
uint64_t now_ms(const state::AppState& app);
std::string short_oid(const git_oid& id);
std::string short_oid_str(std::string_view id);
// The registry key: a short session id as it is, else derived from the session's UUID.
std::string registry_key(const std::string& session_id);

RunHandle get_run_for_read(const state::AppState& app, const std::string& short_sid);
// The run of the key, made fresh when there is none (registry locks only).
RunHandle get_or_create_run(const state::AppState& app, const std::string& short_sid, const stdfs::path& repo_path,
                            const stdfs::path& worktree_path);

void set_running_phase(BaseUpdateRun& run, const engine::ReplayPlan& plan);
engine::ProgressSnapshot build_progress_snapshot(const engine::ReplayPlan& plan, const git_oid& rewritten_tip,
                                                 const BaseUpdateRun& run);
// Emits the run's state; the caller holds the run's lock.
void publish_state(const state::AppState& app, const BaseUpdateRun& run, const std::string& session_id);

// The session's project id through the session manager; none without a manager or session.
std::optional<std::string> session_project_id(const state::AppState& app, const std::string& session_id);
// The project's clone URL; none without a database, project or URL.
std::optional<std::string> project_clone_url(const state::AppState& app, const std::string& project_id);
// This installation's device id ("" when there is none); the registry's when a test set one.
std::string local_device_id(const state::AppState& app);

// The short id, the bare store, the store worktree and the base branch of a session.
struct SessionPaths {
  std::string short_sid;
  stdfs::path repo_path;
  stdfs::path worktree_path;
  std::string base_branch;
};
SessionPaths resolve_session_paths(state::AppState& app, const std::string& session_id);

// The three versions of each conflicted path; internal errors naming the failed step.
std::map<std::string, FileSides> read_blocked_sides(const stdfs::path& repo_path, const git_oid& source,
                                                    const git_oid& rewritten_tip,
                                                    const std::vector<std::string>& conflicted_paths);
std::optional<std::string> read_blob_bytes(git_repository* repo, const git_tree* tree, const std::string& path);
std::vector<workspace::FileMergeDto> build_file_dtos(const engine::ConflictedReplay& conflicted,
                                                  const std::map<std::string, FileSides>& sides);

// Starts the orchestrator for a run whose task_running the caller has set.
void spawn_orchestrator_task(state::AppState app, RunHandle run, std::string session_id);
// Deletes the claim ref on the project's remote; swallows every failure.
void push_claim_delete_best_effort(state::AppState& app, const std::string& session_id, const stdfs::path& repo_path,
                                   const std::string& short_sid);

struct ResumePayload {
  std::string session_id;
  std::vector<workspace::FileResolutionChoice> resolutions;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &ResumePayload::session_id),
                           field("resolutions", &ResumePayload::resolutions));
  }
};
std::vector<engine::Resolution> build_resolution_bytes(const BlockedContext& blocked,
                                                       const std::vector<workspace::FileResolutionChoice>& resolutions);
void resume_session_base_update(state::AppState& app, const ResumePayload& payload);

// Tests: called by the orchestrator after a replay step finished and before it takes the run's
// lock again (empty: nothing).
void set_after_replay_hook(std::function<void()> hook);

// At start: each session whose base update an earlier run of the program left unfinished (its
// progress record kept, by this device) has that said in its log and its run shown cancelled as
// interrupted; a new start replays it again and stops where it stopped. The record is kept.
void note_interrupted_runs(state::AppState& app);

}  // namespace vornelith::workspace::base_update
