/*
 * Session commands that replay a session's checkpoints onto a newer base commit. Starting checks
 * the session, plans the replay and stores it in a run record with phase PreStart; running takes a
 * claim for this device and hands the record to a background task. Renewing repeats the claim with
 * a fresh time, and cancelling either ends a waiting run at once or flags a working one. The
 * commands share that record and read or change it under the handle's mutex, while fetches and
 * claim pushes happen with the mutex released. Running is refused unless a start has left the
 * record in PreStart.
 */
#include "commands/base_update.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "common/error.hpp"
#include "common/log.hpp"
#include "environment/git_credentials.hpp"
#include "publishing/session_publish.hpp"
#include "session_services/session_services.hpp"
#include "session_services/session_workspace.hpp"
#include "environment/git_service.hpp"
#include "events/events.hpp"
#include "ruzorivuv/claims.hpp"
#include "ruzorivuv/fetch_reconcile.hpp"
#include "workspace/base_update.hpp"
#include "workspace/base_update_blocked.hpp"
#include "workspace/workspace_status.hpp"

namespace vornelith::commands {

namespace {

namespace bu = workspace::base_update;
namespace engine = ruzorivuv::base_update;
using Kind = bu::BaseUpdatePhase::Kind;

auto logger() { return log::get("vornelith::base_update"); }

// An empty device id becomes "unknown", so the refusal messages still have something to print in
// that place.
std::string holder_of(const engine::ClaimSnapshot& claim) {
  return claim.device_id.empty() ? std::string("unknown") : claim.device_id;
}

// A session without a project and a failed lookup both give nullopt. Callers then skip the fetch
// and the claim push and rely on the local claim alone.
std::optional<environment::GitRemoteAuth> credentials_of(const state::AppState& app,
                                                         const std::optional<std::string>& project_id) {
  if (!project_id) return std::nullopt;
  try {
    return session_services::git_provider::resolve_project_git_auth(app, *project_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes or renews the claim; the engine's refusal by another device is returned, not thrown.
engine::ClaimOutcome claim_for(const std::filesystem::path& repo, const std::string& sid, const std::string& device,
                               uint64_t now, std::string_view panic_text) {
  // The engine's own error is caught first because it carries its own conversion; other exceptions
  // become internal errors prefixed with panic_text.
  try {
    return engine::try_acquire_claim(repo, sid, device, now);
  } catch (const engine::Error& e) {
    throw e.to_app_error();
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("{}: {}", panic_text, e.what()));
  }
}

// Pushing is best effort: a failure is logged and the caller carries on with the claim it holds
// locally. failure_text is a format string and needs one {} for the error message.
void push_claim(const state::AppState& app, const std::filesystem::path& repo, const std::string& sid,
                const std::optional<std::string>& project_id, const std::optional<environment::GitRemoteAuth>& auth,
                std::string_view failure_text) {
  try {
    auto url = project_id ? bu::project_clone_url(app, *project_id) : std::nullopt;
    ruzorivuv::publish::push_claim_ref(repo, sid, ruzorivuv::publish::PublishAuth::for_project(auth, url.value_or("")));
  } catch (const std::exception& e) {
    // Git errors can quote the remote address, so URLs in the text are redacted before it reaches
    // the log.
    logger()->warn(fmt::runtime(failure_text), environment::redact_urls_in_text(e.what()));
  }
}

// Clean means zero visible changes. A worktree that can't be opened or read counts as not clean,
// so the update is refused rather than planned over work nobody could inspect.
bool session_is_clean(state::AppState& app, const std::string& session_id) {
  try {
    auto worktree = session_services::session_workspace::require_ruzorivuv_worktree(app, session_id);
    auto git = environment::GitService::open(worktree.string());
    return workspace::visible_workspace_change_count(git.status_with_base(std::nullopt)) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

Json start_session_base_update(state::AppState& app, std::string session_id) {
  bu::SessionPaths paths = bu::resolve_session_paths(app, session_id);
  std::error_code ec;
  // The error_code overload doesn't throw; a path that can't be examined is treated like one that
  // is missing.
  if (!std::filesystem::exists(paths.worktree_path, ec) || ec) {
    throw Error::invalid_operation(
        "This session's substrate worktree isn't materialized on this device; open the session first, then retry "
        "the base update.");
  }
  if (!session_is_clean(app, session_id)) {
    throw Error::user_message(
        "Capture a checkpoint or discard the uncommitted changes in this session before updating from base.");
  }
  if (publishing::session_publish::inspect_external_branch_state_for_session(session_id, app).has_external_commits) {
    throw Error::user_message(
        "This session's remote branch has commits made outside Vornelith. Import or discard those remote commits "
        "before updating from base.");
  }
  std::optional<engine::ReplayPlan> plan;
  try {
    plan = engine::plan_base_update(paths.repo_path, paths.short_sid, paths.base_branch);
  } catch (const engine::Error& e) {
    throw e.to_app_error();
  }
  // No plan means there is nothing to replay. Leftover progress is removed too, and a failure to
  // do so is ignored so that the caller still gets the up-to-date message.
  if (!plan) {
    try {
      engine::delete_progress_at(paths.repo_path, paths.short_sid);
    } catch (const std::exception&) {
    }
    throw Error::user_message("This session is already up to date with its base branch.");
  }
  bu::BaseUpdatePhase phase;
  phase.kind = Kind::PreStart;
  phase.old_base_oid = environment::oid_to_hex(plan->old_base);
  phase.new_base_oid = environment::oid_to_hex(plan->new_base);
  // With three planned commits the total is 3, and further down remaining gets three ids and
  // per_checkpoint three Pending entries keyed by hex id.
  phase.total_checkpoints = plan->commits.size();

  // The record may already exist from an earlier update, which is why its state is checked before
  // anything in it is overwritten. The lock is held until the return, so the reset and the publish
  // are seen as one step.
  bu::RunHandle handle = bu::get_or_create_run(app, paths.short_sid, paths.repo_path, paths.worktree_path);
  std::lock_guard lock(handle->mutex);
  auto& run = handle->run;
  // The flag is tested apart from the phase because run_session_base_update sets it while the
  // phase is still PreStart. A PreStart record without a task passes both tests, so starting twice
  // simply replaces the plan.
  if (run.task_running) throw Error::invalid_operation("An update is already running for this session.");
  if (run.phase.kind == Kind::Running || run.phase.kind == Kind::Blocked) {
    throw Error::invalid_operation("This session has a base update in progress; resume or cancel it first.");
  }
  try {
    engine::delete_progress_at(run.repo_path, run.short_sid);
  } catch (const std::exception&) {
  }
  // Looked up before the first field changes, so a failure here leaves the record as it was.
  std::string device = bu::local_device_id(app);
  run.phase = phase;
  run.commits = plan->commits;
  run.remaining.assign(plan->commits.begin(), plan->commits.end());
  run.per_checkpoint.clear();
  for (const auto& c : plan->commits) run.per_checkpoint[environment::oid_to_hex(c)] = bu::CheckpointUpdateState::Pending;
  run.activity.clear();
  // Nothing has been replayed yet, so the rewritten history begins at the new base itself.
  run.rewritten_tip = plan->new_base;
  // The move must follow the lines above, which still read the commits and the new base from plan.
  run.plan = std::move(plan);
  run.blocked.reset();
  run.agent_active_for.reset();
  // A cancelled run leaves this flag set; without the reset the new run would begin as already
  // cancelled.
  run.cancel_requested = false;
  run.started_at_ms = 0;
  run.device_id = std::move(device);
  bu::publish_state(app, run, session_id);
  Json out = Json::object();
  out["phase"] = phase.to_json();
  return out;
}

void run_session_base_update(state::AppState& app, std::string session_id) {
  bu::RunHandle handle = bu::get_run_for_read(app, bu::registry_key(session_id));
  if (!handle) {
    throw Error::invalid_operation(
        "No base update in progress for this session - call start_session_base_update first.");
  }
  auto project_id = bu::session_project_id(app, session_id);
  std::filesystem::path repo;
  std::string device, sid;
  {
    // The fields are copied out so that the slow fetch and push below don't block other commands
    // waiting for the mutex.
    std::lock_guard lock(handle->mutex);
    repo = handle->run.repo_path;
    device = handle->run.device_id;
    sid = handle->run.short_sid;
  }
  const uint64_t now = bu::now_ms(app);
  auto auth = credentials_of(app, project_id);
  auto clone_url = project_id ? bu::project_clone_url(app, *project_id) : std::nullopt;
  // Fetching comes before the claim attempt so that the attempt can take account of what other
  // devices have pushed. If it fails, the decision rests on the local repository.
  if (auth && clone_url) {
    try {
      ruzorivuv::bare_fetch::fetch_ruzorivuv_bare_repo(repo, *clone_url, auth);
    } catch (const std::exception&) {
    }
  }
  auto outcome = claim_for(repo, sid, device, now, "claim acquire panicked");
  if (auto* held = std::get_if<engine::ClaimHeldByOther>(&outcome)) {
    // Integer division gives whole minutes: 600'000 ms would print as 10, and 90'000 ms as 1.
    throw Error::invalid_operation(fmt::format(
        "Another device ({}) is running a base update on this session. Wait for it to finish, or wait {} minutes for "
        "the stale-claim timeout if the other device crashed.",
        holder_of(held->claim), engine::kClaimStaleMs / 60'000));
  }
  if (auth) {
    push_claim(app, repo, sid, project_id, auth,
               "ruzorivuv base-update: claim-ref push failed (cross-device race window widened): {}");
  }
  {
    // The mutex was free during the fetch and the claim, so a cancel or a second run call may have
    // changed the record; its state has to be checked again.
    std::lock_guard lock(handle->mutex);
    auto& run = handle->run;
    auto release = [&] {
      // A failed release is swallowed so that the caller receives the refusal that led to it.
      try {
        engine::release_claim(repo, sid);
      } catch (const std::exception&) {
      }
    };
    if (run.phase.kind == Kind::Running || (run.phase.kind == Kind::PreStart && run.task_running)) {
      release();
      throw Error::invalid_operation("An update is already running for this session.");
    }
    if (run.phase.kind != Kind::PreStart) {
      release();
      throw Error::invalid_operation("Call start_session_base_update before run_session_base_update.");
    }
    // Set under the same lock as the checks, so of two simultaneous calls only one gets through to
    // the spawn.
    run.task_running = true;
  }
  bu::spawn_orchestrator_task(app, handle, session_id);
}

// Renewal goes through the same claim call as the first acquisition, using the device id stored at
// start and the current time. The renewed claim is pushed only when credentials are found.
void renew_session_base_update_lease(state::AppState& app, std::string session_id) {
  bu::RunHandle handle = bu::get_run_for_read(app, bu::registry_key(session_id));
  if (!handle) throw Error::invalid_operation("No base update in progress for this session.");
  std::filesystem::path repo;
  std::string device, sid;
  {
    std::lock_guard lock(handle->mutex);
    repo = handle->run.repo_path;
    device = handle->run.device_id;
    sid = handle->run.short_sid;
  }
  auto project_id = bu::session_project_id(app, session_id);
  auto outcome = claim_for(repo, sid, device, bu::now_ms(app), "claim refresh panicked");
  if (auto* held = std::get_if<engine::ClaimHeldByOther>(&outcome)) {
    throw Error::invalid_operation(
        fmt::format("Another device ({}) holds the base-update claim for this session.", holder_of(held->claim)));
  }
  if (auto auth = credentials_of(app, project_id)) {
    push_claim(app, repo, sid, project_id, auth, "ruzorivuv base-update: claim-ref renewal push failed: {}");
  }
}

Json get_session_base_update_state(state::AppState& app, std::string session_id) {
  bu::RunHandle handle = bu::get_run_for_read(app, bu::registry_key(session_id));
  // Having no run is a normal answer here, not an error: the caller gets a state with only the
  // session id filled in.
  if (!handle) return bu::BaseUpdateStateDto{session_id, {}, {}}.to_json();
  std::lock_guard lock(handle->mutex);
  return handle->run.snapshot_state(session_id).to_json();
}

// Without a run this does nothing. In PreStart or Blocked the run is ended here; in other phases
// the phase is left alone and only the cancel flag and the resolver abort take effect.
void cancel_session_base_update(state::AppState& app, std::string session_id) {
  bu::RunHandle handle = bu::get_run_for_read(app, bu::registry_key(session_id));
  if (!handle) return;
  std::optional<bu::TaskHandle> resolver;
  bool ended = false;
  std::filesystem::path repo;
  std::string sid;
  bu::BaseUpdateStateDto snapshot;
  {
    std::lock_guard lock(handle->mutex);
    auto& run = handle->run;
    run.cancel_requested = true;
    resolver = std::move(run.resolver_task);
    // Moving from an optional leaves it engaged, so it is emptied explicitly; otherwise the record
    // would appear to hold a resolver still.
    run.resolver_task.reset();
    if (resolver && resolver->abort) resolver->abort();
    if (run.phase.kind == Kind::PreStart || run.phase.kind == Kind::Blocked) {
      ended = true;
      run.blocked.reset();
      run.agent_active_for.reset();
      run.phase = bu::BaseUpdatePhase::cancelled("Cancelled by user");
      run.push_activity("done", "Update cancelled.", std::nullopt);
      // Progress and claim are removed in separate try blocks, so a failure in the first doesn't
      // leave the claim held.
      try {
        engine::delete_progress_at(run.repo_path, run.short_sid);
      } catch (const std::exception&) {
      }
      try {
        engine::release_claim(run.repo_path, run.short_sid);
      } catch (const std::exception&) {
      }
    }
    repo = run.repo_path;
    sid = run.short_sid;
    // Taken under the lock, so the event below shows one consistent state although it is sent
    // after the mutex is released.
    snapshot = run.snapshot_state(session_id);
  }
  // The remote claim is withdrawn only if the run ended here; a run in phase Running keeps its
  // claim at this point.
  if (ended) bu::push_claim_delete_best_effort(app, session_id, repo, sid);
  events::emit_event(*app.events, bu::kStateEvent, snapshot.to_json());
}

void resume_session_base_update(state::AppState& app, bu::ResumePayload payload) {
  bu::resume_session_base_update(app, payload);
}

void launch_session_base_update_merge_tool(state::AppState& app, std::string session_id, std::string file_path,
                                           std::optional<std::string> tool_id_override) {
  bu::run_blocked_file_merge_tool(app, session_id, file_path, tool_id_override);
}

bool send_base_update_conflict_prompt_to_agent(state::AppState& app, std::string session_id) {
  return bu::send_conflict_prompt_to_agent(app, session_id);
}

}  // namespace

// Each list names the arguments in the order of the function's parameters after app, so a changed
// signature needs its list changed too.
void register_base_update_commands(CommandTable& table) {
  table.add("start_session_base_update", start_session_base_update, {"session_id"});
  table.add("run_session_base_update", run_session_base_update, {"session_id"});
  table.add("renew_session_base_update_lease", renew_session_base_update_lease, {"session_id"});
  table.add("get_session_base_update_state", get_session_base_update_state, {"session_id"});
  table.add("cancel_session_base_update", cancel_session_base_update, {"session_id"});
  table.add("resume_session_base_update", resume_session_base_update, {"payload"});
  table.add("launch_session_base_update_merge_tool", launch_session_base_update_merge_tool,
            {"session_id", "file_path", "tool_id_override"});
  table.add("send_base_update_conflict_prompt_to_agent", send_base_update_conflict_prompt_to_agent, {"session_id"});
}

}  // namespace vornelith::commands
