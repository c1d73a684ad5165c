#include "storage/storage_client.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <array>
#include <ctime>
#include <limits>

#include "common/hash.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "accounts/account_tokens.hpp"
#include "agent_setup/mcp_server_sync.hpp"
#include "db/database.hpp"

namespace vornelith::storage {

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string open_secret_key(std::string_view stored) {
  const std::optional<std::string> blob = base64_decode(stored);
  if (!blob) return std::string(stored);
  try {
    return agent_setup::decrypt_payload(get_machine_id(), *blob);
  } catch (const std::exception&) {
    return std::string(stored);
  }
}

StorageProviderInfo storage_provider_info(const db::StorageProviderRow& row) {
  return StorageProviderInfo{row.id,
                             row.label,
                             row.provider_type,
                             row.endpoint,
                             row.region,
                             row.bucket,
                             accounts::account_tokens::mask_token(row.access_key),
                             accounts::account_tokens::mask_token(open_secret_key(row.secret_key)),
                             row.path_prefix,
                             row.public_url_base,
                             row.url_expiry_hours,
                             row.created_at,
                             row.updated_at};
}

std::string generate_key(std::string_view context, std::string_view file_name, SystemTime at) {
  const std::string lowered = utf8::to_lower(context);
  std::string slug;
  for (size_t i = 0; i < lowered.size();) {
    const utf8::Char c = utf8::char_at(lowered, i);
    if (c.code_point == U'-' || u_isalnum(static_cast<UChar32>(c.code_point))) append_utf8(slug, c.code_point);
    else slug += '-';
    i += c.length;
  }
  const size_t b = slug.find_first_not_of('-');
  slug = b == std::string::npos ? std::string() : slug.substr(b, slug.find_last_not_of('-') - b + 1);
  if (slug.empty()) slug = "uploads";

  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
  std::tm tm{};
  gmtime_r(&t, &tm);
  const std::string month = fmt::format("{:04}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1);

  const size_t dot = file_name.rfind('.');
  std::string extension(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  if (extension.size() > 10 || extension.find('/') != std::string::npos) extension = "bin";
  return slug + "/" + month + "/" + new_uuid_v4() + "." + extension;
}

std::string generate_key(std::string_view context, std::string_view file_name) {
  return generate_key(context, file_name, SystemTime(std::chrono::system_clock::now()));
}

Error map_s3_error(std::string_view context, std::string_view failure) {
  struct Group {
    std::array<std::string_view, 4> needles;
    std::string_view message;
  };
  static constexpr Group kGroups[] = {
      {{"403", "forbidden", "access denied"},
       "Storage provider authentication failed. Check your access key and secret in Settings."},
      {{"404", "not found", "nosuchbucket"}, "Storage bucket not found. Verify the bucket name in Settings."},
      {{"dns", "resolve", "connect", "connection refused"},
       "Could not reach storage provider. Check the endpoint URL and your network connection."},
      {{"tls", "ssl", "certificate"}, "TLS connection failed. Check the endpoint URL (must use HTTPS)."},
      {{"timeout"}, "Upload timed out. Check your network connection and try again."},
      {{"permission", "write"}, "Permission denied writing to bucket. Check that your access key has write permissions."},
  };
  const std::string lower = utf8::to_lower(failure);
  for (const Group& g : kGroups)
    for (std::string_view needle : g.needles)
      if (!needle.empty() && lower.find(needle) != std::string::npos) return Error::forge(std::string(g.message));
  return Error::forge(fmt::format("{}: {}", context, failure));
}

int64_t url_lifetime_seconds(int64_t hours) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 3600;
  if (hours > kMax) return std::numeric_limits<int64_t>::max();
  if (hours < -kMax) return std::numeric_limits<int64_t>::min();
  return hours * 3600;
}

StorageClient StorageClient::create(const db::StorageProviderRow& row, std::shared_ptr<http::Client> client,
                                    S3Bucket::Clock clock, http::RetryOptions retry) {
  S3Config config{row.endpoint, row.region, row.bucket, row.access_key, open_secret_key(row.secret_key)};
  // Keys travel in header text: a line break would split the request.
  if (config.access_key.find_first_of("\r\n") != std::string::npos ||
      config.secret_key.find_first_of("\r\n") != std::string::npos)
    throw Error::internal("Invalid storage credentials: a key holds a line break");
  try {
    parse_s3_endpoint(config.endpoint);
    if (config.bucket.empty()) throw S3Error("the bucket name is empty");
  } catch (const S3Error& e) {
    throw Error::internal(std::string("Failed to initialize storage bucket: ") + e.what());
  }
  std::string prefix = row.path_prefix.value_or("");
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  return StorageClient(S3Bucket(std::move(config), std::move(client), std::move(clock), std::move(retry)),
                       std::move(prefix), row.public_url_base, row.url_expiry_hours);
}

void StorageClient::upload(std::string_view key, std::string bytes, std::string_view content_type) const {
  try {
    bucket_.put_object(path_prefix_ + std::string(key), std::move(bytes), content_type);
  } catch (const S3Error& e) {
    throw map_s3_error("Upload failed", e.what());
  }
}

std::string StorageClient::get_url(std::string_view key) const {
  const std::string full = path_prefix_ + std::string(key);
  if (public_url_base_) {
    std::string base = *public_url_base_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + full;
  }
  try {
    return bucket_.presign_get(full, url_lifetime_seconds(url_expiry_hours_));
  } catch (const S3Error& e) {
    throw Error::internal(std::string("Failed to generate pre-signed URL: ") + e.what());
  }
}

std::string StorageClient::upload_and_get_url(std::string_view key, std::string bytes,
                                              std::string_view content_type) const {
  upload(key, std::move(bytes), content_type);
  return get_url(key);
}

void StorageClient::test_connection() const {
  try {
    bucket_.list_objects("", "/");
  } catch (const S3Error& e) {
    throw map_s3_error("Connection test failed", e.what());
  }
}

}  // namespace vornelith::storage
