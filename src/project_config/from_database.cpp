#include "project_config/from_database.hpp"

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/time.hpp"

namespace vornelith::project_config {

namespace {

// The row reads below belong to the projects' row module once it exists; they read only the
// columns this document needs.

bool project_web_app(const db::Database& db, const std::string& project_id) {
  auto row = db.query_one("SELECT web_app FROM projects WHERE id = ?1", project_id);
  if (!row) throw Error::not_found("Project not found: " + project_id);
  return row->get<std::optional<bool>>("web_app").value_or(false);
}

std::vector<ProjectConfigCommand> project_commands(const db::Database& db, const std::string& project_id) {
  std::vector<ProjectConfigCommand> out;
  for (const db::Row& r : db.query("SELECT name, command, command_type, shared FROM project_commands "
                                   "WHERE project_id = ?1 ORDER BY name",
                                   project_id))
    out.push_back({r.get<std::string>("name"), r.get<std::string>("command"), r.get<std::string>("command_type"),
                   r.get<bool>("shared")});
  return out;
}

// One statement under the write lock: the count and the insertion cannot be split by another
// writer, so two loads at once never add ".env" twice.
void seed_default_copy_patterns(const db::Database& db, const std::string& project_id) {
  db.execute(
      "INSERT INTO project_copy_patterns (id, project_id, pattern, is_directory, created_at) "
      "SELECT ?1, ?2, ?3, 0, ?4 "
      "WHERE NOT EXISTS (SELECT 1 FROM project_copy_patterns WHERE project_id = ?2)",
      new_uuid_v4(), project_id, ".env", now_rfc3339());
}

std::vector<ProjectConfigCopyPattern> project_copy_patterns(const db::Database& db, const std::string& project_id) {
  std::vector<ProjectConfigCopyPattern> out;
  for (const db::Row& r : db.query("SELECT pattern, is_directory FROM project_copy_patterns "
                                   "WHERE project_id = ?1 ORDER BY pattern",
                                   project_id))
    out.push_back({r.get<std::string>("pattern"), r.get<bool>("is_directory")});
  return out;
}

}  // namespace

ProjectConfig migrate_from_db(const db::Database& db, const std::string& project_id) {
  ProjectConfig config;
  config.web_app = project_web_app(db, project_id);
  config.commands = project_commands(db, project_id);
  seed_default_copy_patterns(db, project_id);
  config.copy_patterns = project_copy_patterns(db, project_id);
  log::get("vornelith::project_config")->info("Migrated project config from DB for project {}", project_id);
  return config;
}

}  // namespace vornelith::project_config
