#pragma once
// S3-compatible object stores for attachments (`storage_providers`), and the accounts' links to
// them. The access key and secret key columns hold the vault's protected form; records carry the
// plain values, and no key reaches a log or an error.
//
// Each write statement runs under the write lock by itself. A missing row is no failure.
// Failures of the SQL layer (and a stored key that cannot be revealed) throw the database Error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"

namespace vornelith::db {

inline constexpr int64_t kDefaultUrlExpiryHours = 168;

struct StorageProviderRow {
  std::string id;
  std::string label;
  std::string provider_type;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> path_prefix;
  std::optional<std::string> public_url_base;
  int64_t url_expiry_hours = kDefaultUrlExpiryHours;
  std::string created_at;
  std::string updated_at;

  // Reads by column name and reveals the key columns (a legacy plain value reads as is).
  static StorageProviderRow from_row(const Row& row);
};

// Input of a new provider, decoded from the interface's JSON.
struct CreateStorageProvider {
  std::string label;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> path_prefix;
  std::optional<std::string> public_url_base;
  std::optional<int64_t> url_expiry_hours;

  static constexpr std::string_view kRecordName = "CreateStorageProvider";
  static constexpr auto fields() {
    using T = CreateStorageProvider;
    using codec::field;
    return codec::field_list(field("label", &T::label), field("endpoint", &T::endpoint), field("region", &T::region),
                           field("bucket", &T::bucket), field("access_key", &T::access_key),
                           field("secret_key", &T::secret_key), field("path_prefix", &T::path_prefix),
                           field("public_url_base", &T::public_url_base),
                           field("url_expiry_hours", &T::url_expiry_hours));
  }
};

// A change of a provider. Absent (or JSON null) leaves a column as it is. `path_prefix` and
// `public_url_base` have a third state for callers inside the program: given as nothing
// (std::optional holding std::nullopt) sets the column to NULL.
struct UpdateStorageProvider {
  std::optional<std::string> label;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> bucket;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  std::optional<std::optional<std::string>> path_prefix;
  std::optional<std::optional<std::string>> public_url_base;
  std::optional<int64_t> url_expiry_hours;

  static constexpr std::string_view kRecordName = "UpdateStorageProvider";
  static constexpr auto fields() {
    using T = UpdateStorageProvider;
    using codec::field;
    return codec::field_list(field("label", &T::label), field("endpoint", &T::endpoint), field("region", &T::region),
                           field("bucket", &T::bucket), field("access_key", &T::access_key),
                           field("secret_key", &T::secret_key), field("path_prefix", &T::path_prefix),
                           field("public_url_base", &T::public_url_base),
                           field("url_expiry_hours", &T::url_expiry_hours));
  }
};

std::optional<StorageProviderRow> get_storage_provider(const Database& db, std::string_view id);
// Ordered by label.
std::vector<StorageProviderRow> list_storage_providers(const Database& db);
// A new id, provider type "s3", 168 hours unless given, both times now; returns the row as stored.
StorageProviderRow create_storage_provider(const Database& db, const CreateStorageProvider& input);
// First one statement with updated_at and the given plain columns, then one each for a given
// path_prefix and public_url_base; a failure keeps what the earlier statements wrote.
void update_storage_provider(const Database& db, std::string_view id, const UpdateStorageProvider& update);
void delete_storage_provider(const Database& db, std::string_view id);
// In one transaction: the accounts linked to the provider (by host name, then label), and the
// row deleted only when there are none, so that no link can land between check and deletion.
std::vector<ForgeTokenRow> delete_storage_provider_unless_linked(const Database& db, std::string_view id);
// Sets (or clears) the account's storage provider and its updated_at; checks neither id.
void set_forge_token_storage_provider(const Database& db, std::string_view token_id,
                                      const std::optional<std::string>& storage_provider_id);
// The accounts linked to the provider, by host name, then label.
std::vector<ForgeTokenRow> list_forge_tokens_for_storage_provider(const Database& db,
                                                                  std::string_view storage_provider_id);

}  // namespace vornelith::db
