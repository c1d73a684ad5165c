#include "workspace/restore.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "environment/git_door.hpp"
#include "session_services/sandboxed_launch.hpp"
#include "session_services/session_events.hpp"
#include "session_services/session_services.hpp"
#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "events/events.hpp"
#include "pty/line_capture.hpp"
#include "pty/native_history.hpp"
#include "pty/recording_tape.hpp"
#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/payload_restore.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/base_update.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/restore.hpp"
#include "ruzorivuv/wip.hpp"
#include "session/probes.hpp"
#include "state/database_slot.hpp"
#include "workspace/restore_target.hpp"
#include "workspace/worktree_access.hpp"

namespace vornelith::workspace {

namespace stdfs = std::filesystem;
namespace vorn = ruzorivuv::vorn;
using environment::CommitPtr;
using environment::RepoPtr;

namespace {

auto logger() { return log::get("vornelith::workspace::restore"); }

Error internal_text(std::string_view what, const std::exception& cause) {
  return Error::internal(fmt::format("{}: {}", what, cause.what()));
}

RepoPtr open_bare(const stdfs::path& bare, std::string_view failure) {
  environment::git2_init();
  git_repository* raw = nullptr;
  if (int rc = environment::git_door::open_ext(&raw, bare.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0) {
    throw Error::internal(fmt::format("{}: {}", failure, environment::git2_message(rc)));
  }
  return RepoPtr(raw);
}

std::string trimmed(std::string text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && blank(text[lead])) ++lead;
  return text.substr(lead);
}

std::optional<git_oid> first_parent(git_repository* repo, const git_oid& commit) {
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo, &commit) < 0) return std::nullopt;
  CommitPtr owner(c);
  if (git_commit_parentcount(c) == 0) return std::nullopt;
  const git_oid* parent = git_commit_parent_id(c, 0);
  if (!parent) return std::nullopt;
  git_commit* p = nullptr;
  if (git_commit_lookup(&p, repo, parent) < 0) return std::nullopt;
  git_commit_free(p);
  return *parent;
}

void push_refs(const state::AppState& app, const std::string& session_id, const RuntimePorts& ports) {
  try {
    if (ports.push_session_refs) {
      ports.push_session_refs(app, session_id, kRestorePushLabel);
    } else {
      push_session_refs(app, session_id, kRestorePushLabel);
    }
  } catch (const std::exception& e) {
    logger()->warn("{}: push failed for {}: {}", kRestorePushLabel, session_id, e.what());
  }
}

}  // namespace

RestoreCheckpointContext prepare_restore_context_for_target(std::string checkpoint_id, const state::AppState& app,
                                                            const std::string& session_id, const git_oid& target) {
  std::string seed_branch;
  std::string clone_url;
  {
    // The session manager's slot before the database's, the order the terminal spawn takes them in.
    std::optional<session_services::SessionInfo> session;
    {
      std::shared_lock managers(app.session_manager->mutex);
      if (!app.session_manager->manager) throw Error::internal("Session manager not initialized");
      session = app.session_manager->manager->get_session(session_id);
    }
    std::shared_lock slot(app.database_slot->mutex);
    if (!app.database_slot->database) throw Error::internal("Database not initialized");
    const db::Database& database = *app.database_slot->database;
    if (!session) throw Error::not_found(fmt::format("Session {} not found", session_id));
    std::optional<db::Project> project;
    try {
      project = db::get_project(database, session->project_id);
    } catch (const std::exception&) {
      throw Error::not_found(fmt::format("Project {} not found", session->project_id));
    }
    if (!project->clone_url || project->clone_url->empty()) {
      throw Error::invalid_operation(fmt::format(
          "Project {} has no clone URL; restore requires a Git-backed repository", session->project_id));
    }
    clone_url = *project->clone_url;
    seed_branch = session::resolve_session_seed_branch(database, session_id, project->path, session->base_branch);
  }
  RestoreCheckpointContext context;
  context.checkpoint_id = std::move(checkpoint_id);
  context.seed_branch = std::move(seed_branch);
  context.store_home = ruzorivuv::repo_path::vornelith_home();
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(context.store_home, clone_url);
  if (!bare) {
    // The URL may carry a token in its user info: never into an error text.
    throw Error::invalid_operation(
        fmt::format("Could not derive bare repo path from clone URL {}", environment::redact_url(clone_url)));
  }
  context.bare_repo_path = *bare;
  context.worktree_path = require_ruzorivuv_worktree(app, session_id);
  context.short_sid = short_sid_of(session_id);
  context.target_oid = target;
  return context;
}

void restore_session_scrollback_from_checkpoint(const state::AppState& app, const std::string& session_id,
                                                const stdfs::path& bare_repo, const git_oid& commit,
                                                const RuntimePorts& ports) {
  const std::string sid = short_sid_of(session_id);
  bool payload_laid = false;
  std::optional<stdfs::path> worktree;
  try {
    worktree = require_ruzorivuv_worktree(app, session_id);
  } catch (const std::exception&) {
  }
  if (worktree) {
    try {
      payload_laid = vorn::restore_payload_to_local_state(*worktree, bare_repo, sid, commit);
    } catch (const std::exception& e) {
      logger()->warn("ruzorivuv restore: failed to hydrate local payload state for {}: {}", session_id, e.what());
    }
  }
  std::optional<std::string> scrollback;
  try {
    scrollback = vorn::scrollback_for_commit(bare_repo, sid, commit);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv restore: failed to read checkpoint scrollback for {}: {}", session_id, e.what());
  }
  {
    std::shared_lock slot(app.database_slot->mutex);
    if (app.database_slot->database) {
      try {
        std::optional<db::Blob> blob;
        if (scrollback) blob = db::Blob(scrollback->begin(), scrollback->end());
        db::set_session_terminal_scrollback(*app.database_slot->database, session_id, blob);
      } catch (const std::exception& e) {
        logger()->warn("ruzorivuv restore: failed to persist scrollback for {}: {}", session_id, e.what());
      }
    }
  }
  try {
    terminals_of(app, ports)->replace_scrollback(session_id, scrollback.value_or(std::string()));
  } catch (const std::exception&) {
  }
  std::optional<session_services::SessionInfo> session;
  {
    std::shared_lock managers(app.session_manager->mutex);
    if (app.session_manager->manager) session = app.session_manager->manager->get_session(session_id);
  }
  if (session) {
    std::optional<stdfs::path> again;
    try {
      again = require_ruzorivuv_worktree(app, session_id);
    } catch (const std::exception&) {
    }
    if (again) {
      std::string conversation = trimmed(session->cli_session_id);
      if (conversation.empty()) conversation = sid;
      if (!payload_laid) {
        if (auto bootstrap = pty::empty_session_state_bootstrap(
                session->agent_type, conversation, session_services::sandboxed_launch::agent_own_dir(app, *session))) {
          try {
            vorn::replace_agent_history(*again, *bootstrap);
          } catch (const std::exception& e) {
            logger()->warn("ruzorivuv restore: failed to seed empty session bootstrap for {}: {}", session_id,
                           e.what());
          }
        }
      }
      if (auto failure = pty::clear_native_agent_history(
              session->agent_type, conversation, *again,
              session_services::sandboxed_launch::opencode_runner(app, *session),
              session_services::sandboxed_launch::agent_own_dir(app, *session))) {
        logger()->warn("ruzorivuv restore: failed to clear native agent history for {}: {}", session_id, *failure);
      }
    }
  }
  std::optional<std::string> history;
  try {
    history = vorn::terminal_history_for_commit(bare_repo, sid, commit);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv restore: failed to read checkpoint terminal history for {}: {}", session_id, e.what());
  }
  if (!app.data_dir) return;
  const stdfs::path history_file = pty::line_capture::history_path(*app.data_dir, session_id);
  if (!history) {
    std::error_code ec;
    stdfs::remove(history_file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      logger()->warn("ruzorivuv restore: failed to clear terminal history for {}: {}", session_id, ec.message());
    }
  } else {
    std::error_code ec;
    stdfs::create_directories(history_file.parent_path(), ec);
    if (ec) {
      logger()->warn("ruzorivuv restore: failed to create terminal history dir for {}: {}", session_id,
                     ec.message());
      return;
    }
    try {
      vorn::write_payload_file_atomic(history_file, *history);
    } catch (const std::exception& e) {
      logger()->warn("ruzorivuv restore: failed to persist terminal history for {}: {}", session_id, e.what());
    }
  }
  std::error_code ec;
  stdfs::remove(pty::recording::live_tape_path(*app.data_dir / "recordings", session_id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logger()->warn("ruzorivuv restore: failed to clear DVR live tape for {}: {}", session_id, ec.message());
  }
}

void persist_current_checkpoint_mirror(const state::AppState& app, const std::string& session_id,
                                       const std::optional<std::string>& checkpoint_id) {
  std::shared_lock slot(app.database_slot->mutex);
  if (!app.database_slot->database) return;
  const db::Database& database = *app.database_slot->database;
  std::optional<db::SessionTransactionalStateRow> row;
  try {
    row = db::get_session_transactional_state(database, session_id);
  } catch (const std::exception& e) {
    // Writing defaults now would wipe the stored anchor and remote pointers: skip the write.
    logger()->warn("ruzorivuv restore: failed to read transactional state for {}: {}", session_id, e.what());
    return;
  }
  try {
    if (row) {
      db::set_session_transactional_state(database, session_id, row->publish_anchor_oid, row->last_seen_remote_oid,
                                          row->rewrite_state, checkpoint_id);
    } else {
      db::set_session_transactional_state(database, session_id, std::nullopt, std::nullopt, "clean", checkpoint_id);
    }
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv restore: failed to update current checkpoint mirror for {}: {}", session_id, e.what());
  }
}

RestoreCheckpointResult restore_session_checkpoint_for_state(RestoreCheckpointContext context,
                                                             const state::AppState& app,
                                                             const std::string& session_id,
                                                             const RuntimePorts& ports) {
  const stdfs::path& W = context.worktree_path;
  const stdfs::path& B = context.bare_repo_path;
  const stdfs::path& H = context.store_home;
  const std::string& I = context.short_sid;
  const git_oid T = context.target_oid;
  const std::string target_hex = environment::oid_to_hex(T);

  // Held to the end and dropped: a restore never rolls the history capture back. Without it the
  // restore stops: it clears the agent's conversation.
  auto agent_history = capture_agent_history_for_checkpoint(app, session_id, W, WithoutHistory::Stop);
  capture_extra_live_state_into_session_state(app, session_id, W, ports);
  try {
    terminals_of(app, ports)->kill(session_id);
  } catch (const std::exception&) {
  }

  auto wip_refs_at = [&](const git_oid& commit) {
    try {
      return ruzorivuv::worktree::wip_refs_pointing_at(B, I, commit);
    } catch (const std::exception& e) {
      throw internal_text("ruzorivuv wip lookup failed", e);
    }
  };
  std::vector<std::string> wip_refs = wip_refs_at(T);
  if (!wip_refs.empty()) {
    enum class Decision { Rebased, NeedsBaseUpdate, Current } decision;
    git_oid rebased{};
    std::string rebased_parent_hex;
    std::vector<std::string> consume;
    {
      RepoPtr repo = open_bare(B, "open bare repo for wip restore gate");
      git_commit* wip = nullptr;
      if (int rc = git_commit_lookup(&wip, repo.get(), &T); rc < 0) {
        throw Error::internal(fmt::format("find WIP commit for restore: {}", environment::git2_message(rc)));
      }
      CommitPtr wip_owner(wip);
      git_commit* wip_parent = nullptr;
      if (int rc = git_commit_parent(&wip_parent, wip, 0); rc < 0) {
        throw Error::internal(fmt::format("find WIP parent for restore: {}", environment::git2_message(rc)));
      }
      CommitPtr wip_parent_owner(wip_parent);
      const git_oid W0 = *git_commit_id(wip_parent);
      std::optional<git_oid> U;
      U = ruzorivuv::base_update::resolve_upstream_base_tip(repo.get(), context.seed_branch);
      auto equivalent = find_rebased_equivalent_on_lines(repo.get(), I, T, true);
      if (equivalent) {
        rebased = *equivalent;
        git_commit* r = nullptr;
        if (int rc = git_commit_lookup(&r, repo.get(), &rebased); rc < 0) {
          throw Error::internal(fmt::format("find rebased WIP commit: {}", environment::git2_message(rc)));
        }
        CommitPtr r_owner(r);
        git_commit* rp = nullptr;
        if (int rc = git_commit_parent(&rp, r, 0); rc < 0) {
          throw Error::internal(fmt::format("find rebased WIP parent: {}", environment::git2_message(rc)));
        }
        rebased_parent_hex = environment::oid_to_hex(*git_commit_id(rp));
        git_commit_free(rp);
        auto lines = wip_update_line_refs_pointing_at(repo.get(), I, rebased);
        auto archives = wip_update_archive_refs_for_lines(repo.get(), lines);
        consume = wip_refs_at(T);
        consume.insert(consume.end(), archives.begin(), archives.end());
        consume.insert(consume.end(), lines.begin(), lines.end());
        decision = Decision::Rebased;
      } else {
        bool current = !U || git_oid_equal(&W0, &*U) || git_graph_descendant_of(repo.get(), &W0, &*U) == 1;
        decision = current ? Decision::Current : Decision::NeedsBaseUpdate;
      }
    }
    if (decision == Decision::Rebased) {
      std::string line;
      try {
        line = ruzorivuv::worktree::restore_commit_to_uncommitted(B, H, I, rebased, consume);
      } catch (const std::exception& e) {
        throw internal_text("ruzorivuv rebased wip restore failed", e);
      }
      restore_session_scrollback_from_checkpoint(app, session_id, B, rebased, ports);
      persist_current_checkpoint_mirror(app, session_id, rebased_parent_hex);
      logger()->info(
          "ruzorivuv restore: consumed rebased local WIP for session {}; now on lines/{} with uncommitted WIP contents",
          session_id, line);
      return {"restored", environment::oid_to_hex(rebased)};
    }
    if (decision == Decision::NeedsBaseUpdate) {
      std::string line;
      try {
        line = ruzorivuv::worktree::create_wip_update_line_and_switch(B, H, I, T);
      } catch (const std::exception& e) {
        throw internal_text("ruzorivuv temporary WIP update line creation failed", e);
      }
      logger()->info("ruzorivuv restore: WIP {} requires base update; switched session {} to {}", target_hex,
                     session_id, line);
      return {"base-update-required", target_hex};
    }
  }

  std::optional<std::string> wip_parent_hex;
  {
    RepoPtr repo = open_bare(B, "open bare repo for WIP parent lookup");
    if (auto parent = first_parent(repo.get(), T)) wip_parent_hex = environment::oid_to_hex(*parent);
  }
  std::optional<std::string> wip_line;
  try {
    wip_line = ruzorivuv::worktree::restore_wip_to_uncommitted(B, H, I, T);
  } catch (const std::exception& e) {
    throw internal_text("ruzorivuv wip restore failed", e);
  }
  if (wip_line) {
    restore_session_scrollback_from_checkpoint(app, session_id, B, T, ports);
    persist_current_checkpoint_mirror(app, session_id, wip_parent_hex);
    logger()->info("ruzorivuv restore: consumed local WIP for session {}; now on lines/{} with uncommitted WIP contents",
                   session_id, *wip_line);
    return {"restored", target_hex};
  }
  RestoreTarget target = resolve_restore_target_for_current_base(B, I, context.seed_branch, T);
  if (auto* line_ref = std::get_if<std::string>(&target)) {
    try {
      ruzorivuv::worktree::switch_to_line_ref(B, H, I, *line_ref);
    } catch (const std::exception& e) {
      throw internal_text("ruzorivuv line switch failed", e);
    }
    return {"base-update-required", context.checkpoint_id};
  }
  const git_oid C = std::get<git_oid>(target);
  const std::string c_hex = environment::oid_to_hex(C);
  std::string line;
  try {
    line = ruzorivuv::worktree::restore_to(B, H, I, C);
  } catch (const std::exception& e) {
    throw internal_text("ruzorivuv restore failed", e);
  }
  restore_session_scrollback_from_checkpoint(app, session_id, B, C, ports);
  persist_current_checkpoint_mirror(app, session_id, c_hex);
  push_refs(app, session_id, ports);
  logger()->info("ruzorivuv restore: session {} now on lines/{} at {}", session_id, line, context.checkpoint_id);
  return {"restored", c_hex};
}

RestoreCheckpointResult run_restore_session_checkpoint_with_events(RestoreCheckpointContext context,
                                                                   const state::AppState& app,
                                                                   const std::string& session_id,
                                                                   const RuntimePorts& ports) {
  events::emit_event(*app.events, session_services::kSessionRestoreStarted, session_services::SessionLifecyclePayload{session_id});
  try {
    auto result = restore_session_checkpoint_for_state(std::move(context), app, session_id, ports);
    events::emit_event(*app.events, session_services::kSessionRestoreComplete, session_services::SessionLifecyclePayload{session_id});
    return result;
  } catch (const std::exception&) {
    Error error = to_error(std::current_exception());
    events::emit_event(*app.events, session_services::kSessionRestoreFailed,
                       session_services::SessionRestoreFailedPayload{session_id, error.display()});
    throw error;
  }
}

RestoreCheckpointResult restore_session_checkpoint_with_events(const state::AppState& app,
                                                               const std::string& session_id,
                                                               const std::string& checkpoint_id,
                                                               const RuntimePorts& ports) {
  environment::git2_init();
  git_oid target{};
  if (int rc = git_oid_fromstrn(&target, checkpoint_id.data(), checkpoint_id.size()); rc < 0) {
    throw Error::invalid_operation(fmt::format("Ruzorivuv checkpoint id must be a commit OID; got {}: {}",
                                               checkpoint_id, environment::git2_message(rc)));
  }
  auto context = prepare_restore_context_for_target(checkpoint_id, app, session_id, target);
  return run_restore_session_checkpoint_with_events(std::move(context), app, session_id, ports);
}

}  // namespace vornelith::workspace
