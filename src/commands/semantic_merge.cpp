#include "commands/semantic_merge.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <set>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "environment/git_door.hpp"
#include "state/database_slot.hpp"
#include "workspace/dag_merge.hpp"
#include "session_services/session_events.hpp"
#include "environment/git2.hpp"
#include "environment/git_service.hpp"
#include "events/events.hpp"
#include "ruzorivuv/base_update.hpp"
#include "ruzorivuv/beneath_root.hpp"
#include "ruzorivuv/drop_commit.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/store_git.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "session/probes.hpp"
#include "session/session_manager.hpp"
#include "workspace/base_update_blocked.hpp"
#include "workspace/workspace_status.hpp"
#include "workspace/worktree_access.hpp"

namespace vornelith::commands {

namespace {

namespace bu = workspace::base_update;
namespace dag = workspace::dag_merge;

auto logger() { return log::get("vornelith::semantic_merge"); }

std::string short_sid_of(const std::string& session_id) {
  return is_short_sid(session_id) ? session_id : short_sid_for_session_id(session_id);
}

std::string git_error_text() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "unknown error";
}

Json get_session_dag_merge_state(state::AppState& app, std::string session_id) {
  auto snapshot = bu::blocked_snapshot_for_session(app, short_sid_of(session_id));
  std::vector<dag::CheckpointMergeNodeDto> nodes;
  std::optional<std::string> old_base, new_base;
  if (snapshot) {
    old_base = snapshot->old_base_oid;
    new_base = snapshot->new_base_oid;
    bool clean = std::all_of(snapshot->files.begin(), snapshot->files.end(), [](const auto& f) { return f.clean; });
    nodes.push_back({snapshot->checkpoint_id, true, snapshot->files, clean, false});
  }
  bu::SessionPaths paths = bu::resolve_session_paths(app, session_id);
  ruzorivuv::store_git::RepoPtr repo;
  if (ruzorivuv::store_git::open_exact(paths.repo_path, repo) < 0) {
    throw Error::internal(fmt::format("open substrate repo for DAG merge state: {}", git_error_text()));
  }
  if (auto tip = ruzorivuv::base_update::resolve_upstream_base_tip(repo.get(), paths.base_branch)) {
    std::set<std::string> seen;
    for (const auto& n : nodes) seen.insert(n.checkpoint_id);
    git_reference_iterator* raw = nullptr;
    const std::string glob = fmt::format("refs/vornelith/sessions/{}/lines/*", paths.short_sid);
    if (git_reference_iterator_glob_new(&raw, repo.get(), glob.c_str()) != 0) {
      throw Error::internal(fmt::format("list session line refs: {}", git_error_text()));
    }
    std::unique_ptr<git_reference_iterator, decltype(&git_reference_iterator_free)> it(raw,
                                                                                       git_reference_iterator_free);
    for (;;) {
      git_reference* ref_raw = nullptr;
      int rc = git_reference_next(&ref_raw, it.get());
      if (rc == GIT_ITEROVER) break;
      if (rc != 0) continue;
      environment::ReferencePtr ref(ref_raw);
      const char* name = git_reference_name(ref.get());
      if (name && utf8::is_valid(name) && ruzorivuv::worktree::is_wip_update_line_ref(name)) continue;
      const git_oid* target = git_reference_target(ref.get());
      if (!target || git_oid_equal(target, &*tip)) continue;
      if (git_graph_descendant_of(repo.get(), target, &*tip) == 1) continue;
      std::string id = environment::oid_to_hex(*target);
      if (!seen.insert(id).second) continue;
      nodes.push_back({id, true, {}, false, true});
    }
    if (!new_base) new_base = environment::oid_to_hex(*tip);
  }
  if (nodes.empty()) return Json(nullptr);
  const std::string fallback = new_base ? *new_base : old_base.value_or("");
  dag::SessionDagMergeStateDto out;
  out.session_id = session_id;
  out.old_base_oid = old_base.value_or(fallback);
  out.new_base_oid = new_base.value_or(fallback);
  out.nodes = std::move(nodes);
  return codec::encode(out);
}

// The run must still be blocked on exactly the commit the view acted on.
void guard_blocked_commit(const state::AppState& app, const std::string& session_id, const std::string& checkpoint_id,
                          std::string_view missing_text, std::string_view target_word) {
  auto snapshot = bu::blocked_snapshot_for_session(app, short_sid_of(session_id));
  if (!snapshot) throw Error::invalid_operation(std::string(missing_text));
  if (snapshot->checkpoint_id != checkpoint_id) {
    throw Error::invalid_operation(fmt::format(
        "{} target {} no longer matches the orchestrator's blocked commit {}; the run advanced or restarted - "
        "re-open the resolver and try again.",
        target_word, checkpoint_id, snapshot->checkpoint_id));
  }
}

void apply_checkpoint_resolutions(state::AppState& app, std::string session_id, std::string checkpoint_id,
                                  std::vector<workspace::FileResolutionChoice> resolutions) {
  guard_blocked_commit(app, session_id, checkpoint_id, "This session has no blocked base-update commit to resolve.",
                       "Resolution");
  bu::resume_session_base_update(app, {session_id, std::move(resolutions)});
}

std::string launch_checkpoint_merge_tool(state::AppState& app, std::string session_id, std::string checkpoint_id,
                                         std::string file_path, std::optional<std::string> tool_id_override) {
  guard_blocked_commit(app, session_id, checkpoint_id, "This session has no blocked base-update commit to merge.",
                       "Merge");
  return utf8::to_valid(bu::run_blocked_file_merge_tool(app, session_id, file_path, tool_id_override));
}

// Uncommitted changes the interface shows; a worktree that is absent or unreadable has none.
size_t visible_changes(const std::filesystem::path& worktree) {
  std::error_code ec;
  if (!std::filesystem::exists(worktree, ec)) return 0;
  try {
    auto git = environment::GitService::open(worktree.string());
    return workspace::visible_workspace_change_count(git.status_with_base(std::nullopt));
  } catch (const std::exception&) {
    return 0;
  }
}

session_services::DropCheckpointResult drop_checkpoint_with_cascade(state::AppState& app, std::string session_id,
                                                  std::string checkpoint_id) {
  git_oid oid{};
  if (git_oid_fromstrn(&oid, checkpoint_id.data(), checkpoint_id.size()) != 0) {
    throw Error::invalid_operation(
        fmt::format("checkpoint id {} is not a valid git oid: {}", checkpoint_id, git_error_text()));
  }
  bu::SessionPaths paths = bu::resolve_session_paths(app, session_id);
  if (auto snapshot = bu::blocked_snapshot_for_session(app, paths.short_sid)) {
    throw Error::invalid_operation(fmt::format(
        "This session is in the middle of a base update (blocked on commit {}). Cancel or finish the base update "
        "before dropping checkpoints.",
        snapshot->checkpoint_id));
  }
  // The drop checks the worktree out by force: uncommitted work there would be lost.
  if (visible_changes(paths.worktree_path) > 0) {
    throw Error::user_message(
        "Capture a checkpoint or discard the uncommitted changes in this session before dropping checkpoints.");
  }
  ruzorivuv::drop_commit::DropOutcome outcome;
  try {
    outcome = ruzorivuv::drop_commit::drop_checkpoint_with_cascade_blocking(paths.repo_path, paths.short_sid, oid,
                                                                            paths.base_branch, paths.worktree_path);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("drop_commit_with_cascade panicked: {}", e.what()));
  }
  workspace::push_session_refs(app, session_id, "drop_checkpoint_with_cascade");
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (app.database_slot->database) {
      try {
        db::set_session_transactional_state(*app.database_slot->database, session_id, std::nullopt, std::nullopt,
                                            "clean", outcome.new_current_checkpoint);
      } catch (const std::exception& e) {
        logger()->warn("drop_checkpoint_with_cascade: transactional state write failed for {}: {}", session_id,
                       e.what());
      }
    }
  }
  session_services::SessionCheckpointsDroppedPayload payload;
  payload.session_id = session_id;
  payload.root_checkpoint_id = checkpoint_id;
  payload.dropped_checkpoint_ids = outcome.dropped_commits;
  payload.origin = "local";
  events::emit_event(*app.events, std::string(session_services::kSessionCheckpointsDropped), codec::encode(payload));
  return {outcome.dropped_commits, outcome.new_current_checkpoint};
}

Json get_session_base_merge_file_diffs(state::AppState& app, std::string session_id, std::string path) {
  // Other authors name the path: it stays beneath the worktree.
  const std::string relative = bu::normalize_conflicted_path(path);
  auto manager = app.session_service();
  auto session = manager->get_session(session_id);
  manager.reset();
  if (!session) return Json(nullptr);
  std::optional<db::Database> db;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) throw Error::internal("db not initialized");
    db = *app.database_slot->database;
  }
  db::Project project = db::get_project(*db, session->project_id);
  auto git = environment::GitService::open(project.path);
  const std::string seed = session::resolve_session_seed_branch(*db, session_id, project.path, session->base_branch);
  auto row = db::get_session_transactional_state(*db, session_id);
  if (!row || !row->upstream_base_tip_oid) return Json(nullptr);
  const std::string base_tip = *row->upstream_base_tip_oid;
  auto current = dag::resolve_upstream_base_tip_oid(git, seed);
  if (!current || *current == base_tip) return Json(nullptr);
  std::filesystem::path worktree;
  try {
    worktree = workspace::require_ruzorivuv_worktree(app, session_id);
  } catch (const Error& e) {
    if (e.code() == Error::Code::NotFound) return Json(nullptr);
    throw;
  }
  git_repository* raw = nullptr;
  if (environment::git_door::open(&raw, project.path.c_str()) != 0) {
    throw Error::git(fmt::format("open repo at {}: {}", project.path, git_error_text()));
  }
  environment::RepoPtr repo(raw);
  auto base_bytes = dag::read_file_at_commit(repo.get(), relative, base_tip);
  auto theirs_bytes = dag::read_file_at_commit(repo.get(), relative, *current);
  std::optional<std::string> ours_bytes;
  try {
    ours_bytes = ruzorivuv::beneath::Root(worktree).read_regular(relative);
  } catch (const ruzorivuv::beneath::Error& e) {
    if (e.code().value() != ENOTDIR) {
      throw Error::internal(fmt::format("read ours {}: {}", path, e.code().message()));
    }
  }
  auto base = dag::text_or_none(base_bytes), ours = dag::text_or_none(ours_bytes),
       theirs = dag::text_or_none(theirs_bytes);
  dag::FileMergeDiffsDto out;
  out.path = path;
  if (base && ours) out.base_ours_diff = semantic_diff::compute_semantic_diff(path, *base, *ours);
  if (base && theirs) out.base_theirs_diff = semantic_diff::compute_semantic_diff(path, *base, *theirs);
  return codec::encode(out);
}

}  // namespace

void register_semantic_merge_commands(CommandTable& table) {
  table.add("get_session_dag_merge_state", get_session_dag_merge_state, {"session_id"});
  table.add("apply_checkpoint_resolutions", apply_checkpoint_resolutions,
            {"session_id", "checkpoint_id", "resolutions"});
  table.add("launch_checkpoint_merge_tool", launch_checkpoint_merge_tool,
            {"session_id", "checkpoint_id", "file_path", "tool_id_override"});
  table.add("drop_checkpoint_with_cascade", drop_checkpoint_with_cascade, {"session_id", "checkpoint_id"});
  table.add("get_session_base_merge_file_diffs", get_session_base_merge_file_diffs, {"session_id", "path"});
}

}  // namespace vornelith::commands
