#include "db/environments.hpp"

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "db/row_read.hpp"
#include "db/runtime_settings.hpp"

namespace vornelith::db {

namespace {

Error environment_not_found(std::string_view id) {
  return Error::not_found("Environment not found: " + std::string(id));
}

Environment environment_from_row(const Row& r) {
  Environment e;
  e.id = r.get<std::string>("id");
  e.project_id = r.get<std::string>("project_id");
  e.name = r.get<std::string>("name");
  e.worktree_path = r.get<std::optional<std::string>>("worktree_path");
  e.worktree_branch = r.get<std::optional<std::string>>("worktree_branch");
  e.docker_container_id = r.get<std::optional<std::string>>("docker_container_id");
  e.domain_prefix = r.get<std::string>("domain_prefix");
  e.assigned_port = r.get<std::optional<int32_t>>("assigned_port");
  e.env_vars = r.get<std::optional<std::string>>("env_vars");
  e.status = r.get<std::string>("status");
  e.created_at = r.get<std::string>("created_at");
  e.updated_at = r.get<std::string>("updated_at");
  return e;
}

Environment read_environment(Connection& c, std::string_view id) {
  auto row = c.query_one("SELECT * FROM environments WHERE id = ?1", id);
  if (!row) throw environment_not_found(id);
  return environment_from_row(*row);
}

std::vector<Environment> environments_of(const std::vector<Row>& rows) {
  return map_rows<Environment>(rows, environment_from_row);
}

}  // namespace

Environment get_environment(const Database& db, std::string_view id) {
  return db.read([&](Connection& c) { return read_environment(c, id); });
}

std::vector<Environment> list_environments(const Database& db, std::optional<std::string_view> project_id) {
  if (project_id)
    return environments_of(db.query("SELECT * FROM environments WHERE project_id = ?1 ORDER BY name", *project_id));
  return environments_of(db.query("SELECT * FROM environments ORDER BY name"));
}

Environment create_environment(const Database& db, const CreateEnvironment& input) {
  const std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  const std::string prefix = generate_domain_prefix();
  return db.transaction([&](Connection& c) {
    const int32_t port = allocate_port(c);  // under the lock until the row holds it
    c.execute(
        "INSERT INTO environments (id, project_id, name, worktree_path, worktree_branch, docker_container_id, "
        "domain_prefix, assigned_port, env_vars, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'inactive', ?10, ?10)",
        id, input.project_id, input.name, input.worktree_path, input.worktree_branch, input.docker_container_id,
        prefix, port, input.env_vars, now);
    return read_environment(c, id);
  });
}

Environment update_environment(const Database& db, std::string_view id, const UpdateEnvironment& input) {
  return db.transaction([&](Connection& c) {
    const Environment cur = read_environment(c, id);
    auto pick = [](const std::optional<std::string>& given, const std::optional<std::string>& stored) {
      return given ? given : stored;
    };
    c.execute(
        "UPDATE environments SET name = ?1, worktree_path = ?2, worktree_branch = ?3, docker_container_id = ?4, "
        "env_vars = ?5, status = ?6, updated_at = ?7 WHERE id = ?8",
        input.name.value_or(cur.name), pick(input.worktree_path, cur.worktree_path),
        pick(input.worktree_branch, cur.worktree_branch), pick(input.docker_container_id, cur.docker_container_id),
        pick(input.env_vars, cur.env_vars), input.status.value_or(cur.status), now_rfc3339(), id);
    return read_environment(c, id);
  });
}

void delete_environment(const Database& db, std::string_view id) {
  if (db.execute("DELETE FROM environments WHERE id = ?1", id) == 0) throw environment_not_found(id);
}

}  // namespace vornelith::db
