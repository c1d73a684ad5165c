#include "storage/storage_client.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "accounts/account_tokens.hpp"
#include "agent_setup/mcp_server_sync.hpp"
#include "db/database.hpp"

namespace vornelith::storage {
namespace {

TEST(MaskKey, ShowsAtMostEightStarsAndHidesCutCharacters) {
  struct Case {
    std::string key;
    std::string masked;
  } cases[] = {
      {"", ""},
      {"12345678", "********"},
      {"123456789", "1234*6789"},
      {"ABCD1234wxyz", "ABCD****wxyz"},
      {std::string("AKIA") + std::string(32, 'x') + "WXYZ", "AKIA********WXYZ"},
      // "é" is two bytes: its second byte is the fifth of the key, so no end can be shown.
      {"abc\xC3\xA9" "defghij", std::string(12, '*')},
      {"abcdefg\xC3\xA9xyz", std::string(12, '*')},
      {"abcd\xC3\xA9xyzw", "abcd**xyzw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(accounts::account_tokens::mask_token(c.key), c.masked);
  }
}

TEST(GenerateKey, SlugDateUuidAndExtension) {
  const SystemTime march = *parse_rfc3339("2026-03-15T10:00:00Z");
  struct Case {
    std::string context, file, slug, ext;
  } cases[] = {
      {"My Project!", "diagram.PNG", "my-project", "PNG"},
      {"   ", "a.tar.gz", "uploads", "gz"},
      {"Ünïcode Café", "Makefile", "ünïcode-café", "Makefile"},
      {"a  b", "trailing.", "a--b", ""},
      {"x", "file.abcdefghijk", "x", "bin"},
      {"x", "file.abcdefghij", "x", "abcdefghij"},
  };
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context + " " + c.file);
    const std::string key = generate_key(c.context, c.file, march);
    const std::string head = c.slug + "/2026-03/";
    ASSERT_EQ(key.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(key.substr(head.size(), 36), uuid)) << key;
    EXPECT_EQ(key.substr(head.size() + 36), "." + c.ext);
  }
}

TEST(MapS3Error, FirstMatchingGroupDecides) {
  struct Case {
    std::string failure, message;
  } cases[] = {
      {"S3 returned 403 Forbidden: <Error/>",
       "Storage provider authentication failed. Check your access key and secret in Settings."},
      {"NoSuchBucket", "Storage bucket not found. Verify the bucket name in Settings."},
      {"DNS failure", "Could not reach storage provider. Check the endpoint URL and your network connection."},
      {"could not connect: TLS handshake",
       "Could not reach storage provider. Check the endpoint URL and your network connection."},
      {"SSL certificate problem", "TLS connection failed. Check the endpoint URL (must use HTTPS)."},
      {"operation timeout", "Upload timed out. Check your network connection and try again."},
      {"no Write access", "Permission denied writing to bucket. Check that your access key has write permissions."},
      {"Something Odd", "Upload failed: Something Odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    const Error e = map_s3_error("Upload failed", c.failure);
    EXPECT_EQ(e.code(), Error::Code::Forge);
    EXPECT_EQ(e.display(), c.message);
  }
}

db::StorageProviderRow row_for(std::string endpoint) {
  db::StorageProviderRow row;
  row.id = "p";
  row.endpoint = std::move(endpoint);
  row.region = "us-east-1";
  row.bucket = "media";
  row.access_key = "AKIDEXAMPLE";
  row.secret_key = "secret";
  return row;
}

TEST(StorageClient, PrefixPublicBaseAndLifetime) {
  db::StorageProviderRow row = row_for("https://s3.example.test");
  for (auto [given, kept] : {std::pair{"att", "att/"}, {"att/", "att/"}, {"", ""}}) {
    row.path_prefix = given;
    EXPECT_EQ(StorageClient::create(row).path_prefix(), kept);
  }
  row.path_prefix = "att";
  row.public_url_base = "https://cdn.example.test/files//";
  EXPECT_EQ(StorageClient::create(row).get_url("k/1.png"), "https://cdn.example.test/files/att/k/1.png");

  row.public_url_base.reset();
  row.url_expiry_hours = 168;
  EXPECT_NE(StorageClient::create(row).get_url("k").find("X-Amz-Expires=604800"), std::string::npos);
  // 169 hours and one far past what 32 bits hold (1,193,047 h wraps to 1,904 s there).
  for (int64_t hours : {int64_t{169}, int64_t{1'193'047}, int64_t{0}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(hours);
    row.url_expiry_hours = hours;
    try {
      StorageClient::create(row).get_url("k");
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::Code::Internal);
      EXPECT_EQ(std::string(e.message()).rfind("Failed to generate pre-signed URL: ", 0), 0u) << e.message();
    }
  }
  row.url_expiry_hours = 169;
  try {
    StorageClient::create(row).get_url("k");
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to generate pre-signed URL: Max expiration for presigned URLs is one week, or "
                           "604.800 seconds, got 608400 instead");
  }
}

TEST(StorageClient, RefusesAnEndpointThatIsNoAddress) {
  try {
    StorageClient::create(row_for("s3.example.test"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::Internal);
    EXPECT_EQ(std::string(e.message()).rfind("Failed to initialize storage bucket: ", 0), 0u);
  }
}

TEST(OpenSecretKey, OpensAMachineSealedKeyAndKeepsAnythingElse) {
  const std::string sealed = base64_encode(agent_setup::encrypt_payload(get_machine_id(), "the-secret"));
  EXPECT_EQ(open_secret_key(sealed), "the-secret");
  // A plain key that happens to be base64 stays as it is.
  EXPECT_EQ(open_secret_key("wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY"), "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY");
  EXPECT_EQ(open_secret_key("plain secret"), "plain secret");
}

}  // namespace
}  // namespace vornelith::storage
