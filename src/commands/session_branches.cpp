#include "commands/session_branches.hpp"

#include <fmt/format.h>
#include <git2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <shared_mutex>
#include <system_error>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/runtime_settings.hpp"
#include "environment/gitlinks.hpp"
#include "environment/git_credentials.hpp"
#include "environment/git_door.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/proxy.hpp"
#include "session_services/session_events.hpp"
#include "session_services/session_services.hpp"
#include "environment/git2.hpp"
#include "environment/git_service.hpp"
#include "events/events.hpp"
#include "project_config/loading.hpp"
#include "pty/pty_manager.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "session/helpers.hpp"
#include "session/picker_api.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"
#include "workspace/session_branch.hpp"
#include "workspace/workspace_state.hpp"
#include "workspace/worktree_access.hpp"

namespace vornelith::commands::sessions {

namespace {

using codec::Json;
namespace stdfs = std::filesystem;

auto logger() { return log::get("vornelith::commands::sessions"); }

session::SessionInfo session_or_not_found(session::SessionManager& manager, const std::string& session_id) {
  auto session = manager.get_session(session_id);
  if (!session) throw Error::not_found(fmt::format("Session not found: {}", session_id));
  return *session;
}

// Refuses a published session (`refusal` is the command's own text) and answers its project.
db::Project unpublished_project(state::AppState& app, const session::SessionInfo& session,
                                const std::string& refusal) {
  std::shared_lock slot(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  const auto& database = *app.database_slot->database;
  if (workspace::read_session_published_oid_for_session(database, session)) {
    throw Error::invalid_operation(refusal);
  }
  return db::get_project(database, session.project_id);
}

// The last segment of the branch, a dot, the project's slug; lower case.
std::string subdomain_for_branch(std::string_view branch, std::string_view project_name) {
  std::string sub = session::helpers::branch_suffix(branch) + "." + db::slugify(project_name);
  std::transform(sub.begin(), sub.end(), sub.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return sub;
}

void move_domain_routes(state::AppState& app, const std::string& from, const std::string& to, int32_t port) {
  std::shared_ptr<local_domains::DnsServer> dns;
  std::shared_ptr<local_domains::ReverseProxy> proxy;
  {
    std::shared_lock lock(app.dns_server->mutex);
    dns = app.dns_server->server;
  }
  {
    std::shared_lock lock(app.reverse_proxy->mutex);
    proxy = app.reverse_proxy->proxy;
  }
  if (dns) dns->remove_route(from);
  if (proxy) proxy->remove_route(from);
  if (dns) dns->add_route(to, "127.0.0.1");
  if (proxy) proxy->add_route(to, "127.0.0.1", static_cast<uint16_t>(port));
  logger()->info("Swapped domain routes: {}.vorn -> {}.vorn", from, to);
}

// The session's domain follows its branch: a new subdomain in the row and the record, and the
// routes when the domain is active.
void update_session_domain_for_branch_change(state::AppState& app, session::SessionManager& manager,
                                             const std::string& session_id, const std::string& branch,
                                             const std::string& project_name, session_services::BranchRenameResult& result) {
  const auto info = manager.get_session_domain_info(session_id);
  if (!info) return;
  const std::string subdomain = subdomain_for_branch(branch, project_name);
  if (subdomain == info->subdomain) return;
  {
    std::shared_lock slot(app.database_slot->mutex);
    if (app.database_slot->database) {
      try {
        db::set_session_domain(*app.database_slot->database, session_id, subdomain, info->port);
      } catch (const std::exception& e) {
        logger()->warn("Failed to update subdomain in DB: {}", e.what());
      }
    }
  }
  manager.set_session_subdomain(session_id, subdomain);
  if (info->active) move_domain_routes(app, info->subdomain, subdomain, info->port);
  result.subdomain_updated = true;
  result.new_subdomain = subdomain;
}

// The project's remote-tracking refs brought up to date; never fails.
void refresh_project_remotes(state::AppState& app, const db::Project& project) {
  std::optional<environment::GitService> git;
  try {
    git.emplace(environment::GitService::open(project.path));
  } catch (const std::exception&) {
    return;
  }
  std::optional<environment::GitRemoteAuth> auth;
  try {
    auth = session_services::git_provider::resolve_project_git_auth(app, project.id);
  } catch (const std::exception&) {
    auth.reset();
  }
  try {
    git->fetch_all(auth);
  } catch (const std::exception& e) {
    logger()->warn("Failed to fetch before base branch switch: {}", e.what());
    return;
  }
  try {
    git->normalize_managed_base_branches(project_config::managed_base_branches(project.path));
  } catch (const std::exception& e) {
    logger()->warn("Failed to normalize managed base refs before base branch switch: {}", e.what());
  }
}

// Read where the worktree may be read: a sandboxed session's under its walls.
bool has_uncommitted_changes(git_repository* repo) {
  size_t count = 0;
  environment::git_door::worktree_step(repo, [&](git_repository* on) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    // Gitlinks passed by (libgit2 would open each nested repository), compared after.
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
    git_index* raw_index = nullptr;
    if (int rc = git_repository_index(&raw_index, on); rc < 0) {
      throw Error::git(fmt::format("Failed to read worktree status: {}", environment::git2_message(rc)));
    }
    environment::IndexPtr index(raw_index);
    environment::gitlinks::Unmarked unmarked(raw_index);
    git_status_list* raw = nullptr;
    if (int rc = git_status_list_new(&raw, on, &options); rc < 0) {
      throw Error::git(fmt::format("Failed to read worktree status: {}", environment::git2_message(rc)));
    }
    count = git_status_list_entrycount(raw) + environment::gitlinks::commit_changes(on);
    git_status_list_free(raw);
  });
  return count > 0;
}

// Resets the session's own worktree directory to origin's new base, provided its branch has no
// commits beyond origin's old base and nothing uncommitted. A directory that is missing or no
// repository of its own is left alone.
void reset_session_worktree_to_base(const stdfs::path& worktree, const std::string& session_id,
                                    const std::string& old_base, const std::string& new_base) {
  std::error_code ec;
  if (!stdfs::is_directory(worktree, ec)) return;
  environment::git2_init();
  git_repository* raw = nullptr;
  if (environment::git_door::open_ext(&raw, worktree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return;
  environment::RepoPtr repo(raw);
  git_object* head_raw = nullptr;
  if (int rc = git_revparse_single(&head_raw, repo.get(), "HEAD^{commit}"); rc < 0) {
    throw Error::git(fmt::format("Failed to resolve HEAD: {}", environment::git2_message(rc)));
  }
  environment::ObjectPtr head(head_raw);
  git_oid old_tip{};
  if (git_reference_name_to_id(&old_tip, repo.get(), ("refs/remotes/origin/" + old_base).c_str()) == 0 &&
      !git_oid_equal(&old_tip, git_object_id(head.get()))) {
    throw Error::invalid_operation("Cannot change base branch after commits have been made. Rebase onto the new base first.");
  }
  if (has_uncommitted_changes(repo.get())) {
    throw Error::invalid_operation("Cannot change base branch while the worktree has uncommitted changes.");
  }
  git_oid new_tip{};
  if (git_reference_name_to_id(&new_tip, repo.get(), ("refs/remotes/origin/" + new_base).c_str()) < 0) {
    throw Error::git(fmt::format("Remote branch origin/{} not found. Try fetching first.", new_base));
  }
  git_object* target_raw = nullptr;
  if (int rc = git_object_lookup(&target_raw, repo.get(), &new_tip, GIT_OBJECT_COMMIT); rc < 0) {
    throw Error::git(fmt::format("Failed to find commit for origin/{}: {}", new_base, environment::git2_message(rc)));
  }
  environment::ObjectPtr target(target_raw);
  // Under the session's walls when it is sandboxed, its processes held still.
  int reset_rc = 0;
  environment::git_door::worktree_step(
      repo.get(),
      [&](git_repository* on) {
        git_object* own = nullptr;
        reset_rc = git_object_lookup(&own, on, &new_tip, GIT_OBJECT_COMMIT);
        environment::ObjectPtr owned(own);
        if (reset_rc == 0) reset_rc = git_reset(on, own, GIT_RESET_HARD, nullptr);
      },
      /*hold_still=*/true);
  if (int rc = reset_rc; rc < 0) {
    throw Error::git(fmt::format("Failed to reset branch to {}: {}", new_base, environment::git2_message(rc)));
  }
  logger()->info("Reset session {} branch to origin/{}", session_id, new_base);
}

Json rename_session_branch(state::AppState& app, std::string session_id, std::string new_branch_name) {
  const auto result = rename_session_branch_for_state(app, session_id, new_branch_name);
  session_services::emit_session_branch_renamed(*app.events, session_id, new_branch_name, result);
  return codec::encode(result);
}

void switch_session_branch(state::AppState& app, std::string session_id, std::string target_branch) {
  switch_session_branch_for_state(app, session_id, target_branch);
  if (app.pty_manager) app.pty_manager->update_last_known_branch(session_id, target_branch);
  events::emit_event(*app.events, session_services::kSessionsUpdated,
                     session_services::SessionBranchUpdatedPayload{session_id, target_branch});
  logger()->info("Switched session {} to branch '{}'", session_id, target_branch);
}

void update_session_base_branch(state::AppState& app, std::string session_id, std::optional<std::string> base_branch) {
  session_metadata::update_session_base_branch(app, session_id, base_branch);
  events::emit_event(*app.events, session_services::kSessionMetadataUpdated,
                     session_services::SessionMetadataUpdatedPayload{session_id, base_branch});
}

}  // namespace

session_services::BranchRenameResult rename_session_branch_for_state(state::AppState& app, const std::string& session_id,
                                                           const std::string& new_branch_name) {
  workspace::validate_branch_name(new_branch_name);
  const auto manager = app.session_service();
  const auto session = session_or_not_found(*manager, session_id);
  if (!session.branch_name) throw Error::invalid_operation("Session has no branch");
  const auto project =
      unpublished_project(app, session, "Cannot rename the branch after the session has been published");
  session::helpers::reject_protected_branch(project.path, new_branch_name);
  manager->update_session_branch(session_id, new_branch_name);
  if (project.clone_url && !project.clone_url->empty()) {
    const auto bare =
        ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *project.clone_url);
    if (bare) {
      try {
        ruzorivuv::SessionMeta::update_branch_name(*bare, short_sid_for_session_id(session_id), new_branch_name);
      } catch (const std::exception& e) {
        logger()->warn("rename_session_branch: failed to update substrate meta branch for session {}: {}", session_id,
                       e.what());
      }
    }
  }
  session_services::BranchRenameResult result;
  result.local_renamed = true;
  update_session_domain_for_branch_change(app, *manager, session_id, new_branch_name, project.name, result);
  return result;
}

void switch_session_branch_for_state(state::AppState& app, const std::string& session_id,
                                     const std::string& target_branch) {
  workspace::validate_branch_name(target_branch);
  const auto manager = app.session_service();
  const auto session = session_or_not_found(*manager, session_id);
  const auto project =
      unpublished_project(app, session, "Cannot change the branch after the session has been published");
  session::helpers::reject_protected_branch(project.path, target_branch);
  const auto worktree = workspace::require_ruzorivuv_worktree(app, session_id);
  workspace::switch_worktree_to_branch(worktree, target_branch);
  manager->update_session_branch(session_id, target_branch);
}

namespace session_metadata {

void update_session_base_branch(state::AppState& app, const std::string& session_id,
                                const std::optional<std::string>& base_branch) {
  const auto manager = app.session_service();
  const auto session = session_or_not_found(*manager, session_id);
  if (base_branch) {
    // The base becomes a ref name and a git argument below: the branch rules first.
    workspace::validate_branch_name(*base_branch);
    db::Project project;
    {
      std::shared_lock slot(app.database_slot->mutex);
      if (!app.database_slot->database) throw Error::internal("Database not initialized");
      project = db::get_project(*app.database_slot->database, session.project_id);
    }
    stdfs::path data_dir;
    if (app.data_dir) {
      data_dir = *app.data_dir;
    } else {
      logger()->error("data_dir accessed before initialization, falling back to temp dir");
      data_dir = stdfs::temp_directory_path();
    }
    const auto worktree = session::helpers::worktree_path(data_dir, session.project_id, session_id);
    refresh_project_remotes(app, project);
    const std::string old_base =
        session.base_branch ? *session.base_branch
                            : project_config::resolve_dev_prod_branches(project.path).development;
    reset_session_worktree_to_base(worktree, session_id, old_base, *base_branch);
  }
  manager->update_session_base_branch(session_id, base_branch);
}

}  // namespace session_metadata

void register_session_branch_commands(CommandTable& table) {
  table.add("rename_session_branch", rename_session_branch, {"session_id", "new_branch_name"});
  table.add("switch_session_branch", switch_session_branch, {"session_id", "target_branch"});
  table.add("update_session_base_branch", update_session_base_branch, {"session_id", "base_branch"});
}

}  // namespace vornelith::commands::sessions
