#pragma once
// An S3-compatible bucket on 127.0.0.1 that checks every request's Signature Version 4 with its own
// HMAC chain (OpenSSL directly, not the client's code), stores put objects and lists them in pages
// of two keys with continuation tokens, as the service does.

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace vornelith::testing {

class FakeS3 {
 public:
  FakeS3(std::string bucket, std::string access_key, std::string secret)
      : bucket_(std::move(bucket)), access_key_(std::move(access_key)), secret_(std::move(secret)),
        server_([this](const HttpExchange& x) { return handle(x); }) {}

  std::string endpoint() const { return server_.url(); }
  std::vector<HttpExchange> exchanges() const { return server_.exchanges(); }
  std::map<std::string, std::pair<std::string, std::string>> objects() const {
    std::lock_guard lock(mutex_);
    return objects_;
  }
  void add_object(const std::string& key) {
    std::lock_guard lock(mutex_);
    objects_[key] = {"", "text/plain"};
  }

  static std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      out += d[p[i] >> 4];
      out += d[p[i] & 15];
    }
    return out;
  }
  static std::string sha_hex(const std::string& s) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
    return hex(md, sizeof md);
  }
  static std::string hmac(const std::string& key, const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
  }

 private:
  static std::string field(const std::string& auth, const std::string& name) {
    size_t at = auth.find(name + "=");
    if (at == std::string::npos) return {};
    at += name.size() + 1;
    size_t end = auth.find_first_of(", ", at);
    return auth.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  static std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }
  static std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  bool signature_ok(const HttpExchange& x) const {
    const std::string auth = x.header("Authorization").value_or("");
    const std::string credential = field(auth, "Credential");
    const std::string signed_headers = field(auth, "SignedHeaders");
    const std::string signature = field(auth, "Signature");
    if (credential.rfind(access_key_ + "/", 0) != 0) return false;
    // access/date/region/s3/aws4_request
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t slash; (slash = credential.find('/', start)) != std::string::npos; start = slash + 1)
      parts.push_back(credential.substr(start, slash - start));
    parts.push_back(credential.substr(start));
    if (parts.size() != 5) return false;
    const std::string path = x.target.substr(0, x.target.find('?'));
    std::vector<std::string> query_parts;
    if (x.target.find('?') != std::string::npos) {
      std::string q = x.target.substr(x.target.find('?') + 1);
      for (size_t s = 0, amp;; s = amp + 1) {
        amp = q.find('&', s);
        query_parts.push_back(q.substr(s, amp == std::string::npos ? std::string::npos : amp - s));
        if (amp == std::string::npos) break;
      }
    }
    std::sort(query_parts.begin(), query_parts.end());
    std::string query;
    for (const auto& p : query_parts) query += (query.empty() ? "" : "&") + p;
    std::string headers;
    for (size_t s = 0, semi;; s = semi + 1) {
      semi = signed_headers.find(';', s);
      const std::string name = signed_headers.substr(s, semi == std::string::npos ? std::string::npos : semi - s);
      headers += name + ":" + x.header(name).value_or("") + "\n";
      if (semi == std::string::npos) break;
    }
    const std::string payload = x.header("x-amz-content-sha256").value_or("");
    if (payload != sha_hex(x.body)) return false;
    const std::string canonical =
        x.method + "\n" + path + "\n" + query + "\n" + headers + "\n" + signed_headers + "\n" + payload;
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + x.header("x-amz-date").value_or("") + "\n" + parts[1] + "/" +
                                parts[2] + "/" + parts[3] + "/" + parts[4] + "\n" + sha_hex(canonical);
    std::string k = hmac("AWS4" + secret_, parts[1]);
    k = hmac(k, parts[2]);
    k = hmac(k, parts[3]);
    k = hmac(k, parts[4]);
    const std::string mac = hmac(k, to_sign);
    return hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()) == signature;
  }

  HttpReply handle(const HttpExchange& x) {
    if (!signature_ok(x))
      return {403, {{"Content-Type", "application/xml"}},
              "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we "
              "calculated does not match the signature you provided.</Message></Error>"};
    const std::string path = decode(x.target.substr(0, x.target.find('?')));
    const std::string prefix = "/" + bucket_ + "/";
    if (path.rfind(prefix, 0) != 0)
      return {404, {}, "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message></Error>"};
    std::lock_guard lock(mutex_);
    if (x.method == "PUT") {
      objects_[path.substr(prefix.size())] = {x.body, x.header("Content-Type").value_or("")};
      return {200, {}, ""};
    }
    // ListObjectsV2 in pages of two; the continuation token is the next key.
    std::string after;
    const size_t token_at = x.target.find("continuation-token=");
    if (token_at != std::string::npos) {
      size_t end = x.target.find('&', token_at);
      after = decode(x.target.substr(token_at + 19, end == std::string::npos ? std::string::npos : end - token_at - 19));
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>" + bucket_ + "</Name>";
    int n = 0;
    std::string next;
    for (auto it = objects_.lower_bound(after); it != objects_.end(); ++it) {
      if (n == 2) {
        next = it->first;
        break;
      }
      xml += "<Contents><Key>" + it->first + "</Key></Contents>";
      ++n;
    }
    xml += next.empty() ? "<IsTruncated>false</IsTruncated>"
                        : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + next + "</NextContinuationToken>";
    return {200, {{"Content-Type", "application/xml"}}, xml + "</ListBucketResult>"};
  }

  std::string bucket_, access_key_, secret_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> objects_;
  LoopbackHttpServer server_;
};

}  // namespace vornelith::testing
