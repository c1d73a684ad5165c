#include "commands/forge_projects.hpp"

#include <optional>
#include <string>

#include "db/project_entities.hpp"
#include "domain/repository_clone.hpp"

namespace vornelith::commands {

namespace {

db::Project clone_repository(state::AppState& app, std::string clone_url, std::string owner, std::string repo_name,
                             std::optional<std::string> token_id) {
  return domain::clone_repository_for_state(app, clone_url, owner, repo_name, token_id);
}

void cancel_clone(state::AppState& app) { domain::request_clone_cancel(app); }

}  // namespace

void register_forge_project_commands(CommandTable& table) {
  table.add("clone_repository", clone_repository, {"clone_url", "owner", "repo_name", "token_id"});
  table.add("cancel_clone", cancel_clone);
}

}  // namespace vornelith::commands
