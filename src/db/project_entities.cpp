#include "db/project_entities.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "db/row_read.hpp"

namespace vornelith::db {

namespace {

Error project_not_found(std::string_view id) { return Error::not_found("Project not found: " + std::string(id)); }
Error group_not_found(std::string_view id) { return Error::not_found("Project group not found: " + std::string(id)); }

}  // namespace

// The first seven columns are required; the rest may be missing from older tables.
Project project_from_row(const Row& r) {
  Project p;
  p.id = get_or_empty<std::string>(r, "id");
  p.name = get_or_empty<std::string>(r, "name");
  p.path = get_or_empty<std::string>(r, "path");
  p.default_agent_config_id = r.get<std::optional<std::string>>("default_agent_config_id");
  p.web_app = get_or_empty<bool>(r, "web_app");
  p.startup_command = get_if_column<std::optional<std::string>>(r, "startup_command");
  p.logs_view_mode = get_if_column<std::optional<std::string>>(r, "logs_view_mode");
  p.source = get_if_column<std::optional<std::string>>(r, "source");
  p.clone_url = get_if_column<std::optional<std::string>>(r, "clone_url");
  p.forge_token_id = get_if_column<std::optional<std::string>>(r, "forge_token_id");
  p.issue_tracker_token_id = get_if_column<std::optional<std::string>>(r, "issue_tracker_token_id");
  p.group_id = get_if_column<std::optional<std::string>>(r, "group_id");
  p.close_session_on_merge = get_if_column<bool>(r, "close_session_on_merge");
  p.promote_on_merge = get_if_column<bool>(r, "promote_on_merge");
  p.squash_on_merge_push = get_if_column<std::optional<bool>>(r, "squash_on_merge_push");
  p.squash_on_merge_push_preference_set = get_if_column<bool>(r, "squash_on_merge_push_preference_set");
  p.merge_pr_issue_status = get_if_column<std::optional<std::string>>(r, "merge_pr_issue_status");
  p.delete_branch_on_merge = get_if_column<std::optional<bool>>(r, "delete_branch_on_merge");
  p.convex_project_id = get_if_column<std::optional<std::string>>(r, "convex_project_id");
  p.org_id = get_if_column<std::optional<std::string>>(r, "org_id");
  p.created_at = get_or_empty<std::string>(r, "created_at");
  p.updated_at = get_or_empty<std::string>(r, "updated_at");
  return p;
}

namespace {

Project read_project(Connection& c, std::string_view id) {
  auto row = c.query_one("SELECT * FROM projects WHERE id = ?1", id);
  if (!row) throw project_not_found(id);
  return project_from_row(*row);
}

ProjectGroup group_from_row(const Row& r) {
  return ProjectGroup{get_or_empty<std::string>(r, "id"), get_or_empty<std::string>(r, "name"),
                      get_or_empty<int32_t>(r, "sort_order"), get_or_empty<std::string>(r, "created_at")};
}

ProjectGroup read_group(Connection& c, std::string_view id) {
  auto row = c.query_one("SELECT * FROM project_groups WHERE id = ?1", id);
  if (!row) throw group_not_found(id);
  return group_from_row(*row);
}

CopyPatternFile file_from_row(const Row& r) {
  return CopyPatternFile{get_or_empty<std::string>(r, "id"),      get_or_empty<std::string>(r, "project_id"),
                         get_or_empty<std::string>(r, "pattern"), get_or_empty<Blob>(r, "content"),
                         get_or_empty<int64_t>(r, "size"),        get_or_empty<std::string>(r, "updated_at"),
                         get_or_empty<std::string>(r, "created_at")};
}

CopyPatternFileMeta file_meta_from_row(const Row& r) {
  return CopyPatternFileMeta{get_or_empty<std::string>(r, "id"),         get_or_empty<std::string>(r, "project_id"),
                             get_or_empty<std::string>(r, "pattern"),    get_or_empty<int64_t>(r, "size"),
                             get_or_empty<std::string>(r, "updated_at"), get_or_empty<std::string>(r, "created_at")};
}

ProjectCopyPattern copy_pattern_from_row(const Row& r) {
  return ProjectCopyPattern{get_or_empty<std::string>(r, "id"), get_or_empty<std::string>(r, "project_id"),
                            get_or_empty<std::string>(r, "pattern"), get_or_empty<bool>(r, "is_directory"),
                            get_or_empty<std::string>(r, "created_at")};
}

ProjectCommand command_from_row(const Row& r) {
  return ProjectCommand{get_or_empty<std::string>(r, "id"),           get_or_empty<std::string>(r, "project_id"),
                        get_or_empty<std::string>(r, "name"),         get_or_empty<std::string>(r, "command"),
                        get_or_empty<bool>(r, "shared"),              get_if_column<std::string>(r, "command_type"),
                        get_or_empty<std::string>(r, "created_at"),   get_or_empty<std::string>(r, "updated_at")};
}

// One statement: the check and the insert cannot be split by another writer.
void seed_default_copy_patterns_on(Connection& c, std::string_view project_id) {
  c.execute(
      "INSERT INTO project_copy_patterns (id, project_id, pattern, is_directory, created_at) "
      "SELECT ?1, ?2, ?3, 0, ?4 WHERE NOT EXISTS (SELECT 1 FROM project_copy_patterns WHERE project_id = ?2)",
      new_uuid_v4(), project_id, kDefaultCopyPattern, now_rfc3339());
}

}  // namespace

// ----- projects ---------------------------------------------------------------------------------

Project get_project(const Database& db, std::string_view id) {
  return db.read([&](Connection& c) { return read_project(c, id); });
}

std::vector<Project> list_projects(const Database& db) {
  return map_rows<Project>(db.query("SELECT * FROM projects ORDER BY name"), project_from_row);
}

Project create_project(const Database& db, const CreateProject& input) {
  const std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  return db.transaction([&](Connection& c) {
    c.execute(
        "INSERT INTO projects (id, name, path, default_agent_config_id, web_app, source, clone_url, "
        "squash_on_merge_push, squash_on_merge_push_preference_set, org_id, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, 0, ?8, ?9, ?9)",
        id, input.name, input.path, input.default_agent_config_id, input.web_app.value_or(false),
        input.source.value_or("local"), input.clone_url, input.org_id, now);
    seed_default_copy_patterns_on(c, id);
    return read_project(c, id);
  });
}

Project update_project(const Database& db, std::string_view id, const UpdateProject& input) {
  return db.transaction([&](Connection& c) {
    const Project cur = read_project(c, id);
    const bool preference_set = input.squash_on_merge_push.has_value() || cur.squash_on_merge_push_preference_set;
    c.execute(
        "UPDATE projects SET name = ?1, path = ?2, default_agent_config_id = ?3, web_app = ?4, logs_view_mode = ?5, "
        "close_session_on_merge = ?6, promote_on_merge = ?7, squash_on_merge_push = ?8, "
        "squash_on_merge_push_preference_set = ?9, merge_pr_issue_status = ?10, delete_branch_on_merge = ?11, "
        "org_id = ?12, updated_at = ?13 WHERE id = ?14",
        input.name.value_or(cur.name), input.path.value_or(cur.path),
        input.default_agent_config_id ? input.default_agent_config_id : cur.default_agent_config_id,
        input.web_app.value_or(cur.web_app), input.logs_view_mode ? input.logs_view_mode : cur.logs_view_mode,
        input.close_session_on_merge.value_or(cur.close_session_on_merge),
        input.promote_on_merge.value_or(cur.promote_on_merge),
        input.squash_on_merge_push ? input.squash_on_merge_push : cur.squash_on_merge_push, preference_set,
        input.merge_pr_issue_status ? input.merge_pr_issue_status : cur.merge_pr_issue_status,
        input.delete_branch_on_merge ? input.delete_branch_on_merge : cur.delete_branch_on_merge,
        input.org_id ? input.org_id : cur.org_id, now_rfc3339(), id);
    return read_project(c, id);
  });
}

bool set_missing_project_clone_url(const Database& db, std::string_view id, std::string_view clone_url) {
  return db.transaction([&](Connection& c) {
    const Project cur = read_project(c, id);
    if (cur.clone_url && !cur.clone_url->empty()) return false;
    c.execute("UPDATE projects SET clone_url = ?1, updated_at = ?2 WHERE id = ?3", clone_url, now_rfc3339(), id);
    return true;
  });
}

void delete_project(const Database& db, std::string_view id) {
  db.transaction([&](Connection& c) {
    // Guest agents are found through the project's sessions, so they go first.
    c.execute(
        "DELETE FROM guest_agents WHERE parent_session_id IN (SELECT id FROM sessions_v2 WHERE project_id = ?1)", id);
    c.execute("DELETE FROM sessions_v2 WHERE project_id = ?1", id);  // their transactional state by cascade
    c.execute("DELETE FROM environments WHERE project_id = ?1", id);
    c.execute("DELETE FROM project_commands WHERE project_id = ?1", id);
    c.execute("DELETE FROM project_copy_patterns WHERE project_id = ?1", id);
    c.execute("DELETE FROM mcp_servers WHERE project_id = ?1", id);
    // Stored copy-pattern files go with the row by cascade. No row: roll everything back.
    if (c.execute("DELETE FROM projects WHERE id = ?1", id) == 0) throw project_not_found(id);
  });
}

// ----- project groups ---------------------------------------------------------------------------

std::vector<ProjectGroup> list_project_groups(const Database& db) {
  return map_rows<ProjectGroup>(db.query("SELECT * FROM project_groups ORDER BY sort_order, name"), group_from_row);
}

ProjectGroup create_project_group(const Database& db, std::string_view name) {
  const std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  // The place after the last group is read in the insert itself, so two new groups never share it.
  return db.transaction([&](Connection& c) {
    c.execute(
        "INSERT INTO project_groups (id, name, sort_order, created_at) "
        "SELECT ?1, ?2, COALESCE(MAX(sort_order), -1) + 1, ?3 FROM project_groups",
        id, name, now);
    return read_group(c, id);
  });
}

ProjectGroup update_project_group(const Database& db, std::string_view id, const std::optional<std::string>& name,
                                  std::optional<int32_t> sort_order) {
  return db.transaction([&](Connection& c) {
    const ProjectGroup cur = read_group(c, id);
    c.execute("UPDATE project_groups SET name = ?1, sort_order = ?2 WHERE id = ?3", name.value_or(cur.name),
              sort_order.value_or(cur.sort_order), id);
    return read_group(c, id);
  });
}

void delete_project_group(const Database& db, std::string_view id) {
  db.transaction([&](Connection& c) {
    c.execute("UPDATE projects SET group_id = NULL, updated_at = ?1 WHERE group_id = ?2", now_rfc3339(), id);
    if (c.execute("DELETE FROM project_groups WHERE id = ?1", id) == 0) throw group_not_found(id);
  });
}

void set_project_group(const Database& db, std::string_view project_id, const std::optional<std::string>& group_id) {
  db.execute("UPDATE projects SET group_id = ?1, updated_at = ?2 WHERE id = ?3", group_id, now_rfc3339(), project_id);
}

// ----- stored copy-pattern files ----------------------------------------------------------------

void check_copy_pattern_path(std::string_view pattern) {
  constexpr std::string_view kWhy = "a copy pattern names where its file is written inside a worktree";
  if (pattern.find('\0') != std::string_view::npos)
    throw Error::invalid_operation(fmt::format("Copy pattern contains a NUL character; {}", kWhy));
  const std::string shown = utf8::to_valid(pattern);
  if (!pattern.empty() && pattern.front() == '/')
    throw Error::invalid_operation(
        fmt::format("Copy pattern \"{}\" is an absolute path; {}, so it must be relative to it", shown, kWhy));
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    if (pattern.substr(start, end - start) == "..")
      throw Error::invalid_operation(fmt::format(
          "Copy pattern \"{}\" contains a \"..\" component; {}, so it must not lead out of it", shown, kWhy));
    start = end + 1;
  }
}

std::optional<CopyPatternFile> get_copy_pattern_file(const Database& db, std::string_view project_id,
                                                     std::string_view pattern) {
  auto row = db.query_one("SELECT * FROM copy_pattern_files WHERE project_id = ?1 AND pattern = ?2", project_id, pattern);
  if (!row) return std::nullopt;
  return file_from_row(*row);
}

void upsert_copy_pattern_file(const Database& db, std::string_view project_id, std::string_view pattern,
                              const Blob& content) {
  check_copy_pattern_path(pattern);
  const std::string now = now_rfc3339();
  db.execute(
      "INSERT INTO copy_pattern_files (id, project_id, pattern, content, size, updated_at, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT(project_id, pattern) DO UPDATE SET "
      "content = excluded.content, size = excluded.size, updated_at = excluded.updated_at",
      new_uuid_v4(), project_id, pattern, content, static_cast<int64_t>(content.size()), now);
}

void delete_copy_pattern_file(const Database& db, std::string_view project_id, std::string_view pattern) {
  db.execute("DELETE FROM copy_pattern_files WHERE project_id = ?1 AND pattern = ?2", project_id, pattern);
}

std::vector<CopyPatternFileMeta> list_copy_pattern_files(const Database& db, std::string_view project_id) {
  return map_rows<CopyPatternFileMeta>(
      db.query("SELECT id, project_id, pattern, size, updated_at, created_at FROM copy_pattern_files "
               "WHERE project_id = ?1 ORDER BY pattern",
               project_id),
      file_meta_from_row);
}

std::vector<CopyPatternFile> get_all_copy_pattern_files_with_content(const Database& db, std::string_view project_id) {
  return map_rows<CopyPatternFile>(
      db.query("SELECT * FROM copy_pattern_files WHERE project_id = ?1 ORDER BY pattern", project_id), file_from_row);
}

// ----- project copy patterns and commands of the older kind -------------------------------------

void seed_default_copy_patterns(const Database& db, std::string_view project_id) {
  db.write([&](Connection& c) { seed_default_copy_patterns_on(c, project_id); });
}

std::vector<ProjectCopyPattern> list_project_copy_patterns(const Database& db, std::string_view project_id) {
  return map_rows<ProjectCopyPattern>(
      db.query("SELECT * FROM project_copy_patterns WHERE project_id = ?1 ORDER BY pattern", project_id),
      copy_pattern_from_row);
}

std::vector<ProjectCommand> list_project_commands(const Database& db, std::string_view project_id,
                                                  std::optional<std::string_view> command_type) {
  auto rows = command_type
                  ? db.query("SELECT * FROM project_commands WHERE project_id = ?1 AND command_type = ?2 ORDER BY name",
                             project_id, *command_type)
                  : db.query("SELECT * FROM project_commands WHERE project_id = ?1 ORDER BY name", project_id);
  return map_rows<ProjectCommand>(rows, command_from_row);
}

}  // namespace vornelith::db
