#include "db/account_tokens.hpp"

#include "common/time.hpp"
#include "db/credentials.hpp"
#include "db/database.hpp"
#include "db/row_read.hpp"

namespace vornelith::db {

namespace {

using Text = std::optional<std::string>;

std::vector<ForgeTokenRow> tokens(const std::vector<Row>& rows) {
  return map_rows<ForgeTokenRow>(rows, ForgeTokenRow::from_row);
}

std::vector<Project> projects(const std::vector<Row>& rows) { return map_rows<Project>(rows, project_from_row); }

}  // namespace

ForgeTokenRow ForgeTokenRow::from_row(const Row& r) {
  ForgeTokenRow t;
  t.id = r.get<std::string>("id");
  t.hostname = r.get<std::string>("hostname");
  t.forge_type = r.get<std::string>("forge_type");
  t.token = reveal_credential(r, "token");
  t.label = r.get<Text>("label");
  t.username = r.get<Text>("username");
  t.refresh_token = reveal_optional_credential(r, "refresh_token");
  t.password = reveal_optional_credential(r, "password");
  t.storage_provider_id = r.get<Text>("storage_provider_id");
  t.created_at = r.get<std::string>("created_at");
  t.updated_at = r.get<std::string>("updated_at");
  return t;
}

std::optional<ForgeTokenRow> get_forge_token(const Database& db, std::string_view id) {
  auto row = db.query_one("SELECT * FROM forge_tokens WHERE id = ?1", id);
  if (!row) return std::nullopt;
  return ForgeTokenRow::from_row(*row);
}

std::vector<ForgeTokenRow> list_forge_tokens(const Database& db) {
  return tokens(db.query("SELECT * FROM forge_tokens ORDER BY hostname, label, id"));
}

std::vector<ForgeTokenRow> get_forge_tokens_for_hostname(const Database& db, std::string_view hostname) {
  // NULL sorts before any text: unlabelled accounts come first.
  return tokens(db.query("SELECT * FROM forge_tokens WHERE hostname = ?1 ORDER BY label, id", hostname));
}

void create_forge_token(const Database& db, const NewForgeToken& t) {
  const std::string now = now_rfc3339();
  const std::string token = protect_credential("token", t.token);
  const Text refresh_token = protect_credential("refresh_token", t.refresh_token);
  const Text password = protect_credential("password", t.password);
  db.execute(
      "INSERT INTO forge_tokens (id, hostname, forge_type, token, label, username, refresh_token, password, "
      "storage_provider_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9, ?9)",
      t.id, t.hostname, t.forge_type, token, t.label, t.username, refresh_token, password, now);
}

void update_forge_token(const Database& db, std::string_view id, const ForgeTokenUpdate& u) {
  std::string assignments = "updated_at = ?";
  std::vector<SqlValue> values{now_rfc3339()};
  auto add = [&](std::string_view column, const Text& value, bool credential) {
    if (!value) return;
    assignments += ", " + std::string(column) + " = ?";
    values.emplace_back(credential ? protect_credential(column, *value) : *value);
  };
  add("token", u.token, true);
  add("label", u.label, false);
  add("username", u.username, false);
  add("refresh_token", u.refresh_token, true);
  add("password", u.password, true);
  values.emplace_back(std::string(id));
  const std::string sql = "UPDATE forge_tokens SET " + assignments + " WHERE id = ?";
  db.write([&](Connection& c) { c.execute_values(sql, values); });
}

void delete_forge_token(const Database& db, std::string_view id) {
  db.execute("DELETE FROM forge_tokens WHERE id = ?1", id);
}

std::vector<Project> projects_using_forge_token(const Database& db, std::string_view token_id) {
  return projects(db.query("SELECT * FROM projects WHERE forge_token_id = ?1", token_id));
}

std::vector<Project> projects_using_issue_tracker_token(const Database& db, std::string_view token_id) {
  return projects(db.query("SELECT * FROM projects WHERE issue_tracker_token_id = ?1", token_id));
}

void update_project_forge_token(const Database& db, std::string_view project_id, std::string_view token_id) {
  const std::string now = now_rfc3339();
  db.execute("UPDATE projects SET forge_token_id = ?1, updated_at = ?2 WHERE id = ?3", token_id, now, project_id);
}

void update_project_issue_tracker_token(const Database& db, std::string_view project_id, const Text& token_id) {
  const std::string now = now_rfc3339();
  db.execute("UPDATE projects SET issue_tracker_token_id = ?1, updated_at = ?2 WHERE id = ?3", token_id, now,
             project_id);
}

}  // namespace vornelith::db
