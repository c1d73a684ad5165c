#include "db/storage_providers.hpp"

#include "common/ids.hpp"
#include "common/time.hpp"
#include "db/credentials.hpp"
#include "db/database.hpp"
#include "db/row_read.hpp"

namespace vornelith::db {

namespace {

using Text = std::optional<std::string>;

}  // namespace

StorageProviderRow StorageProviderRow::from_row(const Row& r) {
  StorageProviderRow p;
  p.id = r.get<std::string>("id");
  p.label = r.get<std::string>("label");
  p.provider_type = r.get<std::string>("provider_type");
  p.endpoint = r.get<std::string>("endpoint");
  p.region = r.get<std::string>("region");
  p.bucket = r.get<std::string>("bucket");
  p.access_key = reveal_credential(r, "access_key");
  p.secret_key = reveal_credential(r, "secret_key");
  p.path_prefix = r.get<Text>("path_prefix");
  p.public_url_base = r.get<Text>("public_url_base");
  p.url_expiry_hours = r.get<int64_t>("url_expiry_hours");
  p.created_at = r.get<std::string>("created_at");
  p.updated_at = r.get<std::string>("updated_at");
  return p;
}

std::optional<StorageProviderRow> get_storage_provider(const Database& db, std::string_view id) {
  auto row = db.query_one("SELECT * FROM storage_providers WHERE id = ?1", id);
  if (!row) return std::nullopt;
  return StorageProviderRow::from_row(*row);
}

std::vector<StorageProviderRow> list_storage_providers(const Database& db) {
  return map_rows<StorageProviderRow>(db.query("SELECT * FROM storage_providers ORDER BY label, id"),
                                     StorageProviderRow::from_row);
}

StorageProviderRow create_storage_provider(const Database& db, const CreateStorageProvider& in) {
  StorageProviderRow p{new_uuid_v4(),
                       in.label,
                       "s3",
                       in.endpoint,
                       in.region,
                       in.bucket,
                       in.access_key,
                       in.secret_key,
                       in.path_prefix,
                       in.public_url_base,
                       in.url_expiry_hours.value_or(kDefaultUrlExpiryHours),
                       now_rfc3339(),
                       {}};
  p.updated_at = p.created_at;
  const std::string access_key = protect_credential("access_key", p.access_key);
  const std::string secret_key = protect_credential("secret_key", p.secret_key);
  db.execute(
      "INSERT INTO storage_providers (id, label, provider_type, endpoint, region, bucket, access_key, secret_key, "
      "path_prefix, public_url_base, url_expiry_hours, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
      p.id, p.label, p.provider_type, p.endpoint, p.region, p.bucket, access_key, secret_key, p.path_prefix,
      p.public_url_base, p.url_expiry_hours, p.created_at);
  return p;
}

void update_storage_provider(const Database& db, std::string_view id, const UpdateStorageProvider& u) {
  std::string assignments = "updated_at = ?";
  std::vector<SqlValue> values{now_rfc3339()};
  auto add = [&](std::string_view column, const Text& value, bool credential) {
    if (!value) return;
    assignments += ", " + std::string(column) + " = ?";
    values.emplace_back(credential ? protect_credential(column, *value) : *value);
  };
  add("label", u.label, false);
  add("endpoint", u.endpoint, false);
  add("region", u.region, false);
  add("bucket", u.bucket, false);
  add("access_key", u.access_key, true);
  add("secret_key", u.secret_key, true);
  if (u.url_expiry_hours) {
    assignments += ", url_expiry_hours = ?";
    values.emplace_back(*u.url_expiry_hours);
  }
  values.emplace_back(std::string(id));
  const std::string sql = "UPDATE storage_providers SET " + assignments + " WHERE id = ?";
  db.write([&](Connection& c) { c.execute_values(sql, values); });

  // The two clearable columns go separately, without touching updated_at; what the statements
  // before a failing one wrote stays.
  if (u.path_prefix) db.execute("UPDATE storage_providers SET path_prefix = ?1 WHERE id = ?2", *u.path_prefix, id);
  if (u.public_url_base)
    db.execute("UPDATE storage_providers SET public_url_base = ?1 WHERE id = ?2", *u.public_url_base, id);
}

void delete_storage_provider(const Database& db, std::string_view id) {
  db.execute("DELETE FROM storage_providers WHERE id = ?1", id);
}

std::vector<ForgeTokenRow> delete_storage_provider_unless_linked(const Database& db, std::string_view id) {
  return db.transaction([&](Connection& c) {
    std::vector<ForgeTokenRow> users = map_rows<ForgeTokenRow>(
        c.query("SELECT * FROM forge_tokens WHERE storage_provider_id = ?1 ORDER BY hostname, label, id", id),
        ForgeTokenRow::from_row);
    if (users.empty()) c.execute("DELETE FROM storage_providers WHERE id = ?1", id);
    return users;
  });
}

void set_forge_token_storage_provider(const Database& db, std::string_view token_id, const Text& storage_provider_id) {
  const std::string now = now_rfc3339();
  db.execute("UPDATE forge_tokens SET storage_provider_id = ?1, updated_at = ?2 WHERE id = ?3", storage_provider_id,
             now, token_id);
}

std::vector<ForgeTokenRow> list_forge_tokens_for_storage_provider(const Database& db,
                                                                  std::string_view storage_provider_id) {
  return map_rows<ForgeTokenRow>(
      db.query("SELECT * FROM forge_tokens WHERE storage_provider_id = ?1 ORDER BY hostname, label, id",
               storage_provider_id),
      ForgeTokenRow::from_row);
}

}  // namespace vornelith::db
