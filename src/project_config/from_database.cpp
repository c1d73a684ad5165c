#include "project_config/from_database.hpp"

#include "common/log.hpp"
#include "db/project_entities.hpp"

namespace vornelith::project_config {

namespace {

std::vector<ProjectConfigCommand> commands_of(const db::Database& db, const std::string& project_id) {
  std::vector<ProjectConfigCommand> out;
  for (const db::ProjectCommand& c : db::list_project_commands(db, project_id))
    out.push_back({c.name, c.command, c.command_type, c.shared});
  return out;
}

std::vector<ProjectConfigCopyPattern> copy_patterns_of(const db::Database& db, const std::string& project_id) {
  std::vector<ProjectConfigCopyPattern> out;
  for (const db::ProjectCopyPattern& p : db::list_project_copy_patterns(db, project_id))
    out.push_back({p.pattern, p.is_directory});
  return out;
}

}  // namespace

ProjectConfig migrate_from_db(const db::Database& db, const std::string& project_id) {
  ProjectConfig config;
  config.web_app = db::get_project(db, project_id).web_app;
  config.commands = commands_of(db, project_id);
  db::seed_default_copy_patterns(db, project_id);
  config.copy_patterns = copy_patterns_of(db, project_id);
  log::get("vornelith::project_config")->info("Migrated project config from DB for project {}", project_id);
  return config;
}

}  // namespace vornelith::project_config
