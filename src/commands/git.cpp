#include "commands/git.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "environment/git_credentials.hpp"
#include "publishing/git_operations.hpp"
#include "session_services/session_events.hpp"
#include "publishing/session_publish.hpp"
#include "session_services/session_services.hpp"
#include "environment/git_service.hpp"
#include "environment/merge_tools.hpp"
#include "events/events.hpp"
#include "project_config/loading.hpp"
#include "ruzorivuv/external_commits.hpp"
#include "ruzorivuv/fetch_reconcile.hpp"
#include "ruzorivuv/outbox.hpp"
#include "ruzorivuv/record_push.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "session/session_manager.hpp"
#include "settings/shared_settings.hpp"
#include "state/app_state.hpp"

namespace vornelith::commands {

namespace {

using environment::GitService;

// ----- the working tree ---------------------------------------------------------------------------

std::string git_commit(state::AppState&, std::string path, std::string message, std::optional<std::string>) {
  return GitService::open(path).commit(message);
}

std::string git_rebase(state::AppState&, std::string path, std::string base_branch) {
  return GitService::open(path).rebase_onto(base_branch);
}

std::string git_continue_rebase(state::AppState&, std::string path) {
  return GitService::open(path).continue_rebase();
}

void git_abort_rebase(state::AppState&, std::string path) { GitService::open(path).abort_rebase(); }

std::string git_merge_branch(state::AppState&, std::string path, std::string branch_name) {
  return GitService::open(path).merge_branch(branch_name);
}

std::string git_merge_from_base(state::AppState&, std::string path, std::string base_branch) {
  auto repo = GitService::open(path);
  if (repo.has_origin_remote()) return repo.merge_remote_branch("origin/" + base_branch);
  return repo.merge_branch(base_branch);
}

std::string git_integrate_from_base(state::AppState&, std::string path, std::string base_branch) {
  return GitService::open(path).integrate_from_base(base_branch);
}

void git_abort_merge(state::AppState&, std::string path) { GitService::open(path).abort_merge(); }

std::string git_complete_merge(state::AppState&, std::string path, std::string message) {
  return GitService::open(path).complete_merge(message);
}

std::vector<std::string> git_get_conflicts(state::AppState&, std::string path) {
  return GitService::open(path).get_conflict_files();
}

void git_resolve_conflict(state::AppState&, std::string path, std::string file_path, std::string strategy) {
  auto repo = GitService::open(path);
  if (strategy == "ours") return repo.resolve_conflict_ours(file_path);
  if (strategy == "theirs") return repo.resolve_conflict_theirs(file_path);
  if (strategy == "accept") return repo.resolve_conflict_accept(file_path);
  throw Error::git(fmt::format("Unknown conflict resolution strategy: '{}'. Use 'ours', 'theirs', or 'accept'.",
                               strategy));
}

// ----- repository facts ---------------------------------------------------------------------------

struct GitUserConfig {
  std::optional<std::string> name;
  std::optional<std::string> email;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("name", &GitUserConfig::name), field("email", &GitUserConfig::email));
  }
};

environment::FileInfo git_file_info(state::AppState&, std::string path, std::string file_path) {
  return GitService::open(path).file_info(file_path);
}

std::string git_read_binary_file(state::AppState&, std::string path, std::string file_path) {
  return GitService::open(path).read_binary_file(file_path);
}

std::optional<std::string> git_remote_url(state::AppState&, std::string path) {
  return GitService::open(path).get_remote_url();
}

codec::Json git_detect_branches(state::AppState&, std::string path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw Error::user_message(fmt::format(
        "The repository folder is missing on disk ({}). Restore the folder, or remove the project and import it again.",
        path));
  auto [dev, prod] = GitService::open(path).detect_default_branches();
  codec::Json out = codec::Json::array();
  out.push_back(dev);
  out.push_back(prod ? codec::Json(*prod) : codec::Json(nullptr));
  return out;
}

GitUserConfig git_get_user_config(state::AppState&, std::string path) {
  auto [name, email] = GitService::open(path).get_user_config();
  return {name, email};
}

void git_set_user_config(state::AppState&, std::string path, std::optional<std::string> name,
                         std::optional<std::string> email) {
  GitService::open(path).set_user_config(name, email);
}

// ----- merge tools --------------------------------------------------------------------------------

std::vector<environment::merge_tools::MergeToolInfo> git_detect_merge_tools(state::AppState&) {
  return environment::merge_tools::detect_available_tools("linux");
}

void git_launch_merge_tool(state::AppState& app, std::string path, std::string file_path) {
  std::string tool;
  {
    std::shared_lock lock(app.settings->mutex);
    tool = app.settings->config.merge_tool.linux;
  }
  if (tool.empty()) {
    auto best = environment::merge_tools::find_best_tool();
    if (!best) throw Error::git("No merge tool configured or detected. Configure one in Settings.");
    tool = best->id;
  }
  GitService::open(path).launch_merge_tool(file_path, tool);
}

// ----- publishing and pushing ---------------------------------------------------------------------

// {"tip", "trackingRefSet", "message"} (publishing::session_publish::PublishAnswer).
Json publish_session_branch(state::AppState& app, std::string session_id, std::optional<std::string>,
                            std::string, std::optional<bool> allow_clobber) {
  return codec::encode(
      publishing::session_publish::publish_session_branch(session_id, app, allow_clobber.value_or(false)));
}

void push_project_branch(state::AppState& app, std::string project_id, std::string branch) {
  auto auth = session_services::git_provider::resolve_project_git_auth(app, project_id);
  auto project = db::get_project(app.database(), project_id);
  auto repo = GitService::open(project.path);
  // The force replaces only what the last fetch saw there: a branch another device moved since is
  // refused, never overwritten.
  repo.push_branch(branch, auth, repo.tracking_tip(branch));
}

// ----- the project fetch --------------------------------------------------------------------------

std::shared_ptr<spdlog::logger> git_log() {
  static auto l = log::get("vornelith::commands::git");
  return l;
}

void git_fetch(state::AppState& app, std::string path, std::optional<std::string> project_id) {
  std::optional<environment::GitRemoteAuth> auth;
  std::optional<std::string> clone_url;
  if (project_id) {
    try {
      auto project = db::get_project(app.database(), *project_id);
      if (project.clone_url && !project.clone_url->empty()) clone_url = project.clone_url;
      auth = session_services::git_provider::resolve_project_git_auth(app, *project_id);
    } catch (const std::exception&) {
      // No database or no such project: fetched without credentials, the store left alone.
      auth.reset();
      clone_url.reset();
    }
  }

  {
    auto repo = GitService::open(path);
    repo.fetch_all(auth);
    repo.normalize_managed_base_branches(project_config::managed_base_branches(path));
  }
  if (!project_id) return;

  if (clone_url) {
    auto store = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *clone_url);
    if (store) {
      if (auto failure = ruzorivuv::bare_fetch::fetch_ruzorivuv_bare_repo(*store, *clone_url, auth))
        throw Error::internal(*failure);
      if (auth) {
        try {
          ruzorivuv::publish::push_all_session_meta(*store,
                                                    publishing::session_publish::publish_auth_from_remote_auth(auth));
        } catch (const std::exception& e) {
          throw Error::internal(fmt::format("ruzorivuv session ref push failed: {}", e.what()));
        }
        try {
          ruzorivuv::tombstone::push_pending_lifecycle_ops(*store,
                                                           publishing::session_publish::publish_auth_from_remote_auth(auth));
        } catch (const std::exception& e) {
          throw Error::internal(fmt::format("ruzorivuv lifecycle push failed: {}", e.what()));
        }
      }
    }
  }

  std::shared_ptr<session::SessionManager> manager;
  try {
    manager = app.session_service();
  } catch (const std::exception&) {
    return;
  }
  try {
    manager->refresh_project_transactional_states(*project_id);
  } catch (const std::exception& e) {
    git_log()->warn("Fetch succeeded for project {} but transactional state refresh failed: {}", *project_id,
                    e.what());
  }
}

// ----- commits pushed onto a session's branch from elsewhere --------------------------------------

struct ImportExternalCommitsResultDto {
  uint64_t imported_count = 0;
  std::optional<std::string> imported_tip;
  std::optional<std::string> imported_line_ref;
  bool switched_current_line = false;
  static constexpr auto fields() {
    using codec::field;
    using R = ImportExternalCommitsResultDto;
    return codec::field_list(field("importedCount", &R::imported_count), field("importedTip", &R::imported_tip),
                           field("importedLineRef", &R::imported_line_ref),
                           field("switchedCurrentLine", &R::switched_current_line));
  }
};

publishing::session_publish::ExternalBranchStateDto get_session_external_branch_state(state::AppState& app,
                                                                                  std::string session_id) {
  return publishing::session_publish::inspect_external_branch_state_for_session(session_id, app);
}

ImportExternalCommitsResultDto import_session_external_commits(state::AppState& app, std::string session_id) {
  if (!app.online->load()) throw Error::invalid_operation("Cannot import remote commits while offline.");
  auto ctx = publishing::session_publish::resolve_ruzorivuv_publish_context(app, session_id);
  auto outcome = ruzorivuv::publish::import_external_commits(
      ctx.bare_repo_path, ctx.store_home, ctx.short_sid, ctx.branch_name,
      publishing::session_publish::publish_auth_from_remote_auth(ctx.auth));
  ImportExternalCommitsResultDto result;
  if (!outcome) return result;
  result.imported_count = outcome->imported_count;
  result.imported_tip = outcome->imported_tip;
  result.imported_line_ref = outcome->imported_line_ref;
  result.switched_current_line = outcome->advanced_current_line;

  const std::string& tip = outcome->imported_tip;
  std::optional<db::Database> db;
  try {
    db = app.database();
  } catch (const std::exception&) {
  }
  if (db) {
    std::optional<std::string> current = tip;
    if (!outcome->advanced_current_line) {
      current.reset();
      try {
        if (auto row = db::get_session_transactional_state(*db, session_id)) current = row->current_checkpoint_id;
      } catch (const std::exception&) {
      }
    }
    try {
      db::set_session_transactional_state(*db, session_id, tip, tip, "clean", current);
    } catch (const std::exception& e) {
      git_log()->warn("external import: failed to update transactional state for {}: {}", session_id, e.what());
    }
    try {
      db::set_session_last_published_checkpoint_id(*db, session_id, tip);
    } catch (const std::exception& e) {
      git_log()->warn("external import: failed to set last_published_checkpoint_id for {}: {}", session_id,
                      e.what());
    }
  }
  events::emit_event(*app.events, session_services::kSessionPublished, session_services::SessionPublishedPayload{session_id, tip});
  return result;
}

void discard_session_external_commits(state::AppState& app, std::string session_id) {
  if (!app.online->load()) throw Error::invalid_operation("Cannot discard remote commits while offline.");
  auto ctx = publishing::session_publish::resolve_ruzorivuv_publish_context(app, session_id);
  ruzorivuv::publish::discard_external_commits(ctx.bare_repo_path, ctx.short_sid, ctx.branch_name,
                                               publishing::session_publish::publish_auth_from_remote_auth(ctx.auth));
}

// ----- the release workflow -----------------------------------------------------------------------

void git_create_tag(state::AppState& app, std::string path, std::string project_id, std::string tag_name,
                    std::string message, std::optional<std::string> branch) {
  auto auth = session_services::git_provider::resolve_project_git_auth(app, project_id);
  publishing::git_operations::create_tag(path, auth, tag_name, message, branch);
}

std::vector<publishing::git_operations::DetectedVersionFile> git_detect_version_files(state::AppState&, std::string path,
                                                                                std::optional<std::string> branch) {
  return publishing::git_operations::detect_version_files(path, branch);
}

void git_bump_version(state::AppState&, std::string path, std::vector<std::string> files, std::string old_version,
                      std::string new_version, std::optional<std::string> expected_branch) {
  publishing::git_operations::bump_version(path, files, old_version, new_version, expected_branch);
}

std::vector<publishing::git_operations::TargetBranch> git_list_target_branches(state::AppState&, std::string path) {
  return publishing::git_operations::list_target_branches(path);
}

publishing::git_operations::PromoteResult git_promote_branch(state::AppState& app, std::string path,
                                                         std::string project_id, std::string source_branch,
                                                         std::string target_branch) {
  auto auth = session_services::git_provider::resolve_project_git_auth(app, project_id);
  return publishing::git_operations::promote_branch(path, auth, source_branch, target_branch);
}

}  // namespace

void register_git_commands(CommandTable& table) {
  table.add("git_commit", git_commit, {"path", "message", "session_id"});
  table.add("git_rebase", git_rebase, {"path", "base_branch"});
  table.add("git_continue_rebase", git_continue_rebase, {"path"});
  table.add("git_abort_rebase", git_abort_rebase, {"path"});
  table.add("git_merge_branch", git_merge_branch, {"path", "branch_name"});
  table.add("git_merge_from_base", git_merge_from_base, {"path", "base_branch"});
  table.add("git_integrate_from_base", git_integrate_from_base, {"path", "base_branch"});
  table.add("git_abort_merge", git_abort_merge, {"path"});
  table.add("git_complete_merge", git_complete_merge, {"path", "message"});
  table.add("git_get_conflicts", git_get_conflicts, {"path"});
  table.add("git_resolve_conflict", git_resolve_conflict, {"path", "file_path", "strategy"});

  table.add("git_file_info", git_file_info, {"path", "file_path"});
  table.add("git_read_binary_file", git_read_binary_file, {"path", "file_path"});
  table.add("git_remote_url", git_remote_url, {"path"});
  table.add("git_detect_branches", git_detect_branches, {"path"});
  table.add("git_get_user_config", git_get_user_config, {"path"});
  table.add("git_set_user_config", git_set_user_config, {"path", "name", "email"});

  table.add("publish_session_branch", publish_session_branch,
            {"session_id", "commit_message", "target_checkpoint_id", "allow_clobber"});
  table.add("push_project_branch", push_project_branch, {"project_id", "branch"});
  table.add("git_fetch", git_fetch, {"path", "project_id"});
  table.add("get_session_external_branch_state", get_session_external_branch_state, {"session_id"});
  table.add("import_session_external_commits", import_session_external_commits, {"session_id"});
  table.add("discard_session_external_commits", discard_session_external_commits, {"session_id"});
  table.add("git_create_tag", git_create_tag, {"path", "project_id", "tag_name", "message", "branch"});
  table.add("git_detect_version_files", git_detect_version_files, {"path", "branch"});
  table.add("git_bump_version", git_bump_version, {"path", "files", "old_version", "new_version", "expected_branch"});
  table.add("git_list_target_branches", git_list_target_branches, {"path"});
  table.add("git_promote_branch", git_promote_branch, {"path", "project_id", "source_branch", "target_branch"});

  table.add("git_detect_merge_tools", git_detect_merge_tools);
  table.add("git_launch_merge_tool", git_launch_merge_tool, {"path", "file_path"}, Reach::DesktopOnly);
}

}  // namespace vornelith::commands
