// Storage providers as a user keeps them in the settings, through the interface of the started
// program: created, listed with masked keys, changed, tested against an endpoint that does not
// answer, refused while an upload names nothing it can take, and removed. The account-linking
// page is the desktop's alone. Then an attachment uploaded to an S3-compatible service of the
// test's own (over TLS, its authority named by SSL_CERT_FILE) that checks each request's
// Signature V4, and fetched back through the address the upload answered.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "common/hash.hpp"
#include "e2e/program.hpp"
#include "http/client.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_authority.hpp"

namespace vornelith::testing::e2e {
namespace {

TEST(StorageRoad, ProvidersThroughTheInterface) {
  TempDir dir;
  Device device(dir / "device");
  device.start();
  Remote& remote = device.remote();
  EXPECT_EQ(remote.call("list_storage_providers"), Json::array());

  const std::string endpoint = "https://127.0.0.1:" + std::to_string(unused_loopback_port());
  const Json created = remote.call(
      "create_storage_provider",
      {{"input", {{"label", "Media"}, {"endpoint", endpoint}, {"region", "us-east-1"}, {"bucket", "media"},
                  {"access_key", "AKIAE2EACCESSKEY0001"}, {"secret_key", "e2e-secret-key-value-0001"}}}});
  const std::string id = created["id"];
  EXPECT_EQ(created["secret_key_masked"], "e2e-********0001");
  EXPECT_EQ(created["url_expiry_hours"], 168);
  auto changed = remote.wait_event([](const Json& e) { return e.value("event", "") == "storage:providers_changed"; });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->dump().find("e2e-secret-key-value-0001"), std::string::npos);

  remote.call("update_storage_provider", {{"id", id}, {"update", {{"path_prefix", "att"}}}});
  const Json listed = remote.call("list_storage_providers");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path_prefix"], "att");
  EXPECT_EQ(listed.dump().find("e2e-secret-key-value-0001"), std::string::npos);

  EXPECT_EQ(remote.failure("test_storage_connection", {{"id", id}}),
            "Could not reach storage provider. Check the endpoint URL and your network connection.");
  EXPECT_EQ(remote.failure("upload_attachment", {{"projectId", "none"}, {"fileName", "a.tar.gz"},
                                                 {"contentType", "application/zip"}, {"data", Json::array({1})},
                                                 {"context", "issue"}}),
            "Invalid operation: Unsupported file type: gz");
  EXPECT_EQ(remote.failure("open_oauth_connect", {{"forgeType", "github"}}), "Not available in web remote mode");

  remote.call("delete_storage_provider", {{"id", id}});
  EXPECT_EQ(remote.call("list_storage_providers"), Json::array());
  EXPECT_EQ(device.log().find("e2e-secret-key-value-0001"), std::string::npos);
}

// ----- an S3-compatible service ---------------------------------------------------------------------

constexpr const char* kAccessKey = "AKIAE2EROADKEY000001";
constexpr const char* kSecretKey = "e2e-road-secret-key-0001";

std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  const size_t q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  for (size_t start = 0; start <= rest.size();) {
    size_t amp = rest.find('&', start);
    std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    if (!pair.empty()) out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string field_of(const std::string& text, const std::string& name) {
  const size_t at = text.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  return text.substr(start, text.find_first_of(", ", start) - start);
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether the request carries a valid Signature V4 for the secret key and the provider's region,
// in the Authorization header or as a presigned address, with `host` among the signed headers (as
// S3 requires); "" when it does, else what is wrong.
std::string signature_fault(const HttpExchange& ex, const std::string& region) {
  const std::string path = ex.target.substr(0, ex.target.find('?'));
  auto query = query_of(ex.target);
  std::string credential, signed_headers, signature, date, payload;
  if (auto auth = ex.header("Authorization")) {
    if (auth->rfind("AWS4-HMAC-SHA256 ", 0) != 0) return "not a Signature V4: " + *auth;
    credential = field_of(*auth, "Credential");
    signed_headers = field_of(*auth, "SignedHeaders");
    signature = field_of(*auth, "Signature");
    date = ex.header("x-amz-date").value_or("");
    payload = ex.header("x-amz-content-sha256").value_or("");
    if (payload != sha256_hex(ex.body)) return "the body's hash does not match x-amz-content-sha256";
  } else {
    credential = percent_decoded(query["X-Amz-Credential"]);
    signed_headers = percent_decoded(query["X-Amz-SignedHeaders"]);
    signature = query["X-Amz-Signature"];
    date = query["X-Amz-Date"];
    payload = "UNSIGNED-PAYLOAD";
    query.erase("X-Amz-Signature");
    if (query["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256") return "not a presigned Signature V4 address";
  }
  // Credential = <access key>/<day>/<region>/s3/aws4_request
  const size_t slash = credential.find('/');
  if (credential.substr(0, slash) != kAccessKey) return "unknown access key in " + credential;
  const std::string scope = credential.substr(slash + 1);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t next = scope.find('/', start);
    parts.push_back(scope.substr(start, next == std::string::npos ? std::string::npos : next - start));
    if (next == std::string::npos) break;
    start = next + 1;
  }
  if (parts.size() != 4 || parts[2] != "s3" || parts[3] != "aws4_request" || date.substr(0, 8) != parts[0])
    return "bad scope " + scope;
  // S3 derives the key from its own region, whatever the request names.
  if (parts[1] != region) return "signed for region " + parts[1] + ", the bucket's is " + region;

  std::string canonical_query;
  for (const auto& [k, v] : query) canonical_query += (canonical_query.empty() ? "" : "&") + k + "=" + v;
  std::string canonical_headers;
  bool host_signed = false;
  for (size_t start = 0;;) {
    size_t next = signed_headers.find(';', start);
    const std::string name = signed_headers.substr(start, next == std::string::npos ? std::string::npos : next - start);
    auto value = ex.header(name);
    if (!value) return "signed header missing: " + name;
    host_signed = host_signed || name == "host";
    canonical_headers += name + ":" + *value + "\n";
    if (next == std::string::npos) break;
    start = next + 1;
  }
  if (!host_signed) return "host is not among the signed headers: " + signed_headers;
  const std::string canonical = ex.method + "\n" + path + "\n" + canonical_query + "\n" + canonical_headers + "\n" +
                                signed_headers + "\n" + payload;
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256_hex(canonical);
  std::string key = hmac_sha256(std::string("AWS4") + kSecretKey, parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) key = hmac_sha256(key, parts[i]);
  if (hex_encode(hmac_sha256(key, to_sign)) != signature) return "signature mismatch for\n" + canonical;
  return "";
}

// Objects by path; a request whose signature does not hold is refused as the service refuses it.
struct FakeS3 {
  std::string region;  // the bucket's, as the provider names it
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::string>> objects;  // path -> (type, bytes)
  std::vector<std::string> faults;

  HttpReply answer(const HttpExchange& ex) {
    std::lock_guard lock(mutex);
    if (std::string fault = signature_fault(ex, region); !fault.empty()) {
      faults.push_back(fault);
      return {403, {{"Content-Type", "application/xml"}}, "<Error><Code>SignatureDoesNotMatch</Code></Error>"};
    }
    const std::string path = ex.target.substr(0, ex.target.find('?'));
    if (ex.method == "PUT") {
      objects[path] = {ex.header("Content-Type").value_or(""), ex.body};
      return {200, {{"ETag", "\"e2e\""}}, ""};
    }
    if (ex.method == "GET" && path == "/media/")  // the bucket's listing
      return {200, {{"Content-Type", "application/xml"}},
              "<ListBucketResult><Name>media</Name><IsTruncated>false</IsTruncated></ListBucketResult>"};
    auto it = objects.find(path);
    if (ex.method == "GET" && it != objects.end()) return {200, {{"Content-Type", it->second.first}}, it->second.second};
    return {404, {{"Content-Type", "application/xml"}}, "<Error><Code>NoSuchKey</Code></Error>"};
  }
};

TEST(StorageRoad, AnAttachmentUploadedToS3CompatibleStorageAndFetchedBack) {
  TempDir dir;
  TestAuthority authority;
  FakeS3 s3{"eu-central-1"};
  LoopbackHttpServer server([&](const HttpExchange& ex) { return s3.answer(ex); }, authority.issue({"s3.localhost"}));
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.set_env("SSL_CERT_FILE", authority.ca_file().string());
  device.start();
  Remote& remote = device.remote();

  const Json provider = remote.call(
      "create_storage_provider",
      {{"input", {{"label", "Media"}, {"endpoint", server.url_for("s3.localhost")}, {"region", s3.region},
                  {"bucket", "media"}, {"access_key", kAccessKey}, {"secret_key", kSecretKey}}}});
  EXPECT_EQ(remote.failure("test_storage_connection", {{"id", provider["id"]}}), "");
  ASSERT_EQ(remote.failure("save_forge_token", {{"hostname", origin.host}, {"forge_type", "github"}, {"token", "ghp_e2e"}}),
            "");
  const std::string account = remote.call("list_forge_tokens")[0]["id"];
  remote.call("set_account_storage_provider", {{"token_id", account}, {"storage_provider_id", provider["id"]}});
  Project project = set_up_project(device, origin, write_agent_script(dir.path()), account);

  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "e2e picture bytes";
  Json bytes = Json::array();
  for (unsigned char c : png) bytes.push_back(c);
  const Json uploaded = remote.call("upload_attachment", {{"projectId", project.id}, {"fileName", "shot.png"},
                                                          {"contentType", "image/png"}, {"data", bytes},
                                                          {"context", "pull_request"}});
  {
    std::lock_guard lock(s3.mutex);
    EXPECT_TRUE(s3.faults.empty()) << s3.faults.front();
    ASSERT_EQ(s3.objects.size(), 1u);
    EXPECT_EQ(s3.objects.begin()->first.rfind("/media/", 0), 0u) << s3.objects.begin()->first;
    EXPECT_EQ(s3.objects.begin()->second, std::make_pair(std::string("image/png"), png));
  }
  const std::string url = uploaded["url"];
  EXPECT_EQ(url.rfind(server.url_for("s3.localhost", "/media/"), 0), 0u) << url;
  EXPECT_EQ(uploaded["markdown"], "![shot.png](" + url + ")");

  // The answer's address, as a browser would follow it: presigned, so it needs no key.
  http::ClientConfig trusting;
  trusting.ca_file = authority.ca_file().string();
  http::Request get;
  get.url = url;
  const http::Response fetched = http::Client(trusting).send(get);
  EXPECT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(fetched.body, png);
  std::lock_guard lock(s3.mutex);
  EXPECT_TRUE(s3.faults.empty()) << s3.faults.front();
  EXPECT_EQ(device.log().find(kSecretKey), std::string::npos);
}

// Screen recordings as users attach them: 6 MiB and 40 MiB, written as the interface writes them
// (each byte a number of the JSON array), through the web remote to the storage service; the
// connection then answers the next call.
TEST(StorageRoad, LargeAttachmentsGoThroughTheWebRemoteWhichStaysConnected) {
  TempDir dir;
  TestAuthority authority;
  FakeS3 s3{"eu-central-1"};
  LoopbackHttpServer server([&](const HttpExchange& ex) { return s3.answer(ex); }, authority.issue({"s3.localhost"}));
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.set_env("SSL_CERT_FILE", authority.ca_file().string());
  device.start();
  Remote& remote = device.remote();
  const Json provider = remote.call(
      "create_storage_provider",
      {{"input", {{"label", "Media"}, {"endpoint", server.url_for("s3.localhost")}, {"region", "eu-central-1"},
                  {"bucket", "media"}, {"access_key", kAccessKey}, {"secret_key", kSecretKey}}}});
  ASSERT_EQ(remote.failure("save_forge_token", {{"hostname", origin.host}, {"forge_type", "github"}, {"token", "ghp_e2e"}}),
            "");
  const std::string account = remote.call("list_forge_tokens")[0]["id"];
  remote.call("set_account_storage_provider", {{"token_id", account}, {"storage_provider_id", provider["id"]}});
  Project project = set_up_project(device, origin, write_agent_script(dir.path()), account);

  for (const size_t mib : {6, 40}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    // Bytes of every value, as a video's are: about 3.6 characters of text a byte.
    std::string video(mib * 1024 * 1024, '\0');
    uint32_t state = 2463534242u + static_cast<uint32_t>(mib);
    for (char& c : video) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      c = static_cast<char>(state >> 24);
    }
    const uint64_t id = remote.send_text([&](uint64_t request_id) {
      std::string text;
      text.reserve(video.size() * 4 + 256);
      text += R"({"id":)" + std::to_string(request_id) + R"(,"command":"upload_attachment","params":{"projectId":")" +
              project.id + R"(","fileName":"clip.mp4","contentType":"video/mp4","context":"pull_request","data":[)";
      for (size_t i = 0; i < video.size(); ++i) {
        if (i) text += ',';
        text += std::to_string(static_cast<unsigned char>(video[i]));
      }
      text += "]}}";
      return text;
    });
    const auto answer = remote.answer_by(id, std::chrono::steady_clock::now() + std::chrono::minutes(3));
    ASSERT_TRUE(answer) << "no answer to the upload";
    ASSERT_FALSE(answer->contains("error")) << answer->dump();
    const std::string url = (*answer)["result"]["url"];
    EXPECT_EQ((*answer)["result"]["markdown"], "[clip.mp4](" + url + ")");
    std::lock_guard lock(s3.mutex);
    EXPECT_TRUE(s3.faults.empty()) << s3.faults.front();
    auto stored = std::find_if(s3.objects.begin(), s3.objects.end(), [&](const auto& object) {
      return url.find(object.first) != std::string::npos;
    });
    ASSERT_NE(stored, s3.objects.end()) << url;
    EXPECT_EQ(stored->second.first, "video/mp4");
    EXPECT_TRUE(stored->second.second == video) << "the stored object differs from the video";
    s3.objects.erase(stored);
  }
  // The same connection, still the interface's.
  EXPECT_EQ(remote.call("list_storage_providers").size(), 1u);
}

}  // namespace
}  // namespace vornelith::testing::e2e
