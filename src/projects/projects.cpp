#include "projects/projects.hpp"

#include <git2.h>

#include <algorithm>
#include <shared_mutex>
#include <string>
#include <system_error>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "projects/project_events.hpp"
#include "projects/project_repository.hpp"
#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "events/events.hpp"
#include "project_config/loading.hpp"
#include "ruzorivuv/fsck.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "state/database_slot.hpp"

namespace vornelith::projects {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::domain::projects"); }

// The store is made as a bare clone of the checkout (no network, the branches the user has), its
// origin then pointed at the project's remote, through which sessions travel. Throws when the
// clone or the origin fails; a store whose origin would be the user's checkout is removed again.
void make_store_from_checkout(const stdfs::path& store, const std::string& checkout, const std::string& clone_url) {
  ruzorivuv::fsck::reclone_from_origin(store, checkout);
  try {
    auto repo = environment::open_repository(store.string());
    if (int rc = git_remote_set_url(repo.get(), "origin", clone_url.c_str()); rc < 0)
      throw Error::git("Failed to set the store's origin: " + environment::git2_message(rc));
  } catch (const std::exception&) {
    // A store whose origin is the user's checkout would publish sessions into it.
    std::error_code ec;
    stdfs::remove_all(store, ec);
    throw;
  }
}

bool store_exists(const stdfs::path& store) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(store, ec));  // made already, or the checkout is the store
}

// A project registered from a checkout outside the store home has no store yet, and its sessions
// could not be made. Best effort: the project stays registered when it fails; the next session
// creation tries again.
void ensure_project_store(const db::Project& project) {
  if (!project.clone_url || project.clone_url->empty()) return;
  const auto store = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(),
                                                                   *project.clone_url);
  if (!store || store_exists(*store)) return;
  try {
    environment::open_repository(project.path);
  } catch (const std::exception&) {
    return;  // no repository to make it from
  }
  try {
    make_store_from_checkout(*store, project.path, *project.clone_url);
  } catch (const std::exception& e) {
    logger()->warn("project {}: session store {} could not be made from {}: {}", project.id, store->string(),
                   project.path, environment::redact_urls_in_text(e.what()));
  }
}

}  // namespace

std::optional<std::string> adopt_folder_origin(const db::Database& db, db::Project& project) {
  if (project.clone_url && !project.clone_url->empty()) return project.clone_url;
  std::optional<std::string> url;
  try {
    url = environment::GitService::open(project.path).get_configured_remote_url();
  } catch (const std::exception&) {
    return std::nullopt;  // no repository (yet)
  }
  if (!url || url->empty()) return std::nullopt;
  // Only a URL the store can use is recorded; any other stays the folder's business.
  if (!ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *url)) return url;
  if (db::set_missing_project_clone_url(db, project.id, *url)) {
    project = db::get_project(db, project.id);
  }
  return project.clone_url && !project.clone_url->empty() ? project.clone_url : url;
}

bool ensure_project_store_for_session(const db::Database& db, db::Project& project) {
  try {
    environment::open_repository(project.path);
  } catch (const std::exception&) {
    return false;  // no repository: the creation refuses it with its own words
  }
  const bool had_url = project.clone_url && !project.clone_url->empty();
  const std::optional<std::string> url = adopt_folder_origin(db, project);
  if (!url) {
    throw Error::invalid_operation(
        "The project's repository has no origin remote yet, so its session store cannot be made. Add one (git "
        "remote add origin <url>) and try again.");
  }
  const auto store = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *url);
  if (!store) return false;  // a local or unnamed origin: no store, as before
  if (!store_exists(*store)) {
    try {
      make_store_from_checkout(*store, project.path, *url);
    } catch (const std::exception& e) {
      throw Error::git("The project's session store could not be made from " + project.path + ": " +
                       environment::redact_urls_in_text(e.what()));
    }
  }
  return !had_url && project.clone_url && !project.clone_url->empty();
}

bool project_is_ruzorivuv_visible(const db::Project& project) {
  if (!project.clone_url || project.clone_url->empty()) return false;
  return ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *project.clone_url)
      .has_value();
}

std::vector<db::Project> list_projects(state::AppState& app) {
  std::vector<db::Project> projects = db::list_projects(app.database());
  std::erase_if(projects, [](const db::Project& p) { return !project_is_ruzorivuv_visible(p); });
  return projects;
}

db::Project create_project(state::AppState& app, db::CreateProject project) {
  // The document's web_app wins over the request; a document that cannot be read is ignored.
  try {
    if (auto config = project_config::load_project_config(project.path); config && config->web_app)
      project.web_app = true;
  } catch (const std::exception&) {
  }
  ensure_git_exclude(project.path);
  project.source = "cloned";
  db::Project created = db::create_project(app.database(), project);
  ensure_project_store(created);
  events::emit_event(*app.events, "projects:created", created);
  return created;
}

db::Project update_project(state::AppState& app, std::string_view id, const db::UpdateProject& update) {
  db::Project updated = db::update_project(app.database(), id, update);
  events::emit_event(*app.events, "projects:updated", updated);
  return updated;
}

void delete_project(state::AppState& app, std::string_view id) {
  db::Database database = app.database();
  try {
    db::delete_project(database, id);
  } catch (const Error& e) {
    // Deleting what is already gone succeeds; the interface still learns of the id.
    if (e.code() != Error::Code::NotFound) throw;
  }
  events::emit_event(*app.events, "projects:deleted", ProjectDeletedPayload{std::string(id)});
}

std::set<std::string> git_head_config_files(const environment::GitService& git) {
  std::set<std::string> found;
  for (const auto& name : environment::version_manager::marker_names()) {
    try {
      if (git.read_file_from_ref("HEAD", name)) found.insert(name);
    } catch (const std::exception&) {
      // An unreadable entry counts as absent.
    }
  }
  return found;
}

std::vector<environment::version_manager::DetectedManager> detect_project_tools(state::AppState& app,
                                                                                const std::string& project_id) {
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  const db::Project project = db::get_project(*app.database_slot->database, project_id);
  std::optional<environment::GitService> git;
  try {
    git.emplace(environment::GitService::open(project.path));
  } catch (const std::exception&) {
  }
  // A bare repository's files exist only in its commits.
  if (git && git_repository_is_bare(git->repo()))
    return environment::version_manager::detect_tools_with_known_files(git_head_config_files(*git));
  return environment::version_manager::detect_for_project(project.path);
}

void set_issue_tracker_token(state::AppState& app, const std::string& project_id,
                             const std::optional<std::string>& token_id) {
  std::optional<db::Project> project;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) throw Error::internal("Database not initialized");
    const db::Database& database = *app.database_slot->database;
    db::update_project_issue_tracker_token(database, project_id, token_id);
    try {
      project = db::get_project(database, project_id);
    } catch (const std::exception&) {
    }
  }
  if (project) events::emit_event(*app.events, "projects:updated", *project);
}

void check_copy_pattern(std::string_view pattern) {
  if (pattern.find("..") != std::string_view::npos || pattern.starts_with('/'))
    throw Error::invalid_operation("Invalid pattern");
}

void emit_project_env_changed_and_resync_mcp(events::EventHub& events, std::string_view project_id) {
  events::emit_event(events, "project:env_changed", codec::Json(std::string(project_id)));
}

}  // namespace vornelith::projects
