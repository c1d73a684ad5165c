#pragma once
// A small S3 client of our own: AWS Signature Version 4 over the program's HTTP client, path-style
// addressing (the bucket is the first path segment), put-object, the paged object listing and
// pre-signed GET addresses. The secret key signs requests; it is never sent and never appears in a
// failure text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "http/client.hpp"

namespace vornelith::storage {

struct S3Config {
  std::string endpoint;  // "https://host[:port]" (a path after the host is kept as a prefix)
  std::string region;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
};

// A failure of the object store: a transport failure (its text with causes) or a status outside
// 200..299 ("S3 returned 403 Forbidden: <body>").
class S3Error : public std::runtime_error {
 public:
  explicit S3Error(const std::string& what) : std::runtime_error(what) {}
};

inline constexpr int64_t kMaxPresignSeconds = 604'800;

// The endpoint split for signing: scheme, authority (host with a port when given) and path prefix
// without a trailing "/". Throws S3Error for anything but an http(s) URL with a host.
struct S3Endpoint {
  std::string scheme;
  std::string authority;
  std::string path_prefix;
};
S3Endpoint parse_s3_endpoint(std::string_view endpoint);

// The canonical path of an object: "/" bucket "/" key, each byte of the key but "/" percent-encoded
// as the signer wants it (the same text is sent).
std::string s3_object_path(std::string_view bucket, std::string_view key);

// One request signed at `at`: the Authorization, x-amz-date and x-amz-content-sha256 headers (and
// Host) added to `extra_headers`. `query` holds decoded names and values.
http::Request sign_s3_request(const S3Config& config, std::string method, std::string_view key,
                              std::vector<std::pair<std::string, std::string>> query, std::string body,
                              http::Headers extra_headers, SystemTime at);

// A pre-signed GET address of the object valid for `expires_seconds` from `at`. Throws S3Error
// outside 1..604,800 seconds ("Max expiration for presigned URLs is one week, or 604.800 seconds,
// got <n> instead").
std::string presign_s3_get(const S3Config& config, std::string_view key, int64_t expires_seconds, SystemTime at);

// One page of a ListObjectsV2 answer.
struct S3ListPage {
  std::vector<std::string> keys;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  std::optional<std::string> next_token;
};
// Throws S3Error when the body is no ListBucketResult document.
S3ListPage parse_list_objects_page(std::string_view xml);

class S3Bucket {
 public:
  using Clock = std::function<SystemTime()>;
  // A null client means the program's shared one; a null clock the system clock.
  explicit S3Bucket(S3Config config, std::shared_ptr<http::Client> client = nullptr, Clock clock = nullptr,
                    http::RetryOptions retry = {});

  const S3Config& config() const { return config_; }
  void put_object(std::string_view key, std::string bytes, std::string_view content_type) const;
  // Every key of the listing under `prefix`, following continuation tokens to the last page.
  std::vector<std::string> list_objects(std::string_view prefix, std::string_view delimiter) const;
  std::string presign_get(std::string_view key, int64_t expires_seconds) const;

 private:
  http::Response send(const http::Request& request) const;
  S3Config config_;
  std::shared_ptr<http::Client> client_;
  Clock clock_;
  http::RetryOptions retry_;
};

}  // namespace vornelith::storage
