#include "workspace/base_update.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <set>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "environment/git_credentials.hpp"
#include "session_services/session_services.hpp"
#include "environment/git_cli.hpp"
#include "events/events.hpp"
#include "ruzorivuv/claims.hpp"
#include "ruzorivuv/device.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/store_git.hpp"
#include "semantic_merge/file_merge.hpp"
#include "session/probes.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"

namespace vornelith::workspace::base_update {

namespace {

auto logger() { return log::get("vornelith::base_update"); }

using environment::CommitPtr;
using environment::ObjectPtr;
using environment::RepoPtr;
using environment::TreeEntryPtr;
using environment::TreePtr;
using Kind = BaseUpdatePhase::Kind;

std::string hex(const git_oid& id) { return environment::oid_to_hex(id); }

std::function<void()>& after_replay_hook() {
  static std::function<void()> hook;
  return hook;
}

codec::Json per_checkpoint_json(const std::map<std::string, CheckpointUpdateState>& states) {
  codec::Json out = codec::Json::object();
  for (const auto& [id, s] : states) out[id] = std::string(to_string(s));
  return out;
}

codec::Json optional_text(const std::optional<std::string>& s) { return s ? codec::Json(*s) : codec::Json(nullptr); }

// The text of a version for the merge view: null when absent or binary, else lossy UTF-8.
std::optional<std::string> view_text(const std::optional<std::string>& bytes) {
  if (!bytes || semantic_merge::is_binary(*bytes)) return std::nullopt;
  return utf8::to_valid(*bytes);
}

std::optional<std::string_view> sv(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Cancelling, under the run's lock.
void cancel_locked(const state::AppState& app, BaseUpdateRun& run, const std::string& session_id) {
  run.phase = BaseUpdatePhase::cancelled("Cancelled by user");
  run.blocked.reset();
  run.agent_active_for.reset();
  run.push_activity("done", "Update cancelled.", std::nullopt);
  try {
    engine::delete_progress_at(run.repo_path, run.short_sid);
  } catch (const std::exception&) {
  }
  publish_state(app, run, session_id);
}

void save_progress_quietly(const stdfs::path& repo, const engine::ProgressSnapshot& snapshot) {
  try {
    engine::save_progress(repo, snapshot);
  } catch (const std::exception& e) {
    logger()->debug("base update: progress save failed: {}", e.what());
  }
}

std::string plural(size_t n) { return n == 1 ? "" : "s"; }

void push_rewritten_line(state::AppState& app, const std::string& session_id, const stdfs::path& repo,
                         const engine::ReplayPlan& plan, const git_oid& tip) {
  auto project_id = session_project_id(app, session_id);
  if (!project_id) return;
  std::optional<environment::GitRemoteAuth> auth;
  try {
    auth = session_services::git_provider::resolve_project_git_auth(app, *project_id);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv base-update: rewritten line push auth lookup failed: {}", e.what());
    return;
  }
  if (!auth) {
    logger()->warn("ruzorivuv base-update: rewritten line push skipped; no Git provider token available");
    return;
  }
  auto publish_auth =
      ruzorivuv::publish::PublishAuth::for_project(std::move(auth), project_clone_url(app, *project_id).value_or(""));
  try {
    size_t refs = ruzorivuv::publish::push_base_update_line_rewrite(repo, plan.line_refname, plan.original_line_tip,
                                                                   tip, publish_auth);
    logger()->debug("ruzorivuv base-update: pushed {} rewritten line ref(s)", refs);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv base-update: rewritten line push failed; peers will keep the stale line until retry: {}",
                   environment::redact_urls_in_text(e.what()));
  }
}

// The loop over the run's queue; returns when the run is blocked, completed or cancelled.
void orchestrator_loop(state::AppState& app, const RunHandle& handle, const std::string& session_id) {
  engine::ReplayPlan plan;
  {
    std::lock_guard lock(handle->mutex);
    auto& run = handle->run;
    if (!run.plan) throw Error::internal("orchestrator started with no plan");
    plan = *run.plan;
    const bool first = run.started_at_ms == 0;
    if (first) run.started_at_ms = run.clock ? run.clock() : now_ms();
    if (!run.remaining.empty()) run.per_checkpoint[hex(run.remaining.front())] = CheckpointUpdateState::Processing;
    set_running_phase(run, plan);
    const size_t n = run.remaining.size();
    run.push_activity("processing",
                      first ? fmt::format("Starting base update on {} commit{}.", n, plural(n))
                            : fmt::format("Resuming with {} commit{} remaining.", n, plural(n)),
                      std::nullopt);
    publish_state(app, run, session_id);
  }
  // A line of many clean commits replays in milliseconds each: the state is shown and the
  // progress record (what a restart tells of an interrupted run, and the picker lists) written at
  // most this often between the run's turns; a block, a cancel and the end are always shown, and a
  // block's record always written (its resume starts from it).
  constexpr auto kShowEvery = std::chrono::milliseconds(100);
  constexpr auto kSaveEvery = std::chrono::milliseconds(250);
  using clock = std::chrono::steady_clock;
  clock::time_point shown{}, saved{};
  auto due = [](clock::time_point& last, clock::duration every) {
    const auto now = clock::now();
    if (now - last < every) return false;
    last = now;
    return true;
  };
  for (;;) {
    git_oid source{}, tip{};
    stdfs::path repo_path, worktree_path;
    std::vector<git_oid> rest;
    uint64_t started = 0, total = 0, duration = 0;
    std::string device;
    bool finishing = false;
    {
      std::lock_guard lock(handle->mutex);
      auto& run = handle->run;
      if (run.cancel_requested) {
        cancel_locked(app, run, session_id);
        return;
      }
      if (!run.plan) throw Error::internal("orchestrator lost plan mid-walk");
      plan = *run.plan;
      if (!run.rewritten_tip) throw Error::internal("orchestrator lost rewritten_tip mid-walk");
      tip = *run.rewritten_tip;
      repo_path = run.repo_path;
      if (run.remaining.empty()) {
        finishing = true;
        worktree_path = run.worktree_path;
        uint64_t now = run.clock ? run.clock() : now_ms();
        duration = now > run.started_at_ms ? now - run.started_at_ms : 0;
      } else {
        source = run.remaining.front();
        run.per_checkpoint[hex(source)] = CheckpointUpdateState::Processing;
        set_running_phase(run, plan);
        if (due(shown, kShowEvery)) publish_state(app, run, session_id);
        rest.assign(run.remaining.begin() + 1, run.remaining.end());
        started = run.started_at_ms;
        total = run.commits.size();
        device = run.device_id;
      }
    }

    if (finishing) {
      try {
        engine::finalize_base_update(repo_path, worktree_path, plan, tip);
      } catch (const engine::Error& e) {
        throw e.to_app_error();
      }
      {
        std::shared_lock lock(app.database_slot->mutex);
        if (app.database_slot->database) {
          try {
            db::set_session_upstream_base_tip_oid(*app.database_slot->database, session_id, hex(plan.new_base));
          } catch (const std::exception&) {
          }
        }
      }
      push_rewritten_line(app, session_id, repo_path, plan, tip);
      std::lock_guard lock(handle->mutex);
      auto& run = handle->run;
      run.agent_active_for.reset();
      BaseUpdatePhase done;
      done.kind = Kind::Completed;
      done.old_base_oid = hex(plan.old_base);
      done.new_base_oid = hex(plan.new_base);
      done.total = run.commits.size();
      done.duration_ms = duration;
      run.phase = std::move(done);
      run.push_activity("done", "Base update complete.", std::nullopt);
      publish_state(app, run, session_id);
      return;
    }

    engine::ReplayStep step;
    try {
      step = engine::replay_one_commit(repo_path, plan, tip, source, started, rest, total, device);
    } catch (const engine::Error& e) {
      throw e.to_app_error();
    } catch (const std::exception& e) {
      throw Error::internal(fmt::format("base update replay task panicked: {}", e.what()));
    }
    if (after_replay_hook()) after_replay_hook()();

    if (auto* clean = std::get_if<engine::CleanReplay>(&step)) {
      std::lock_guard lock(handle->mutex);
      auto& run = handle->run;
      if (run.cancel_requested) {
        cancel_locked(app, run, session_id);
        return;
      }
      run.rewritten_tip = clean->new_tip;
      run.remaining.pop_front();
      run.per_checkpoint[hex(source)] = CheckpointUpdateState::Done;
      run.push_activity("auto", fmt::format("Replayed {} cleanly", short_oid(source)), hex(source));
      if (due(saved, kSaveEvery)) save_progress_quietly(run.repo_path, build_progress_snapshot(plan, clean->new_tip, run));
      set_running_phase(run, plan);
      if (due(shown, kShowEvery)) publish_state(app, run, session_id);
      continue;
    }

    auto& conflicted = std::get<engine::ConflictedReplay>(step);
    std::map<std::string, FileSides> sides;
    try {
      sides = read_blocked_sides(repo_path, source, tip, conflicted.outcome.conflict_paths);
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error::internal(fmt::format("base update: read_blocked_sides panicked: {}", e.what()));
    }
    auto dtos = build_file_dtos(conflicted, sides);
    std::lock_guard lock(handle->mutex);
    auto& run = handle->run;
    if (run.cancel_requested) {
      cancel_locked(app, run, session_id);
      return;
    }
    run.per_checkpoint[hex(source)] = CheckpointUpdateState::Blocked;
    BlockedContext blocked;
    blocked.outcome = conflicted.outcome;
    blocked.file_dtos = dtos;
    blocked.sides = std::move(sides);
    blocked.checkpoint = source;
    run.blocked = std::move(blocked);
    run.agent_active_for.reset();
    save_progress_quietly(run.repo_path, conflicted.progress);
    BaseUpdatePhase phase;
    phase.kind = Kind::Blocked;
    phase.old_base_oid = hex(plan.old_base);
    phase.new_base_oid = hex(plan.new_base);
    phase.per_checkpoint = run.per_checkpoint;
    phase.completed = run.completed_count();
    phase.total = run.commits.size();
    phase.started_at_ms = run.started_at_ms;
    phase.blocked_checkpoint_id = hex(source);
    phase.owned_files = std::move(dtos);
    run.phase = std::move(phase);
    const size_t n = conflicted.outcome.conflict_paths.size();
    run.push_activity("blocked", fmt::format("Conflict on {} - {} file{} need your decision", short_oid(source), n, plural(n)),
                      hex(source));
    publish_state(app, run, session_id);
    return;
  }
}

void run_orchestrator_job(state::AppState app, const RunHandle& handle, const std::string& session_id) {
  std::optional<Error> failure;
  try {
    orchestrator_loop(app, handle, session_id);
  } catch (const Error& e) {
    failure = e;
  } catch (const engine::Error& e) {
    failure = e.to_app_error();
  } catch (const std::exception& e) {
    failure = Error::internal(e.what());
  }
  std::unique_lock lock(handle->mutex);
  auto& run = handle->run;
  if (failure) {
    std::string message = fmt::format("Base update failed: {}", failure->display());
    run.phase = BaseUpdatePhase::cancelled(message);
    run.agent_active_for.reset();
    run.push_activity("blocked", message, std::nullopt);
    try {
      engine::delete_progress_at(run.repo_path, run.short_sid);
    } catch (const std::exception&) {
    }
    publish_state(app, run, session_id);
  }
  run.task_running = false;
  if (run.phase.kind == Kind::Completed || run.phase.kind == Kind::Cancelled) {
    try {
      engine::release_claim(run.repo_path, run.short_sid);
    } catch (const std::exception&) {
    }
    stdfs::path repo = run.repo_path;
    std::string sid = run.short_sid;
    lock.unlock();
    push_claim_delete_best_effort(app, session_id, repo, sid);
  }
}

}  // namespace

// ----- records -------------------------------------------------------------------------------

std::string_view to_string(CheckpointUpdateState s) {
  switch (s) {
    case CheckpointUpdateState::Untouched: return "untouched";
    case CheckpointUpdateState::Pending: return "pending";
    case CheckpointUpdateState::Processing: return "processing";
    case CheckpointUpdateState::Done: return "done";
    case CheckpointUpdateState::Blocked: return "blocked";
  }
  return "untouched";
}

codec::Json ActivityEntry::to_json() const {
  codec::Json out = codec::Json::object();
  out["elapsedMs"] = elapsed_ms;
  out["kind"] = kind;
  out["summary"] = summary;
  out["checkpointId"] = optional_text(checkpoint_id);
  return out;
}

BaseUpdatePhase BaseUpdatePhase::cancelled(std::string reason) {
  BaseUpdatePhase p;
  p.kind = Kind::Cancelled;
  p.reason = std::move(reason);
  return p;
}

codec::Json BaseUpdatePhase::to_json() const {
  codec::Json out = codec::Json::object();
  auto files = [&] {
    codec::Json list = codec::Json::array();
    for (const auto& f : owned_files) list.push_back(codec::encode(f));
    return list;
  };
  switch (kind) {
    case Kind::Idle:
      out["phase"] = "idle";
      break;
    case Kind::PreStart:
      out["phase"] = "pre-start";
      out["oldBaseOid"] = old_base_oid;
      out["newBaseOid"] = new_base_oid;
      out["totalCheckpoints"] = total_checkpoints;
      break;
    case Kind::Running:
    case Kind::Blocked:
      out["phase"] = kind == Kind::Running ? "running" : "blocked";
      out["oldBaseOid"] = old_base_oid;
      out["newBaseOid"] = new_base_oid;
      out["perCheckpoint"] = per_checkpoint_json(per_checkpoint);
      out["completed"] = completed;
      out["total"] = total;
      out["startedAtMs"] = started_at_ms;
      if (kind == Kind::Blocked) {
        out["blockedCheckpointId"] = blocked_checkpoint_id;
        out["ownedFiles"] = files();
      }
      out["agentActiveFor"] = optional_text(agent_active_for);
      break;
    case Kind::Completed:
      out["phase"] = "completed";
      out["oldBaseOid"] = old_base_oid;
      out["newBaseOid"] = new_base_oid;
      out["total"] = total;
      out["durationMs"] = duration_ms;
      break;
    case Kind::Cancelled:
      out["phase"] = "cancelled";
      out["reason"] = reason;
      break;
  }
  return out;
}

codec::Json BaseUpdateStateDto::to_json() const {
  codec::Json out = codec::Json::object();
  out["sessionId"] = session_id;
  out["phase"] = phase.to_json();
  codec::Json list = codec::Json::array();
  for (const auto& a : activity) list.push_back(a.to_json());
  out["activity"] = std::move(list);
  return out;
}

BaseUpdateRun BaseUpdateRun::fresh(stdfs::path repo_path, stdfs::path worktree_path, std::string short_sid,
                                   std::function<uint64_t()> clock) {
  BaseUpdateRun run;
  run.repo_path = std::move(repo_path);
  run.worktree_path = std::move(worktree_path);
  run.short_sid = std::move(short_sid);
  run.clock = std::move(clock);
  return run;
}

void BaseUpdateRun::push_activity(std::string_view kind, std::string summary, std::optional<std::string> checkpoint_id) {
  uint64_t now = clock ? clock() : now_ms();
  // A run not started yet (started_at_ms 0) has no elapsed time.
  activity.push_back({started_at_ms != 0 && now > started_at_ms ? now - started_at_ms : 0, std::string(kind), std::move(summary),
                      std::move(checkpoint_id)});
}

BaseUpdateStateDto BaseUpdateRun::snapshot_state(const std::string& session_id) const {
  return {session_id, phase, activity};
}

uint64_t BaseUpdateRun::completed_count() const {
  uint64_t n = 0;
  for (const auto& [_, s] : per_checkpoint) n += s == CheckpointUpdateState::Done;
  return n;
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

uint64_t now_ms(const state::AppState& app) {
  auto& clock = app.base_update_runs->clock;
  return clock ? clock() : now_ms();
}

std::string short_oid(const git_oid& id) { return hex(id).substr(0, 8); }
std::string short_oid_str(std::string_view id) { return std::string(id.substr(0, 8)); }

std::string registry_key(const std::string& session_id) {
  return is_short_sid(session_id) ? session_id : short_sid_for_session_id(session_id);
}

RunHandle get_run_for_read(const state::AppState& app, const std::string& short_sid) {
  std::shared_lock lock(app.base_update_runs->mutex);
  auto it = app.base_update_runs->runs.find(short_sid);
  return it == app.base_update_runs->runs.end() ? nullptr : it->second;
}

RunHandle get_or_create_run(const state::AppState& app, const std::string& short_sid, const stdfs::path& repo_path,
                            const stdfs::path& worktree_path) {
  if (auto run = get_run_for_read(app, short_sid)) return run;
  auto& registry = *app.base_update_runs;
  std::unique_lock lock(registry.mutex);
  auto& slot = registry.runs[short_sid];
  if (!slot) {
    slot = std::make_shared<SharedRun>();
    slot->run = BaseUpdateRun::fresh(repo_path, worktree_path, short_sid, registry.clock);
  }
  return slot;
}

void set_running_phase(BaseUpdateRun& run, const engine::ReplayPlan& plan) {
  BaseUpdatePhase p;
  p.kind = Kind::Running;
  p.old_base_oid = hex(plan.old_base);
  p.new_base_oid = hex(plan.new_base);
  p.per_checkpoint = run.per_checkpoint;
  p.completed = run.completed_count();
  p.total = run.commits.size();
  p.started_at_ms = run.started_at_ms;
  p.agent_active_for = run.agent_active_for;
  run.phase = std::move(p);
}

engine::ProgressSnapshot build_progress_snapshot(const engine::ReplayPlan& plan, const git_oid& rewritten_tip,
                                                 const BaseUpdateRun& run) {
  engine::ProgressSnapshot p;
  p.short_sid = run.short_sid;
  p.line_refname = plan.line_refname;
  p.old_base_oid = hex(plan.old_base);
  p.new_base_oid = hex(plan.new_base);
  p.original_line_tip = hex(plan.original_line_tip);
  for (const auto& id : run.remaining) p.remaining_commit_oids.push_back(hex(id));
  p.rewritten_tip = hex(rewritten_tip);
  p.started_at_ms = run.started_at_ms;
  p.total_commits = run.commits.size();
  p.device_id = run.device_id;
  return p;
}

void publish_state(const state::AppState& app, const BaseUpdateRun& run, const std::string& session_id) {
  events::emit_event(*app.events, kStateEvent, run.snapshot_state(session_id).to_json());
}

// ----- sessions, projects, device ---------------------------------------------------------

std::optional<std::string> session_project_id(const state::AppState& app, const std::string& session_id) {
  std::shared_ptr<session::SessionManager> manager;
  {
    std::lock_guard lock(app.session_service_slot->mutex);
    manager = app.session_service_slot->manager;
  }
  if (!manager) return std::nullopt;
  auto session = manager->get_session(session_id);
  if (!session) return std::nullopt;
  return session->project_id;
}

std::optional<std::string> project_clone_url(const state::AppState& app, const std::string& project_id) {
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) return std::nullopt;
  try {
    return db::get_project(*app.database_slot->database, project_id).clone_url;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string local_device_id(const state::AppState& app) {
  if (auto& hook = app.base_update_runs->device_id) return hook().value_or("");
  std::shared_lock lock(app.database_slot->mutex);
  const db::Database* db = app.database_slot->database ? &*app.database_slot->database : nullptr;
  return ruzorivuv::device::local_device_id_from_db(db).value_or("");
}

// ----- store paths ---------------------------------------------------------------------------

SessionPaths resolve_session_paths(state::AppState& app, const std::string& session_id) {
  std::optional<session::SessionInfo> session = app.session_service()->get_session(session_id);
  if (!session) throw Error::not_found(fmt::format("Session {} not found", session_id));
  db::Database db = app.database();
  std::optional<db::Project> project;
  try {
    project = db::get_project(db, session->project_id);
  } catch (const std::exception&) {
    throw Error::not_found(fmt::format("Project {} not found", session->project_id));
  }
  if (!project->clone_url || project->clone_url->empty()) {
    throw Error::invalid_operation(
        "This session's project has no remote clone URL, so the substrate base update can't run against it.");
  }
  const auto home = ruzorivuv::repo_path::vornelith_home();
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(home, *project->clone_url);
  if (!bare) {
    // The URL may carry a token in its user part: never in a message.
    throw Error::internal(
        fmt::format("ruzorivuv paths: unparseable clone URL {}", environment::redact_url(*project->clone_url)));
  }
  SessionPaths out;
  out.short_sid = short_sid_for_session_id(session_id);
  out.repo_path = *bare;
  out.worktree_path = ruzorivuv::worktree::session_worktree_path(home, out.short_sid);
  out.base_branch = session::resolve_session_seed_branch(db, session_id, project->path, session->base_branch);
  return out;
}

// ----- blocked view --------------------------------------------------------------------------

std::optional<std::string> read_blob_bytes(git_repository* repo, const git_tree* tree, const std::string& path) {
  git_tree_entry* raw = nullptr;
  int rc = git_tree_entry_bypath(&raw, tree, path.c_str());
  if (rc == GIT_ENOTFOUND) return std::nullopt;
  if (rc < 0) throw Error::internal(fmt::format("base update: tree.get({}): {}", path, environment::git2_message(rc)));
  TreeEntryPtr entry(raw);
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
  git_object* obj_raw = nullptr;
  if (int rc2 = git_tree_entry_to_object(&obj_raw, repo, entry.get()); rc2 < 0) {
    throw Error::internal(fmt::format("base update: entry.to_object: {}", environment::git2_message(rc2)));
  }
  ObjectPtr obj(obj_raw);
  const auto* blob = reinterpret_cast<const git_blob*>(obj.get());
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<size_t>(git_blob_rawsize(blob)));
}

std::map<std::string, FileSides> read_blocked_sides(const stdfs::path& repo_path, const git_oid& source_id,
                                                    const git_oid& rewritten_tip,
                                                    const std::vector<std::string>& conflicted_paths) {
  auto step = [](std::string_view what, int rc) {
    if (rc < 0) throw Error::internal(fmt::format("base update: {}: {}", what, environment::git2_message(rc)));
  };
  RepoPtr repo;
  step("open bare repo", ruzorivuv::store_git::open_exact(repo_path, repo));
  git_commit* raw = nullptr;
  step("find source commit", git_commit_lookup(&raw, repo.get(), &source_id));
  CommitPtr source(raw);
  const git_oid* parent_id = git_commit_parent_id(source.get(), 0);
  if (!parent_id) throw Error::internal("base update: source.parent_id(0): parent 0 does not exist");
  step("find parent commit", git_commit_lookup(&raw, repo.get(), parent_id));
  CommitPtr parent(raw);
  git_tree* t = nullptr;
  step("parent.tree()", git_commit_tree(&t, parent.get()));
  TreePtr parent_tree(t);
  step("source.tree()", git_commit_tree(&t, source.get()));
  TreePtr source_tree(t);
  step("find rewritten_tip", git_commit_lookup(&raw, repo.get(), &rewritten_tip));
  CommitPtr tip(raw);
  step("rewritten_tip.tree()", git_commit_tree(&t, tip.get()));
  TreePtr tip_tree(t);
  std::map<std::string, FileSides> out;
  for (const auto& path : conflicted_paths) {
    out[path] = FileSides{read_blob_bytes(repo.get(), parent_tree.get(), path),
                          read_blob_bytes(repo.get(), source_tree.get(), path),
                          read_blob_bytes(repo.get(), tip_tree.get(), path)};
  }
  return out;
}

std::vector<workspace::FileMergeDto> build_file_dtos(const engine::ConflictedReplay& conflicted,
                                                  const std::map<std::string, FileSides>& sides) {
  std::vector<workspace::FileMergeDto> out;
  for (const auto& file : conflicted.outcome.files) {
    if (file.clean) continue;
    auto it = sides.find(file.path);
    if (it == sides.end()) continue;
    const FileSides& s = it->second;
    auto merge = semantic_merge::merge_file_bytes(file.path, sv(s.base), sv(s.ours), sv(s.theirs));
    auto dto = workspace::FileMergeDto::from_merge(file.path, sv(s.base), sv(s.ours), sv(s.theirs), merge);
    dto.clean = false;
    dto.description = file.description;
    dto.merged_text = view_text(file.content);
    dto.base_text = view_text(s.base);
    dto.ours_text = view_text(s.ours);
    dto.theirs_text = view_text(s.theirs);
    dto.binary = (s.base && semantic_merge::is_binary(*s.base)) || (s.ours && semantic_merge::is_binary(*s.ours)) ||
                 (s.theirs && semantic_merge::is_binary(*s.theirs));
    dto.base_ours_diff.reset();
    dto.base_theirs_diff.reset();
    dto.structural_case =
        file.structural_case ? std::optional(workspace::to_dto(*file.structural_case)) : std::nullopt;
    out.push_back(std::move(dto));
  }
  return out;
}

// ----- orchestrator --------------------------------------------------------------------------

void spawn_orchestrator_task(state::AppState app, RunHandle run, std::string session_id) {
  auto job = [app, run, session_id]() mutable { run_orchestrator_job(app, run, session_id); };
  if (auto runtime = app.runtime.lock()) {
    boost::asio::post(runtime->blocking(), std::move(job));
  } else {
    job();
  }
}

void push_claim_delete_best_effort(state::AppState& app, const std::string& session_id, const stdfs::path& repo_path,
                                   const std::string& short_sid) {
  try {
    auto project_id = session_project_id(app, session_id);
    if (!project_id) return;
    auto auth = session_services::git_provider::resolve_project_git_auth(app, *project_id);
    if (!auth) return;
    ruzorivuv::publish::delete_claim_ref_on_remote(
        repo_path, short_sid,
        ruzorivuv::publish::PublishAuth::for_project(std::move(auth), project_clone_url(app, *project_id).value_or("")));
  } catch (...) {
  }
}

void set_after_replay_hook(std::function<void()> hook) { after_replay_hook() = std::move(hook); }

void note_interrupted_runs(state::AppState& app) {
  auto manager = app.session_service();
  if (!manager) return;
  const std::string device = local_device_id(app);
  for (const auto& session : manager->list_sessions()) {
    std::optional<SessionPaths> paths;
    std::optional<engine::ProgressSnapshot> progress;
    try {
      paths = resolve_session_paths(app, session.id);
      progress = engine::load_progress(paths->repo_path, paths->short_sid);
    } catch (const std::exception&) {
      continue;  // no store for it here, or none readable: nothing to tell
    }
    // Another device's record is that device's run.
    if (!progress || (!progress->device_id.empty() && progress->device_id != device)) continue;
    const uint64_t total = std::max<uint64_t>(progress->total_commits, progress->remaining_commit_oids.size());
    const uint64_t done = total - progress->remaining_commit_oids.size();
    const std::string where = progress->remaining_commit_oids.empty()
                                  ? std::string("at its end")
                                  : fmt::format("at checkpoint {}", short_oid_str(progress->remaining_commit_oids.front()));
    const std::string text = fmt::format(
        "The base update onto {} was interrupted: the program ended while it stood {} ({} of {} checkpoints replayed). "
        "Nothing of the session was changed; start the update again to go on from there.",
        short_oid_str(progress->new_base_oid), where, done, total);
    RunHandle handle = get_or_create_run(app, paths->short_sid, paths->repo_path, paths->worktree_path);
    {
      std::lock_guard lock(handle->mutex);
      if (handle->run.phase.kind == BaseUpdatePhase::Kind::Idle && !handle->run.task_running) {
        handle->run.phase = BaseUpdatePhase::cancelled(text);
        // The run's elapsed time counts from the run's own start, as its record keeps it.
        handle->run.started_at_ms = progress->started_at_ms;
        handle->run.push_activity("blocked", text, std::nullopt);
        publish_state(app, handle->run, session.id);
      }
    }
    // Told once the state says so: a client that reads the line and then the state finds the run
    // cancelled (it read "idle" when the line came first).
    logger()->warn("Session {}: {}", session.id, text);
    manager->emit_session_log(session.id, "base update", text);
  }
}

// ----- resume --------------------------------------------------------------------------------

std::vector<engine::Resolution> build_resolution_bytes(const BlockedContext& blocked,
                                                       const std::vector<workspace::FileResolutionChoice>& resolutions) {
  std::vector<engine::Resolution> out;
  for (const auto& r : resolutions) {
    auto side = blocked.sides.find(r.path);
    std::optional<std::string> content;
    switch (r.choice) {
      case workspace::FileResolutionKind::Ours:
        if (side != blocked.sides.end()) content = side->second.ours;
        break;
      case workspace::FileResolutionKind::Theirs:
        if (side != blocked.sides.end()) content = side->second.theirs;
        break;
      case workspace::FileResolutionKind::Merged:
        if (auto o = blocked.resolved_overrides.find(r.path); o != blocked.resolved_overrides.end()) {
          content = o->second;
        } else if (r.custom_merged_text) {
          content = *r.custom_merged_text;
        } else {
          for (const auto& f : blocked.outcome.files) {
            if (f.path == r.path) {
              content = f.content;
              break;
            }
          }
        }
        break;
      case workspace::FileResolutionKind::Skip:
        throw Error::invalid_operation(
            fmt::format("Cannot skip {} during base update - pick ours, theirs, or merged.", r.path));
    }
    out.emplace_back(r.path, std::move(content));
  }
  return out;
}

void resume_session_base_update(state::AppState& app, const ResumePayload& payload) {
  const std::string key = registry_key(payload.session_id);
  RunHandle handle = get_run_for_read(app, key);
  if (!handle) throw Error::invalid_operation("No base update in progress for this session.");
  BlockedContext blocked;
  engine::ReplayPlan plan;
  git_oid tip{};
  stdfs::path repo;
  std::vector<engine::Resolution> resolved;
  {
    std::lock_guard lock(handle->mutex);
    auto& run = handle->run;
    if (run.task_running) {
      throw Error::invalid_operation(
          "An update task is already running for this session - wait for it to pause or cancel before resuming.");
    }
    if (!run.blocked) throw Error::invalid_operation("This session isn't blocked - nothing to resume from.");
    // Taken out so that a second resume is refused while this one applies; put back when this
    // one fails, so the user can correct the decisions and resume again.
    blocked = std::move(*run.blocked);
    run.blocked.reset();
    run.agent_active_for.reset();
    try {
      if (!run.plan) throw Error::internal("base update run is blocked but has no plan");
      if (!run.rewritten_tip) throw Error::internal("base update run is blocked but has no rewritten_tip");
      resolved = build_resolution_bytes(blocked, payload.resolutions);
    } catch (...) {
      run.blocked = std::move(blocked);
      throw;
    }
    plan = *run.plan;
    tip = *run.rewritten_tip;
    repo = run.repo_path;
  }
  engine::CleanReplay applied;
  try {
    applied = engine::apply_resolutions(repo, engine::extract_short_sid_from_line(plan.line_refname), tip,
                                        blocked.checkpoint, blocked.outcome, resolved);
  } catch (const std::exception& e) {
    std::lock_guard lock(handle->mutex);
    if (!handle->run.blocked && !handle->run.cancel_requested) handle->run.blocked = std::move(blocked);
    if (auto* engine_error = dynamic_cast<const engine::Error*>(&e)) throw engine_error->to_app_error();
    throw Error::internal(fmt::format("resume apply_resolutions panicked: {}", e.what()));
  }
  {
    std::lock_guard lock(handle->mutex);
    auto& run = handle->run;
    if (run.cancel_requested) {
      // The cancel command already ended a run it found blocked; end it here only otherwise.
      if (run.phase.kind != Kind::Cancelled) {
        run.phase = BaseUpdatePhase::cancelled("Cancelled by user");
        run.agent_active_for.reset();
        run.push_activity("done", "Update cancelled.", std::nullopt);
        try {
          engine::delete_progress_at(run.repo_path, run.short_sid);
        } catch (const std::exception&) {
        }
        publish_state(app, run, payload.session_id);
      }
      return;
    }
    if (!run.remaining.empty()) run.remaining.pop_front();
    run.rewritten_tip = applied.new_tip;
    run.per_checkpoint[hex(blocked.checkpoint)] = CheckpointUpdateState::Done;
    run.push_activity("done", fmt::format("Resolved {} with your decisions", short_oid(blocked.checkpoint)),
                      hex(blocked.checkpoint));
    save_progress_quietly(run.repo_path, build_progress_snapshot(plan, applied.new_tip, run));
    set_running_phase(run, plan);
    run.task_running = true;
    publish_state(app, run, payload.session_id);
  }
  spawn_orchestrator_task(app, handle, payload.session_id);
}

}  // namespace vornelith::workspace::base_update
