#pragma once
// Attachments in a user's S3-compatible bucket: the client bound to one storage provider row, the
// object keys it writes, the user's texts for the store's failures and the masked view of a
// provider that the interface lists. Keys are opened here once (a legacy machine-sealed secret
// still opens) and leave this area only inside signatures.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "db/storage_providers.hpp"
#include "storage/s3.hpp"

namespace vornelith::storage {

// The secret key as the signer needs it: a value sealed under the machine identifier (standard
// base64 of a sealed payload) is opened; anything else is taken as it stands.
std::string open_secret_key(std::string_view stored);

// What the interface lists of a provider (keys masked).
struct StorageProviderInfo {
  std::string id;
  std::string label;
  std::string provider_type;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key_masked;
  std::string secret_key_masked;
  std::optional<std::string> path_prefix;
  std::optional<std::string> public_url_base;
  int64_t url_expiry_hours = db::kDefaultUrlExpiryHours;
  std::string created_at;
  std::string updated_at;

  static constexpr auto fields() {
    using T = StorageProviderInfo;
    using codec::field;
    return codec::field_list(
        field("id", &T::id), field("label", &T::label), field("provider_type", &T::provider_type),
        field("endpoint", &T::endpoint), field("region", &T::region), field("bucket", &T::bucket),
        field("access_key_masked", &T::access_key_masked), field("secret_key_masked", &T::secret_key_masked),
        field("path_prefix", &T::path_prefix), field("public_url_base", &T::public_url_base),
        field("url_expiry_hours", &T::url_expiry_hours), field("created_at", &T::created_at),
        field("updated_at", &T::updated_at));
  }
};
StorageProviderInfo storage_provider_info(const db::StorageProviderRow& row);

// The object key of an upload: slug of the context, "/", "YYYY-MM" of `at` (UTC), "/", a new
// UUID, ".", the file's extension ("bin" when longer than 10 bytes or holding "/").
std::string generate_key(std::string_view context, std::string_view file_name, SystemTime at);
std::string generate_key(std::string_view context, std::string_view file_name);

// The user's text for a failure of the object store (code "forge").
Error map_s3_error(std::string_view context, std::string_view failure);

// Lifetime of pre-signed addresses in seconds, in 64 bits (saturating), from the row's hours.
int64_t url_lifetime_seconds(int64_t hours);

class StorageClient {
 public:
  // Binds to the row's bucket; nothing is sent. Throws the internal Errors "Invalid storage
  // credentials: ..." and "Failed to initialize storage bucket: ...". The row's secret key is
  // opened first (open_secret_key).
  static StorageClient create(const db::StorageProviderRow& row, std::shared_ptr<http::Client> client = nullptr,
                              S3Bucket::Clock clock = nullptr, http::RetryOptions retry = {});

  const S3Bucket& bucket() const { return bucket_; }
  const std::string& path_prefix() const { return path_prefix_; }
  // Puts the object under prefix + key; failures as map_s3_error with "Upload failed".
  void upload(std::string_view key, std::string bytes, std::string_view content_type) const;
  // The public address under public_url_base, else a pre-signed one (internal Error
  // "Failed to generate pre-signed URL: ..." when the lifetime is refused).
  std::string get_url(std::string_view key) const;
  std::string upload_and_get_url(std::string_view key, std::string bytes, std::string_view content_type) const;
  // The whole bucket listed (delimiter "/", no prefix); failures as map_s3_error with
  // "Connection test failed".
  void test_connection() const;

 private:
  StorageClient(S3Bucket bucket, std::string prefix, std::optional<std::string> public_url_base, int64_t hours)
      : bucket_(std::move(bucket)),
        path_prefix_(std::move(prefix)),
        public_url_base_(std::move(public_url_base)),
        url_expiry_hours_(hours) {}
  S3Bucket bucket_;
  std::string path_prefix_;
  std::optional<std::string> public_url_base_;
  int64_t url_expiry_hours_;
};

}  // namespace vornelith::storage
