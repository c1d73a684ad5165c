#include "commands/forge_projects.hpp"

#include <optional>
#include <string>

#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "projects/project_import.hpp"
#include "projects/repository_clone.hpp"

namespace vornelith::commands {

namespace {

db::Project clone_repository(state::AppState& app, std::string clone_url, std::string owner, std::string repo_name,
                             std::optional<std::string> token_id) {
  return projects::clone_repository_for_state(app, clone_url, owner, repo_name, token_id);
}

void cancel_clone(state::AppState& app) { projects::request_clone_cancel(app); }

db::Project import_project(state::AppState& app, projects::ImportProjectRequest request) {
  return projects::import_project_for_state(app, request);
}

db::Project create_new_project(state::AppState& app, projects::CreateNewProjectRequest request) {
  return projects::create_new_project_for_state(app, request);
}

}  // namespace

void register_forge_project_commands(CommandTable& table) {
  table.add("clone_repository", clone_repository, {"clone_url", "owner", "repo_name", "token_id"});
  table.add("cancel_clone", cancel_clone);
  table.add("import_project", import_project, {"request"});
  table.add("create_new_project", create_new_project, {"request"});
}

}  // namespace vornelith::commands
