#include "commands/projects.hpp"

#include <optional>
#include <string>
#include <vector>

#include "agent_setup/mcp_server_sync.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "projects/copy_pattern_files.hpp"
#include "projects/project_config_branch.hpp"
#include "projects/project_deletion.hpp"
#include "projects/project_env.hpp"
#include "projects/project_repair.hpp"
#include "projects/projects.hpp"

namespace vornelith::commands {

namespace {

db::Project get_project(state::AppState& app, std::string id) {
  db::Project project = db::get_project(app.database(), id);
  if (!projects::project_is_ruzorivuv_visible(project)) throw Error::not_found("Project " + id + " not found");
  return project;
}

std::vector<db::Project> list_projects(state::AppState& app) { return projects::list_projects(app); }

db::Project create_project(state::AppState& app, db::CreateProject project) {
  return projects::create_project(app, std::move(project));
}

db::Project update_project(state::AppState& app, std::string id, db::UpdateProject update) {
  return projects::update_project(app, id, update);
}

void delete_project(state::AppState& app, std::string id) { projects::delete_project(app, id); }

std::vector<projects::project_env::EnvEntry> read_env_file(state::AppState& app, std::string project_id,
                                                         std::string pattern) {
  return projects::project_env::read_env_file(app, project_id, pattern);
}

void write_env_file(state::AppState& app, std::string project_id, std::string pattern,
                    std::vector<projects::project_env::EnvEntry> entries) {
  projects::project_env::write_env_file(app, project_id, pattern, entries);
  agent_setup::emit_copy_pattern_file_changed_events(app, project_id, pattern);
}

Json get_project_config(state::AppState& app, std::string project_id) {
  return project_config::to_json(projects::get_project_config(app, project_id));
}

void update_project_config(state::AppState& app, std::string project_id, Json config) {
  projects::update_project_config(app, project_id, project_config::project_config_from_json(config));
}

std::vector<db::CopyPatternFileMeta> list_copy_pattern_file_meta(state::AppState& app, std::string project_id) {
  return projects::list_copy_pattern_file_meta(app, project_id);
}

void import_copy_pattern_file(state::AppState& app, std::string project_id, std::string pattern,
                              std::string file_path) {
  projects::import_copy_pattern_file(app, project_id, pattern, file_path);
  agent_setup::emit_copy_pattern_file_changed_events(app, project_id, pattern);
}

void export_copy_pattern_file(state::AppState& app, std::string project_id, std::string pattern,
                              std::string save_path) {
  projects::export_copy_pattern_file(app, project_id, pattern, save_path);
}

void delete_copy_pattern_file_cmd(state::AppState& app, std::string project_id, std::string pattern) {
  projects::delete_copy_pattern_file(app, project_id, pattern);
  agent_setup::emit_copy_pattern_file_changed_events(app, project_id, pattern);
}

std::vector<std::string> scan_copy_pattern_files(state::AppState& app, std::string project_id) {
  return projects::scan_copy_pattern_files(app, project_id);
}

Json detect_project_tools(state::AppState& app, std::string project_id) {
  return environment::version_manager::to_json(projects::detect_project_tools(app, project_id));
}

void set_issue_tracker_token(state::AppState& app, std::string project_id, std::optional<std::string> token_id) {
  projects::set_issue_tracker_token(app, project_id, token_id);
}

projects::ProjectDeletionSafety check_project_deletion_safety(state::AppState& app, std::string project_id) {
  return projects::check_project_deletion_safety(app, project_id);
}

void delete_project_with_cleanup(state::AppState& app, std::string project_id, bool delete_files) {
  projects::delete_project_with_cleanup(app, project_id, delete_files);
}

projects::RepairProjectBareReport repair_project_ruzorivuv_bare(state::AppState& app, std::string project_id,
                                                              bool confirm_reclone) {
  return projects::repair_project_ruzorivuv_bare(app, project_id, confirm_reclone);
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
  table.add("get_project_config", get_project_config, {"project_id"});
  table.add("update_project_config", update_project_config, {"project_id", "config"});
  table.add("list_copy_pattern_file_meta", list_copy_pattern_file_meta, {"project_id"});
  // Paths of this machine's own files: the desktop alone may name them.
  table.add("import_copy_pattern_file", import_copy_pattern_file, {"project_id", "pattern", "file_path"},
            Reach::DesktopOnly);
  table.add("export_copy_pattern_file", export_copy_pattern_file, {"project_id", "pattern", "save_path"},
            Reach::DesktopOnly);
  table.add("delete_copy_pattern_file_cmd", delete_copy_pattern_file_cmd, {"project_id", "pattern"});
  table.add("scan_copy_pattern_files", scan_copy_pattern_files, {"project_id"});
  table.add("detect_project_tools", detect_project_tools, {"project_id"});
  table.add("set_issue_tracker_token", set_issue_tracker_token, {"project_id", "token_id"});
  table.add("check_project_deletion_safety", check_project_deletion_safety, {"project_id"});
  table.add("delete_project_with_cleanup", delete_project_with_cleanup, {"project_id", "delete_files"});
  table.add("repair_project_ruzorivuv_bare", repair_project_ruzorivuv_bare, {"project_id", "confirm_reclone"});
}

}  // namespace vornelith::commands
