#include "domain/projects.hpp"

#include <algorithm>
#include <string>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "domain/project_events.hpp"
#include "domain/project_repository.hpp"
#include "events/events.hpp"
#include "project_config/loading.hpp"
#include "ruzorivuv/repo_path.hpp"

namespace vornelith::domain {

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

void check_copy_pattern(std::string_view pattern) {
  if (pattern.find("..") != std::string_view::npos || pattern.starts_with('/'))
    throw Error::invalid_operation("Invalid pattern");
}

void emit_copy_pattern_file_changed_events(state::AppState& app, std::string_view project_id,
                                           std::string_view pattern) {
  events::emit_event(*app.events, "project:files_synced", codec::Json(std::string(project_id)));
  const size_t slash = pattern.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (utf8::is_valid(name) && name.starts_with(".env")) emit_project_env_changed_and_resync_mcp(app, project_id);
}

void emit_project_env_changed_and_resync_mcp(state::AppState& app, std::string_view project_id) {
  events::emit_event(*app.events, "project:env_changed", codec::Json(std::string(project_id)));
}

}  // namespace vornelith::domain
