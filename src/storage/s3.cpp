#include "storage/s3.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <pugixml.hpp>

#include "common/error.hpp"
#include "common/hash.hpp"

namespace vornelith::storage {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "s3";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Stamp {
  std::string date;      // 20260301
  std::string datetime;  // 20260301T120000Z
};

Stamp stamp_of(SystemTime at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[16];
  char datetime[32];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  std::strftime(datetime, sizeof datetime, "%Y%m%dT%H%M%SZ", &tm);
  return {date, datetime};
}

std::string scope_of(const S3Config& config, const Stamp& stamp) {
  return stamp.date + "/" + config.region + "/" + std::string(kService) + "/aws4_request";
}

std::string signing_key(const S3Config& config, const Stamp& stamp) {
  std::string k = hmac_sha256("AWS4" + config.secret_key, stamp.date);
  k = hmac_sha256(k, config.region);
  k = hmac_sha256(k, kService);
  return hmac_sha256(k, "aws4_request");
}

using Query = std::vector<std::pair<std::string, std::string>>;

// Encoded names and values joined in byte order of the encoded names (then values).
std::string canonical_query(const Query& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [k, v] : query) encoded.emplace_back(http::percent_encode(k), http::percent_encode(v));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string trim(std::string_view text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(" \t");
  return std::string(text.substr(b, e - b + 1));
}

std::string signature_of(const S3Config& config, const Stamp& stamp, std::string_view canonical_request) {
  const std::string to_sign = std::string(kAlgorithm) + "\n" + stamp.datetime + "\n" + scope_of(config, stamp) +
                              "\n" + sha256_hex(canonical_request);
  return hex_encode(hmac_sha256(signing_key(config, stamp), to_sign));
}

}  // namespace

S3Endpoint parse_s3_endpoint(std::string_view endpoint) {
  S3Endpoint out;
  std::string_view rest;
  if (endpoint.starts_with("https://")) {
    out.scheme = "https";
    rest = endpoint.substr(8);
  } else if (endpoint.starts_with("http://")) {
    out.scheme = "http";
    rest = endpoint.substr(7);
  } else {
    throw S3Error(fmt::format("invalid endpoint URL '{}': it must begin with https://", endpoint));
  }
  const size_t slash = rest.find('/');
  out.authority = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) out.path_prefix = std::string(rest.substr(slash));
  while (!out.path_prefix.empty() && out.path_prefix.back() == '/') out.path_prefix.pop_back();
  if (out.authority.empty() || out.authority.find_first_of("@?# ") != std::string::npos)
    throw S3Error(fmt::format("invalid endpoint URL '{}': no host", endpoint));
  return out;
}

std::string s3_object_path(std::string_view bucket, std::string_view key) {
  std::string out = "/" + http::percent_encode(bucket);
  if (key.empty()) return out + "/";
  out += '/';
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    out += http::percent_encode(key.substr(start, slash == std::string_view::npos ? key.npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

http::Request sign_s3_request(const S3Config& config, std::string method, std::string_view key, Query query,
                              std::string body, http::Headers extra_headers, SystemTime at) {
  const S3Endpoint endpoint = parse_s3_endpoint(config.endpoint);
  const Stamp stamp = stamp_of(at);
  const std::string path = endpoint.path_prefix + s3_object_path(config.bucket, key);
  const std::string payload_hash = sha256_hex(body);

  http::Headers headers = std::move(extra_headers);
  headers.emplace_back("Host", endpoint.authority);
  headers.emplace_back("x-amz-content-sha256", payload_hash);
  headers.emplace_back("x-amz-date", stamp.datetime);

  std::vector<std::pair<std::string, std::string>> canonical;
  for (const auto& [name, value] : headers) canonical.emplace_back(lower_ascii(name), trim(value));
  std::sort(canonical.begin(), canonical.end());
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : canonical) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  const std::string query_text = canonical_query(query);
  const std::string canonical_request = method + "\n" + path + "\n" + query_text + "\n" + canonical_headers + "\n" +
                                        signed_headers + "\n" + payload_hash;
  headers.emplace_back("Authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                                    config.access_key, scope_of(config, stamp), signed_headers,
                                                    signature_of(config, stamp, canonical_request)));
  http::Request request;
  request.method = std::move(method);
  request.url = endpoint.scheme + "://" + endpoint.authority + path + (query_text.empty() ? "" : "?" + query_text);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

std::string presign_s3_get(const S3Config& config, std::string_view key, int64_t expires_seconds, SystemTime at) {
  if (expires_seconds > kMaxPresignSeconds)
    throw S3Error(fmt::format(
        "Max expiration for presigned URLs is one week, or 604.800 seconds, got {} instead", expires_seconds));
  if (expires_seconds < 1)
    throw S3Error(fmt::format("Presigned URLs must be valid for at least one second, got {} instead", expires_seconds));
  const S3Endpoint endpoint = parse_s3_endpoint(config.endpoint);
  const Stamp stamp = stamp_of(at);
  const std::string path = endpoint.path_prefix + s3_object_path(config.bucket, key);
  const Query query{{"X-Amz-Algorithm", std::string(kAlgorithm)},
                    {"X-Amz-Credential", config.access_key + "/" + scope_of(config, stamp)},
                    {"X-Amz-Date", stamp.datetime},
                    {"X-Amz-Expires", std::to_string(expires_seconds)},
                    {"X-Amz-SignedHeaders", "host"}};
  const std::string query_text = canonical_query(query);
  const std::string canonical_request = "GET\n" + path + "\n" + query_text + "\nhost:" + endpoint.authority +
                                        "\n\nhost\n" + std::string(kUnsignedPayload);
  return endpoint.scheme + "://" + endpoint.authority + path + "?" + query_text +
         "&X-Amz-Signature=" + signature_of(config, stamp, canonical_request);
}

S3ListPage parse_list_objects_page(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) throw S3Error(fmt::format("Failed to parse the bucket listing: {}", parsed.description()));
  const pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) throw S3Error("Failed to parse the bucket listing: no ListBucketResult element");
  S3ListPage page;
  for (pugi::xml_node c : root.children("Contents")) page.keys.emplace_back(c.child_value("Key"));
  for (pugi::xml_node c : root.children("CommonPrefixes")) page.common_prefixes.emplace_back(c.child_value("Prefix"));
  page.truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  if (pugi::xml_node next = root.child("NextContinuationToken")) page.next_token = next.child_value();
  if (page.truncated && (!page.next_token || page.next_token->empty()))
    throw S3Error("Failed to parse the bucket listing: a truncated page without a continuation token");
  return page;
}

S3Bucket::S3Bucket(S3Config config, std::shared_ptr<http::Client> client, Clock clock, http::RetryOptions retry)
    : config_(std::move(config)), client_(std::move(client)), clock_(std::move(clock)), retry_(std::move(retry)) {
  if (!clock_) clock_ = [] { return SystemTime(std::chrono::system_clock::now()); };
}

http::Response S3Bucket::send(const http::Request& request) const {
  const std::shared_ptr<http::Client> client = client_ ? client_ : http::api_client();
  http::Response response;
  try {
    response = http::send_with_retry(*client, request, retry_);
  } catch (const std::exception& e) {
    throw S3Error(error_chain(e));
  }
  if (!response.ok()) throw S3Error(fmt::format("S3 returned {}: {}", response.status_text(), response.body));
  return response;
}

void S3Bucket::put_object(std::string_view key, std::string bytes, std::string_view content_type) const {
  send(sign_s3_request(config_, "PUT", key, {}, std::move(bytes), {{"Content-Type", std::string(content_type)}},
                       clock_()));
}

std::vector<std::string> S3Bucket::list_objects(std::string_view prefix, std::string_view delimiter) const {
  std::vector<std::string> keys;
  std::optional<std::string> token;
  // A service that repeats one continuation token would keep us here forever.
  for (int pages = 0; pages < 100'000; ++pages) {
    Query query{{"list-type", "2"}, {"prefix", std::string(prefix)}, {"delimiter", std::string(delimiter)}};
    if (token) query.emplace_back("continuation-token", *token);
    const http::Response response = send(sign_s3_request(config_, "GET", "", query, "", {}, clock_()));
    S3ListPage page = parse_list_objects_page(response.body);
    keys.insert(keys.end(), page.keys.begin(), page.keys.end());
    if (!page.truncated) return keys;
    if (token && *token == *page.next_token) throw S3Error("The bucket listing repeated its continuation token");
    token = page.next_token;
  }
  throw S3Error("The bucket listing did not end");
}

std::string S3Bucket::presign_get(std::string_view key, int64_t expires_seconds) const {
  return presign_s3_get(config_, key, expires_seconds, clock_());
}

}  // namespace vornelith::storage
