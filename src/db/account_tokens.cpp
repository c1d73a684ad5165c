#include "db/account_tokens.hpp"

#include "common/time.hpp"
#include "db/credentials.hpp"
#include "db/database.hpp"

namespace vornelith::db {

namespace {

using Text = std::optional<std::string>;

std::vector<ForgeTokenRow> tokens(const std::vector<Row>& rows) {
  std::vector<ForgeTokenRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(ForgeTokenRow::from_row(r));
  return out;
}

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

std::optional<ForgeTokenRow> Database::get_forge_token(const std::string& id) const {
  auto row = query_one("SELECT * FROM forge_tokens WHERE id = ?1", id);
  if (!row) return std::nullopt;
  return ForgeTokenRow::from_row(*row);
}

std::vector<ForgeTokenRow> Database::list_forge_tokens() const {
  return tokens(query("SELECT * FROM forge_tokens ORDER BY hostname, label, id"));
}

std::vector<ForgeTokenRow> Database::get_forge_tokens_for_hostname(const std::string& hostname) const {
  // NULL sorts before any text: unlabelled accounts come first.
  return tokens(query("SELECT * FROM forge_tokens WHERE hostname = ?1 ORDER BY label, id", hostname));
}

void Database::create_forge_token(const NewForgeToken& t) const {
  const std::string now = now_rfc3339();
  const std::string token = protect_credential("token", t.token);
  const Text refresh_token = protect_credential("refresh_token", t.refresh_token);
  const Text password = protect_credential("password", t.password);
  execute(
      "INSERT INTO forge_tokens (id, hostname, forge_type, token, label, username, refresh_token, password, "
      "storage_provider_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9, ?9)",
      t.id, t.hostname, t.forge_type, token, t.label, t.username, refresh_token, password, now);
}

void Database::update_forge_token(const std::string& id, const ForgeTokenUpdate& u) const {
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
  values.emplace_back(id);
  const std::string sql = "UPDATE forge_tokens SET " + assignments + " WHERE id = ?";
  write([&](Connection& c) { c.execute_values(sql, values); });
}

void Database::delete_forge_token(const std::string& id) const { execute("DELETE FROM forge_tokens WHERE id = ?1", id); }

void Database::update_project_forge_token(const std::string& project_id, const std::string& token_id) const {
  const std::string now = now_rfc3339();
  execute("UPDATE projects SET forge_token_id = ?1, updated_at = ?2 WHERE id = ?3", token_id, now, project_id);
}

void Database::update_project_issue_tracker_token(const std::string& project_id, const Text& token_id) const {
  const std::string now = now_rfc3339();
  execute("UPDATE projects SET issue_tracker_token_id = ?1, updated_at = ?2 WHERE id = ?3", token_id, now,
          project_id);
}

}  // namespace vornelith::db
