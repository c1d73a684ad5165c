#include "commands/environments.hpp"

#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "session/environments.hpp"

namespace vornelith::commands {

namespace {
namespace ops = session::environments;
}  // namespace

void register_environment_commands(CommandTable& table) {
  table.add(
      "start_session_domain",
      [](state::AppState& app, std::string session_id, std::optional<std::vector<std::string>> command_names) {
        return ops::start_session_domain(app, session_id, command_names);
      },
      {"session_id", "command_names"});
  table.add(
      "stop_session_domain",
      [](state::AppState& app, std::string session_id) { ops::stop_session_domain_impl(app, session_id); },
      {"session_id"});
  table.add(
      "is_session_domain_active",
      [](state::AppState& app, std::string session_id) { return ops::is_session_domain_active(app, session_id); },
      {"session_id"});
  table.add(
      "get_environment", [](state::AppState& app, std::string id) { return ops::get_environment(app, id); }, {"id"});
  table.add(
      "list_environments",
      [](state::AppState& app, std::optional<std::string> project_id) {
        return ops::list_environments(app, project_id);
      },
      {"project_id"});
  table.add(
      "create_environment",
      [](state::AppState& app, db::CreateEnvironment environment) { return ops::create_environment(app, environment); },
      {"environment"});
  table.add(
      "update_environment",
      [](state::AppState& app, std::string id, db::UpdateEnvironment update) {
        return ops::update_environment(app, id, update);
      },
      {"id", "update"});
  table.add(
      "delete_environment", [](state::AppState& app, std::string id) { ops::delete_environment(app, id); }, {"id"});
  table.add(
      "get_session_logs",
      [](state::AppState& app, std::string session_id) { return ops::get_session_logs(app, session_id); },
      {"session_id"});
  table.add(
      "clear_session_logs",
      [](state::AppState& app, std::string session_id) { ops::clear_session_logs(app, session_id); },
      {"session_id"});
  table.add(
      "retry_init_commands",
      [](state::AppState& app, std::string session_id) { ops::retry_init_commands(app, session_id); },
      {"session_id"});
  table.add(
      "allocate_project_domains",
      [](state::AppState& app, std::string project_id) { ops::allocate_project_domains(app, project_id); },
      {"project_id"});
  table.add(
      "get_shared_commands_status",
      [](state::AppState& app, std::string project_id) { return ops::get_shared_commands_status(app, project_id); },
      {"project_id"});
}

}  // namespace vornelith::commands
