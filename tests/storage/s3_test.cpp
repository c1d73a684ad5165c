#include "storage/s3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/time.hpp"
#include "storage/fake_s3.hpp"

namespace vornelith::storage {
namespace {

using testing::FakeS3;

// 2026-03-01T12:00:00Z
SystemTime fixed_time() { return *parse_rfc3339("2026-03-01T12:00:00Z"); }

std::shared_ptr<http::Client> loopback_client() {
  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  return std::make_shared<http::Client>(config);
}

// `openssl dgst` over `data` (written to a file), with the HMAC key given as hex when `hexkey`
// is set; the digest in hex.
std::string openssl_dgst(const std::string& data, const std::string& key_option) {
  char path[] = "/tmp/s3sigXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  const std::string cmd = "openssl dgst -sha256 " + key_option + " -r " + path;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  std::remove(path);
  return std::string(buf, n).substr(0, 64);
}
std::string chain_signature(const std::string& secret, const std::string& date, const std::string& region,
                            const std::string& string_to_sign) {
  std::string k = openssl_dgst(date, "-mac HMAC -macopt key:AWS4" + secret);
  k = openssl_dgst(region, "-mac HMAC -macopt hexkey:" + k);
  k = openssl_dgst("s3", "-mac HMAC -macopt hexkey:" + k);
  k = openssl_dgst("aws4_request", "-mac HMAC -macopt hexkey:" + k);
  return openssl_dgst(string_to_sign, "-mac HMAC -macopt hexkey:" + k);
}

const S3Config kFixed{"https://s3.example.test", "eu-west-1", "media", "AKIDEXAMPLE",
                      "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};

TEST(S3Signing, PutMatchesAnIndependentHmacChain) {
  const http::Request r =
      sign_s3_request(kFixed, "PUT", "docs/a b.txt", {}, "hello", {{"Content-Type", "text/plain"}}, fixed_time());
  EXPECT_EQ(r.url, "https://s3.example.test/media/docs/a%20b.txt");
  const std::string body_hash = openssl_dgst("hello", "");
  const std::string canonical = "PUT\n/media/docs/a%20b.txt\n\ncontent-type:text/plain\nhost:s3.example.test\n"
                                "x-amz-content-sha256:" + body_hash + "\nx-amz-date:20260301T120000Z\n\n"
                                "content-type;host;x-amz-content-sha256;x-amz-date\n" + body_hash;
  const std::string to_sign = "AWS4-HMAC-SHA256\n20260301T120000Z\n20260301/eu-west-1/s3/aws4_request\n" +
                              openssl_dgst(canonical, "");
  std::string auth;
  for (const auto& [k, v] : r.headers)
    if (k == "Authorization") auth = v;
  EXPECT_EQ(auth, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260301/eu-west-1/s3/aws4_request, "
                  "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, Signature=" +
                      chain_signature(kFixed.secret_key, "20260301", "eu-west-1", to_sign));
}

TEST(S3Signing, PresignedGetMatchesAnIndependentHmacChain) {
  const std::string url = presign_s3_get(kFixed, "x/y.png", 604800, fixed_time());
  const std::string query =
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F20260301%2Feu-west-1%2Fs3%2Faws4_request"
      "&X-Amz-Date=20260301T120000Z&X-Amz-Expires=604800&X-Amz-SignedHeaders=host";
  const std::string canonical = "GET\n/media/x/y.png\n" + query + "\nhost:s3.example.test\n\nhost\nUNSIGNED-PAYLOAD";
  const std::string to_sign = "AWS4-HMAC-SHA256\n20260301T120000Z\n20260301/eu-west-1/s3/aws4_request\n" +
                              openssl_dgst(canonical, "");
  EXPECT_EQ(url, "https://s3.example.test/media/x/y.png?" + query + "&X-Amz-Signature=" +
                     chain_signature(kFixed.secret_key, "20260301", "eu-west-1", to_sign));
}

TEST(S3Signing, PresignLifetimeBounds) {
  struct Case {
    int64_t seconds;
    bool ok;
  } cases[] = {{1, true}, {604800, true}, {604801, false}, {0, false}, {-3600, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    if (c.ok) {
      EXPECT_NE(presign_s3_get(kFixed, "k", c.seconds, fixed_time()).find("X-Amz-Expires=" + std::to_string(c.seconds)),
                std::string::npos);
    } else {
      EXPECT_THROW(presign_s3_get(kFixed, "k", c.seconds, fixed_time()), S3Error);
    }
  }
  try {
    presign_s3_get(kFixed, "k", 608400, fixed_time());
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_STREQ(e.what(), "Max expiration for presigned URLs is one week, or 604.800 seconds, got 608400 instead");
  }
}

TEST(S3Endpoint, RefusesWhatIsNoHttpAddress) {
  for (const char* bad : {"s3.example.test", "ftp://h", "https://", "https://user@h"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_s3_endpoint(bad), S3Error);
  }
  const S3Endpoint e = parse_s3_endpoint("https://h:9000/base/");
  EXPECT_EQ(e.authority, "h:9000");
  EXPECT_EQ(e.path_prefix, "/base");
}

TEST(S3Bucket, PutsAndListsEveryPageAgainstASignatureCheckingStore) {
  FakeS3 fake("media", "AK", "secret-key");
  for (const char* k : {"a", "b", "c", "d", "e"}) fake.add_object(k);
  S3Bucket bucket({fake.endpoint(), "us-east-1", "media", "AK", "secret-key"}, loopback_client());
  bucket.put_object("dir/new file.png", "PNGDATA", "image/png");
  const auto objects = fake.objects();
  ASSERT_EQ(objects.count("dir/new file.png"), 1u);
  EXPECT_EQ(objects.at("dir/new file.png").first, "PNGDATA");
  EXPECT_EQ(objects.at("dir/new file.png").second, "image/png");

  EXPECT_EQ(bucket.list_objects("", "/"), (std::vector<std::string>{"a", "b", "c", "d", "dir/new file.png", "e"}));
  // One put and three pages, the later ones naming the continuation token.
  const auto exchanges = fake.exchanges();
  ASSERT_EQ(exchanges.size(), 4u);
  EXPECT_NE(exchanges[2].target.find("continuation-token=c"), std::string::npos);
  for (const auto& x : exchanges) EXPECT_EQ(x.header("Authorization")->find("secret-key"), std::string::npos);
}

TEST(S3Bucket, AWrongSecretIsRefusedWithTheStatusAndTheServiceText) {
  FakeS3 fake("media", "AK", "secret-key");
  S3Bucket bucket({fake.endpoint(), "us-east-1", "media", "AK", "not-the-secret"}, loopback_client());
  try {
    bucket.put_object("k", "x", "text/plain");
    FAIL();
  } catch (const S3Error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("S3 returned 403 Forbidden: ", 0), 0u) << text;
    EXPECT_NE(text.find("SignatureDoesNotMatch"), std::string::npos);
    EXPECT_EQ(text.find("not-the-secret"), std::string::npos);
  }
  EXPECT_TRUE(fake.objects().empty());
}

TEST(S3ListPage, ReadsKeysAndRefusesWhatIsNoListing) {
  const S3ListPage page = parse_list_objects_page(
      "<ListBucketResult><Contents><Key>a&amp;b</Key></Contents><CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>"
      "<IsTruncated>true</IsTruncated><NextContinuationToken>t1</NextContinuationToken></ListBucketResult>");
  EXPECT_EQ(page.keys, std::vector<std::string>{"a&b"});
  EXPECT_EQ(page.common_prefixes, std::vector<std::string>{"p/"});
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_token, "t1");
  for (const char* bad : {"", "<Error/>", "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
                          "<ListBucketResult"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_list_objects_page(bad), S3Error);
  }
}

}  // namespace
}  // namespace vornelith::storage
