#pragma once
// S3-compatible object stores for attachments (`storage_providers`). The access key and secret
// key columns hold the vault's protected form; records carry the plain values. Operations are
// members of Database (database.hpp), defined in storage_providers.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/codec.hpp"

namespace vornelith::db {

class Row;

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
    return std::make_tuple(field("label", &T::label), field("endpoint", &T::endpoint), field("region", &T::region),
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
    return std::make_tuple(field("label", &T::label), field("endpoint", &T::endpoint), field("region", &T::region),
                           field("bucket", &T::bucket), field("access_key", &T::access_key),
                           field("secret_key", &T::secret_key), field("path_prefix", &T::path_prefix),
                           field("public_url_base", &T::public_url_base),
                           field("url_expiry_hours", &T::url_expiry_hours));
  }
};

}  // namespace vornelith::db
