#include "commands/projects.hpp"

#include <string>
#include <vector>

#include "db/project_entities.hpp"
#include "domain/project_env.hpp"
#include "domain/projects.hpp"

namespace vornelith::commands {

namespace {

db::Project get_project(state::AppState& app, std::string id) {
  db::Project project = db::get_project(app.database(), id);
  if (!domain::project_is_ruzorivuv_visible(project)) throw Error::not_found("Project " + id + " not found");
  return project;
}

std::vector<db::Project> list_projects(state::AppState& app) { return domain::list_projects(app); }

db::Project create_project(state::AppState& app, db::CreateProject project) {
  return domain::create_project(app, std::move(project));
}

db::Project update_project(state::AppState& app, std::string id, db::UpdateProject update) {
  return domain::update_project(app, id, update);
}

void delete_project(state::AppState& app, std::string id) { domain::delete_project(app, id); }

std::vector<domain::project_env::EnvEntry> read_env_file(state::AppState& app, std::string project_id,
                                                         std::string pattern) {
  return domain::project_env::read_env_file(app, project_id, pattern);
}

void write_env_file(state::AppState& app, std::string project_id, std::string pattern,
                    std::vector<domain::project_env::EnvEntry> entries) {
  domain::project_env::write_env_file(app, project_id, pattern, entries);
}

}  // namespace

void register_project_commands(CommandTable& table) {
  table.add("get_project", get_project, {"id"});
  table.add("list_projects", list_projects);
  table.add("create_project", create_project, {"project"});
  table.add("update_project", update_project, {"id", "update"});
  table.add("delete_project", delete_project, {"id"});
  table.add("read_env_file", read_env_file, {"project_id", "pattern"});
  table.add("write_env_file", write_env_file, {"project_id", "pattern", "entries"});
}

}  // namespace vornelith::commands
