#include "session/session_deletion.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "session_services/private_agent_settings.hpp"
#include "session_services/sandboxed_launch.hpp"
#include "session_services/session_workspace.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "environment/git_service.hpp"
#include "environment/worktree_manager.hpp"
#include "project_config/loading.hpp"
#include "pty/line_capture.hpp"
#include "pty/recording_tape.hpp"
#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "session/helpers.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session::session_deletion {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::session::session_deletion"); }

bool path_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

bool is_protected(const stdfs::path& repo, const std::string& branch) {
  try {
    helpers::reject_protected_branch(repo, branch);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

// The stored name and, for a soft-delete name, the name the branch had before the delete.
std::vector<std::string> names_of(const std::string& branch) {
  std::vector<std::string> names{branch};
  if (auto original = helpers::extract_original_branch_name(branch)) names.push_back(*original);
  return names;
}

// The application's data directory, or the system temporary directory before start-up set it.
stdfs::path data_dir_of(const state::AppState& app) {
  if (app.data_dir) return *app.data_dir;
  logger()->error("data_dir accessed before initialization, falling back to temp dir");
  return stdfs::temp_directory_path();
}

std::optional<std::string> fresh_pr_state(state::AppState& app, const std::string& project_id, int64_t number,
                                          const accounts::git_provider::ForgeClientResolver& resolve) {
  try {
    auto client = resolve(app, project_id);
    if (!client) return std::nullopt;
    return client->get_pull_request(number).state;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the store holds a recording for the session's current checkpoint.
bool store_has_recording(const db::Database& db, const db::DeletedSessionRow& row) {
  try {
    const auto state = db::get_session_transactional_state(db, row.id);
    if (!state || !state->current_checkpoint_id) return false;
    const auto oid = environment::parse_full_oid(*state->current_checkpoint_id);
    if (!oid) return false;
    const auto project = db::get_project(db, row.project_id);
    if (!project.clone_url || project.clone_url->empty()) return false;
    const auto bare =
        ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *project.clone_url);
    if (!bare) return false;
    return ruzorivuv::vorn::recording_asciicast_for_commit(*bare, short_sid_for_session_id(row.id), *oid, "")
        .has_value();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

SessionInfo deleted_session_info_from_db(const db::Database& database, const std::string& session_id) {
  auto row = database.query_one(
      "SELECT project_id, branch_name, base_branch, pr_number, pr_state FROM sessions_v2 WHERE id = ?1", session_id);
  if (!row) throw Error::not_found(fmt::format("Session not found: {}", session_id));
  SessionInfo info;
  info.id = session_id;
  info.project_id = row->get<std::string>("project_id");
  info.branch_name = row->get<std::optional<std::string>>("branch_name");
  info.base_branch = row->get<std::optional<std::string>>("base_branch");
  info.pr_number = row->get<std::optional<int64_t>>("pr_number");
  info.pr_state = row->get<std::optional<std::string>>("pr_state");
  info.status = SessionStatus::Closed;
  return info;
}

std::optional<SessionInfo> active_or_deleted_session_info(state::AppState& app, const std::string& session_id) {
  try {
    if (auto live = app.session_service()->get_session(session_id)) return live;
  } catch (const std::exception&) {
  }
  std::shared_lock slot(app.database_slot->mutex);
  if (!app.database_slot->database) return std::nullopt;
  try {
    return deleted_session_info_from_db(*app.database_slot->database, session_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::pair<bool, uint32_t> deletion_uncommitted_summary(const stdfs::path& dir) {
  std::optional<environment::GitService> git;
  try {
    git.emplace(environment::GitService::open(dir.string()));
  } catch (const std::exception&) {
    return {false, 0};
  }
  try {
    const auto count = static_cast<uint32_t>(git->status_with_base(std::nullopt).files.size());
    return {count != 0, count};
  } catch (const std::exception& e) {
    // A repository whose status cannot be read may hold anything: never let it pass as clean.
    logger()->warn("Deletion safety: status of {} failed, counting it as uncommitted work: {}",
                   utf8::to_valid(dir.native()), e.what());
    return {true, 0};
  }
}

bool deletion_branch_is_merged(const stdfs::path& repo, const std::optional<std::string>& branch,
                               const std::string& base) {
  if (!branch) return true;
  try {
    return environment::GitService::open(repo.string()).is_branch_merged(*branch, base);
  } catch (const std::exception&) {
    return false;
  }
}

bool deletion_remote_branch_exists(const stdfs::path& repo, const std::optional<std::string>& branch) {
  if (!branch) return false;
  try {
    const auto git = environment::GitService::open(repo.string());
    for (const auto& name : names_of(*branch)) {
      if (git.resolve_ref_oid("refs/remotes/origin/" + name)) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

bool deletion_branch_is_protected(const stdfs::path& repo, const std::optional<std::string>& branch) {
  if (!branch) return false;
  for (const auto& name : names_of(*branch)) {
    if (is_protected(repo, name)) return true;
  }
  return false;
}

DeletionSafetyCheck deletion_safety_check_for_state(state::AppState& app, const std::string& session_id,
                                                    const accounts::git_provider::ForgeClientResolver& resolve_forge) {
  SessionInfo session;
  {
    auto manager = app.session_service();
    if (auto live = manager->get_session(session_id)) {
      session = *live;
    } else {
      std::shared_lock slot(app.database_slot->mutex);
      if (!app.database_slot->database) throw Error::internal("Database not initialized");
      session = deleted_session_info_from_db(*app.database_slot->database, session_id);
    }
  }
  std::optional<std::string> fresh_state;
  if (session.pr_number) fresh_state = fresh_pr_state(app, session.project_id, *session.pr_number, resolve_forge);
  const auto data_dir = data_dir_of(app);

  std::shared_lock slot(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  const auto project = db::get_project(*app.database_slot->database, session.project_id);
  const stdfs::path repo = project.path;

  DeletionSafetyCheck check;
  // A store session works in its store worktree, an older one in its own directory: the project
  // checkout holds their edits only when neither exists.
  const auto store_worktree = session_services::session_workspace::worktree_location(ruzorivuv::repo_path::vornelith_home(),
                                                                          short_sid_for_session_id(session.id));
  const auto worktree = helpers::worktree_path(data_dir, session.project_id, session.id);
  std::tie(check.has_uncommitted_changes, check.uncommitted_file_count) = deletion_uncommitted_summary(
      path_exists(store_worktree) ? store_worktree : path_exists(worktree) ? worktree : repo);
  const std::string base =
      session.base_branch ? *session.base_branch : project_config::resolve_dev_prod_branches(repo).development;
  check.is_merged = deletion_branch_is_merged(repo, session.branch_name, base);
  if (session.pr_number) {
    check.pr_number = session.pr_number;
    const auto& state = fresh_state ? fresh_state : session.pr_state;
    check.has_open_pr = !(state && (*state == "merged" || *state == "closed"));
  }
  check.has_remote_branch = deletion_remote_branch_exists(repo, session.branch_name);
  check.is_protected_branch = deletion_branch_is_protected(repo, session.branch_name);
  check.other_devices_attached = false;
  check.branch_name = session.branch_name;
  check.base_branch = base;
  return check;
}

std::vector<DeletedSessionResponse> list_deleted_session_responses(state::AppState& app,
                                                                   const std::string& project_id) {
  const auto data_dir = data_dir_of(app);
  std::shared_lock slot(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  const auto& db = *app.database_slot->database;
  std::optional<stdfs::path> repo;
  try {
    repo = db::get_project(db, project_id).path;
  } catch (const std::exception&) {
  }
  std::optional<environment::GitService> git;
  if (repo) {
    try {
      git.emplace(environment::GitService::open(repo->string()));
    } catch (const std::exception&) {
    }
  }
  std::vector<DeletedSessionResponse> out;
  for (const auto& row : db::list_deleted_sessions_for_project(db, project_id)) {
    DeletedSessionResponse r;
    r.id = row.id;
    r.project_id = row.project_id;
    r.agent_config_id = row.agent_config_id;
    r.agent_type = row.agent_type.value_or("unknown");
    r.title = row.title;
    r.branch_name = row.branch_name;
    if (row.branch_name) {
      if (auto original = helpers::extract_original_branch_name(*row.branch_name)) r.branch_name = original;
    }
    r.pr_url = row.pr_url;
    r.pr_number = row.pr_number;
    r.pr_state = row.pr_state;
    r.branch_status = "gone";
    if (row.branch_name && git) {
      try {
        if (git->local_branch_exists(*row.branch_name)) {
          r.branch_status = "local";
        } else if (git->remote_branch_exists(*row.branch_name)) {
          r.branch_status = "remote";
        }
      } catch (const std::exception&) {
      }
    }
    r.has_history = path_exists(pty::line_capture::history_path(data_dir, row.id));
    r.has_recording = path_exists(pty::recording::live_tape_path(data_dir / "recordings", row.id)) ||
                      store_has_recording(db, row);
    r.deleted_at = row.deleted_at.value_or("");
    r.created_at = row.created_at;
    out.push_back(std::move(r));
  }
  return out;
}

void permanently_delete_session_row_for_state(state::AppState& app, const std::string& session_id,
                                              bool delete_remote_branch, bool keep_branch) {
  auto manager = app.session_service();
  const auto& slot = *manager->database_slot();
  std::optional<std::string> stored_branch;
  std::string project_id;
  {
    std::shared_lock lock(slot.mutex);
    if (!slot.database) throw Error::internal("Database not initialized");
    auto row = slot.database->query_one(
        "SELECT branch_name, project_id FROM sessions_v2 WHERE id = ?1 AND deleted_at IS NOT NULL", session_id);
    if (!row) throw Error::not_found(fmt::format("Deleted session not found: {}", session_id));
    stored_branch = row->get<std::optional<std::string>>("branch_name");
    project_id = row->get<std::string>("project_id");
  }
  // The session's own agent settings go with it (its sign-in copies and their record among them),
  // removed beneath their directory with no link followed (a link the agent left there, and the
  // hard links an earlier version made to the user's sign-in files, go as themselves: the user's
  // files stay), even while something of the sandbox still writes there.
  if (!session_id.empty() && session_id.find('/') == std::string::npos && session_id.find("..") == std::string::npos) {
    const stdfs::path dir = session_services::private_agent_settings::session_dir(data_dir_of(app), session_id);
    try {
      if (stdfs::exists(dir.parent_path())) fs::beneath::Root(dir.parent_path()).remove_all(session_id);
    } catch (const std::exception& e) {
      logger()->warn("Failed to remove the agent settings of session {}: {}", session_id, e.what());
    }
    // Its pasted images too, the same way.
    if (auto pastes = session_services::sandboxed_launch::session_paste_dir(app, session_id)) {
      try {
        if (stdfs::exists(pastes->parent_path())) fs::beneath::Root(pastes->parent_path()).remove_all(session_id);
      } catch (const std::exception& e) {
        logger()->warn("Failed to remove the pasted images of session {}: {}", session_id, e.what());
      }
    }
  }
  std::optional<std::string> branch = keep_branch ? std::nullopt : stored_branch;
  bool remote_wanted = delete_remote_branch && !keep_branch;
  std::optional<std::string> remote_branch;
  if (branch) remote_branch = helpers::extract_original_branch_name(*branch).value_or(*branch);

  std::optional<stdfs::path> repo;
  {
    std::shared_lock lock(slot.mutex);
    if (slot.database) {
      try {
        repo = db::get_project(*slot.database, project_id).path;
      } catch (const std::exception&) {
      }
    }
  }
  if (repo) {
    // A protected name is never deleted, locally or on the remote; for a soft-delete name the
    // name it had before the delete decides too, since that is the name the remote still carries.
    if (branch) {
      for (const auto& name : names_of(*branch)) {
        if (is_protected(*repo, name)) {
          logger()->warn(
              "Skipping branch deletion for permanently-deleted session {}: '{}' is a protected branch under current "
              "project config",
              session_id, name);
          branch.reset();
          remote_branch.reset();
          break;
        }
      }
    }
    try {
      const auto worktrees = environment::WorktreeManager::open(repo->string());
      try {
        worktrees.remove_worktree("session-" + session_id, true);
      } catch (const std::exception&) {
      }
      const auto dir = helpers::worktree_path(manager->base_dir(), project_id, session_id);
      std::error_code ec;
      if (stdfs::exists(dir, ec)) stdfs::remove_all(dir, ec);
      if (branch) {
        try {
          worktrees.delete_branch(*branch, true);
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception&) {
    }
    if (remote_wanted && remote_branch) {
      try {
        const auto git = environment::GitService::open(repo->string());
        if (git.remote_branch_exists(*remote_branch)) {
          std::optional<environment::GitRemoteAuth> auth;
          if (auto token = manager->forge_token_for_project(project_id)) {
            auth = environment::GitRemoteAuth{token->token, token->is_bitbucket_oauth, token->host, token->clone_url};
          }
          try {
            git.delete_remote_branch(*remote_branch, auth);
          } catch (const std::exception& e) {
            logger()->warn("Failed to delete remote branch {} during permanent delete: {}", *remote_branch,
                           environment::redact_urls_in_text(e.what()));
          }
        }
      } catch (const std::exception&) {
      }
    }
  }

  // The store worktree too: the soft delete's background teardown may not have run yet, and once
  // the row is gone nothing would remove it. The store's refs are the store clean-up's to keep.
  manager->tear_down_store_worktree(session_id, project_id);

  const auto removed = pty::recording::delete_session_recordings(manager->base_dir() / "recordings", session_id);
  if (removed > 0) logger()->info("Deleted {} recording file(s) for session {}", removed, session_id);

  {
    std::shared_lock lock(slot.mutex);
    if (!slot.database) throw Error::internal("Database not initialized");
    const auto deleted = slot.database->write([&](db::Connection& c) {
      c.execute("DELETE FROM guest_agents WHERE parent_session_id = ?1", session_id);
      return c.execute("DELETE FROM sessions_v2 WHERE id = ?1", session_id);
    });
    if (deleted == 0) throw Error::not_found(fmt::format("Session not found: {}", session_id));
    environment::git_door::forget_session_record(short_sid_for_session_id(session_id));
  }
  manager->remove_session(session_id);
  logger()->info("Permanently deleted session: {}", session_id);
}

}  // namespace vornelith::session::session_deletion
