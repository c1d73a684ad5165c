#include <gtest/gtest.h>

#include "commands/storage.hpp"
#include "common/codec.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/storage_providers.hpp"
#include "accounts/forge_clients.hpp"
#include "environment/git_fixture.hpp"
#include "events/events.hpp"
#include "http/client.hpp"
#include "storage/fake_s3.hpp"
#include "support/command_fixture.hpp"
#include "support/log_capture.hpp"

namespace vornelith {
namespace {

using codec::Json;
using testing::FakeS3;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

constexpr const char* kSecret = "S3-SECRET-wJalrXUtnFEMIK7MDENG";
constexpr const char* kAccess = "AKIAEXAMPLEACCESSKEY";

class StorageCommandsTest : public testing::CommandTest {
 protected:
  StorageCommandsTest() {
    environment::testing::isolate_libgit2_config(home_.home());
    secrets::set_default_vault(vault_);
    db_ = open_database();
    http::ClientConfig config;
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
  }
  ~StorageCommandsTest() override {
    http::set_api_client(nullptr);
    secrets::set_default_vault(nullptr);
  }

  Json create(const std::string& label, const std::string& endpoint, Json extra = Json::object()) {
    Json input{{"label", label},        {"endpoint", endpoint}, {"region", "us-east-1"},
               {"bucket", "media"},     {"access_key", kAccess}, {"secret_key", kSecret}};
    input.update(extra);
    return call("create_storage_provider", {{"input", input}});
  }
  void add_account(const std::string& id, const std::string& host, const std::string& type,
                   std::optional<std::string> label = std::nullopt) {
    db::create_forge_token(*db_, {id, host, type, "TOKEN-" + id, label, std::nullopt, std::nullopt, std::nullopt});
  }
  std::string add_project(const std::string& name, const std::string& origin) {
    auto dir = tmp_ / name;
    environment::testing::init_repo(dir);
    environment::testing::git(dir, {"remote", "add", "origin", origin});
    return db::create_project(*db_, {.name = name, .path = dir.string()}).id;
  }
  // Every result, event payload and log line must be free of the full keys.
  void expect_no_keys(const std::string& text) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(kAccess), std::string::npos) << text;
  }

  std::shared_ptr<secrets::Vault> vault_ = std::make_shared<secrets::Vault>(tmp_ / "secret.key");
  std::optional<db::Database> db_;
  testing::LogCapture logs_;
};

TEST_F(StorageCommandsTest, CreateListAndMaskedView) {
  EXPECT_EQ(call("list_storage_providers"), Json::array());
  const Json created = create("Media", "https://s3.example.test");
  EXPECT_EQ(created["url_expiry_hours"], 168);
  EXPECT_TRUE(created["path_prefix"].is_null());
  EXPECT_TRUE(created["public_url_base"].is_null());
  EXPECT_EQ(created["access_key_masked"], "AKIA********SKEY");
  EXPECT_EQ(created["secret_key_masked"], "S3-S********DENG");
  std::vector<std::string> keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "provider_type", "endpoint", "region", "bucket",
                                            "access_key_masked", "secret_key_masked", "path_prefix",
                                            "public_url_base", "url_expiry_hours", "created_at", "updated_at"}));
  create("Archive", "https://s3.example.test", {{"url_expiry_hours", 24}, {"path_prefix", "att"}});
  const Json list = call("list_storage_providers");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["label"], "Archive");
  EXPECT_EQ(list[0]["url_expiry_hours"], 24);
  // The stored keys are in the vault's form.
  const auto row = db_->query_one("SELECT access_key, secret_key FROM storage_providers WHERE label = 'Media'");
  EXPECT_TRUE(secrets::Vault::is_protected(row->get<std::string>("secret_key")));
  EXPECT_TRUE(secrets::Vault::is_protected(row->get<std::string>("access_key")));

  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "storage:providers_changed");
  EXPECT_EQ(Json::parse(events[0].payload_json)["action"], "created");
  for (const auto& e : events) expect_no_keys(e.payload_json);
  expect_no_keys(list.dump());
  for (const auto& line : logs_.lines()) expect_no_keys(line);
}

TEST_F(StorageCommandsTest, UpdateTouchesOnlyWhatIsGiven) {
  const std::string id = create("Media", "https://s3.example.test", {{"path_prefix", "att"}, {"public_url_base", "https://cdn"}})["id"];
  drain();
  struct Case {
    Json update;
    std::function<void(const db::StorageProviderRow&)> check;
  };
  const std::vector<Case> cases{
      {{{"url_expiry_hours", 12}},
       [](const db::StorageProviderRow& r) {
         EXPECT_EQ(r.url_expiry_hours, 12);
         EXPECT_EQ(r.label, "Media");
         EXPECT_EQ(r.path_prefix, "att");
       }},
      {Json::object(), [](const db::StorageProviderRow& r) { EXPECT_EQ(r.path_prefix, "att"); }},
      {{{"path_prefix", nullptr}},
       [](const db::StorageProviderRow& r) {
         EXPECT_FALSE(r.path_prefix);
         EXPECT_EQ(r.public_url_base, "https://cdn");
       }},
      {{{"label", nullptr}, {"public_url_base", "https://other"}, {"secret_key", "NEW-SECRET-123456"}},
       [](const db::StorageProviderRow& r) {
         EXPECT_EQ(r.label, "Media");
         EXPECT_EQ(r.public_url_base, "https://other");
         EXPECT_EQ(r.secret_key, "NEW-SECRET-123456");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update.dump());
    const std::string before = db::get_storage_provider(*db_, id)->updated_at;
    EXPECT_TRUE(call("update_storage_provider", {{"id", id}, {"update", c.update}}).is_null());
    const auto row = db::get_storage_provider(*db_, id);
    c.check(*row);
    EXPECT_GE(row->updated_at, before);
    const auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    const Json payload = Json::parse(events[0].payload_json);
    EXPECT_EQ(payload["action"], "updated");
    EXPECT_EQ(payload["provider"]["id"], id);
    EXPECT_EQ(payload["provider"]["secret_key_masked"].get<std::string>().find("NEW-SECRET"), std::string::npos);
  }
  EXPECT_TRUE(call("update_storage_provider", {{"id", "missing"}, {"update", {{"label", "x"}}}}).is_null());
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, "null");
}

TEST_F(StorageCommandsTest, DeleteRefusesWhileLinkedAndNamesTheAccounts) {
  const std::string id = create("Media", "https://s3.example.test")["id"];
  add_account("a1", "a.example.test", "github", "Work");
  add_account("a2", "b.example.test", "bitbucket");
  call("set_account_storage_provider", {{"token_id", "a1"}, {"storage_provider_id", id}});
  call("set_account_storage_provider", {{"token_id", "a2"}, {"storage_provider_id", id}});
  drain();
  EXPECT_EQ(error_of("delete_storage_provider", {{"id", id}}),
            "Invalid operation: Cannot remove this storage provider — it is used by: Work, b.example.test");
  EXPECT_TRUE(db::get_storage_provider(*db_, id));
  EXPECT_TRUE(drain().empty());

  call("set_account_storage_provider", {{"token_id", "a1"}, {"storage_provider_id", nullptr}});
  call("set_account_storage_provider", {{"token_id", "a2"}, {"storage_provider_id", nullptr}});
  drain();
  EXPECT_TRUE(call("delete_storage_provider", {{"id", id}}).is_null());
  EXPECT_FALSE(db::get_storage_provider(*db_, id));
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Json::parse(events[0].payload_json), (Json{{"action", "deleted"}, {"id", id}}));
}

TEST_F(StorageCommandsTest, LinkingClearsEveryCooldownAndAnnouncesTheAccounts) {
  add_account("a1", "a.example.test", "github");
  events::EventHub hub;
  accounts::account_health::report_auth_failure_for_token(hub, "a1", "github", std::nullopt, false, "401");
  accounts::account_health::report_auth_failure_for_token(hub, "other", "github", std::nullopt, false, "401");
  ASSERT_TRUE(accounts::account_health::auth_cooldown_active("other"));
  call("set_account_storage_provider", {{"token_id", "a1"}, {"storage_provider_id", nullptr}});
  EXPECT_FALSE(accounts::account_health::auth_cooldown_active("a1"));
  EXPECT_FALSE(accounts::account_health::auth_cooldown_active("other"));
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "forge:tokens_changed");
  EXPECT_EQ(events[0].payload_json, "null");
}

TEST_F(StorageCommandsTest, ConnectionTestListsTheBucketAndMapsFailures) {
  FakeS3 fake("media", kAccess, kSecret);
  fake.add_object("a");
  const std::string good = create("Good", fake.endpoint())["id"];
  EXPECT_TRUE(call("test_storage_connection", {{"id", good}}).is_null());
  const std::string wrong = create("Wrong", fake.endpoint(), {{"secret_key", "wrong-secret-value"}})["id"];
  EXPECT_EQ(error_of("test_storage_connection", {{"id", wrong}}),
            "Storage provider authentication failed. Check your access key and secret in Settings.");
  EXPECT_EQ(error_of("test_storage_connection", {{"id", "nope"}}), "Not found: Storage provider not found");
}

TEST_F(StorageCommandsTest, UploadToTheLinkedBucket) {
  FakeS3 fake("media", kAccess, kSecret);
  const std::string provider = create("Media", fake.endpoint(), {{"path_prefix", "att"}})["id"];
  add_account("gh", "github.com", "github");
  call("set_account_storage_provider", {{"token_id", "gh"}, {"storage_provider_id", provider}});
  const std::string project = add_project("My App", "https://github.com/acme/app.git");
  db::update_project_forge_token(*db_, project, "gh");
  const Json bytes = Json::array({80, 78, 71});

  const Json image = call("upload_attachment", {{"project_id", project}, {"file_name", "diagram.PNG"},
                                                {"content_type", "image/png"}, {"data", bytes},
                                                {"context", "pull_request"}});
  const std::string url = image["url"];
  EXPECT_EQ(image["markdown"], "![diagram.PNG](" + url + ")");
  EXPECT_EQ(url.rfind(fake.endpoint() + "/media/att/my-app/", 0), 0u) << url;
  EXPECT_NE(url.find("X-Amz-Expires=604800"), std::string::npos);
  const auto objects = fake.objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects.begin()->first.rfind("att/my-app/", 0), 0u);
  EXPECT_EQ(objects.begin()->second.first, "PNG");

  const Json pdf = call("upload_attachment", {{"project_id", project}, {"file_name", "diagram.PNG"},
                                              {"content_type", "application/pdf"}, {"data", bytes},
                                              {"context", "issue"}});
  EXPECT_EQ(pdf["markdown"], "[diagram.PNG](" + pdf["url"].get<std::string>() + ")");

  // 169 hours: the object is put, then the address cannot be signed.
  call("update_storage_provider", {{"id", provider}, {"update", {{"url_expiry_hours", 169}}}});
  EXPECT_EQ(error_of("upload_attachment", {{"project_id", project}, {"file_name", "a.png"},
                                           {"content_type", "image/png"}, {"data", bytes},
                                           {"context", "pull_request"}}),
            "Internal error: Failed to generate pre-signed URL: Max expiration for presigned URLs is one week, or "
            "604.800 seconds, got 608400 instead");
  EXPECT_EQ(fake.objects().size(), 3u);
  // The access key travels in the signature's credential, as the protocol has it; the secret never.
  for (const auto& x : fake.exchanges()) {
    EXPECT_EQ((x.target + x.body).find(kSecret), std::string::npos);
    for (const auto& [name, value] : x.headers) EXPECT_EQ(value.find(kSecret), std::string::npos);
  }
  for (const auto& line : logs_.lines()) expect_no_keys(line);
}

TEST_F(StorageCommandsTest, UploadRefusalsInOrder) {
  add_account("gh", "github.com", "github");
  const std::string project = add_project("app", "https://github.com/acme/app.git");
  auto upload = [&](const std::string& name, const std::string& type, const std::string& context) {
    return error_of("upload_attachment", {{"project_id", project}, {"file_name", name}, {"content_type", type},
                                          {"data", Json::array({1})}, {"context", context}});
  };
  EXPECT_EQ(upload("archive.tar.gz", "application/zip", "issue"), "Invalid operation: Unsupported file type: gz");
  EXPECT_EQ(upload("Makefile", "application/zip", "issue"), "Invalid operation: Unsupported file type: Makefile");
  EXPECT_EQ(upload("a.png", "image/png", "issue"),
            "Invalid operation: No connected account for this project. Add one in project settings.");
  db::update_project_issue_tracker_token(*db_, project, std::string("gh"));
  EXPECT_EQ(upload("a.png", "image/png", "pull_request"),
            "Invalid operation: No connected account for this project. Add one in project settings.");
  EXPECT_EQ(upload("a.png", "image/png", "issue"),
            "Invalid operation: No storage provider configured for this account. Set one in Settings > Accounts.");
  call("set_account_storage_provider", {{"token_id", "gh"}, {"storage_provider_id", "gone"}});
  EXPECT_EQ(upload("a.png", "image/png", "issue"), "Not found: Storage provider not found");
  db::update_project_issue_tracker_token(*db_, project, std::string("deleted"));
  EXPECT_EQ(upload("a.png", "image/png", "issue"), "Not found: Connected account not found");
  EXPECT_NE(error_of("upload_attachment", {{"project_id", project}, {"file_name", "a"}, {"content_type", "image/png"},
                                           {"data", Json::array({1})}, {"context", "wiki"}})
                .find("unknown variant `wiki`"),
            std::string::npos);
}

TEST_F(StorageCommandsTest, UploadFromAPathTakesTheTypeFromTheExtension) {
  FakeS3 fake("media", kAccess, kSecret);
  const std::string provider = create("Media", fake.endpoint(), {{"public_url_base", "https://cdn.example.test/"}})["id"];
  add_account("gh", "github.com", "github");
  call("set_account_storage_provider", {{"token_id", "gh"}, {"storage_provider_id", provider}});
  const std::string project = add_project("app", "https://github.com/acme/app.git");
  db::update_project_forge_token(*db_, project, "gh");
  environment::testing::write_text(tmp_ / "notes.TXT", "hello");
  environment::testing::write_text(tmp_ / "photo.heic", "x");
  const Json notes = commands::command_table().call(
      app_, "upload_attachment_from_path",
      {{"project_id", project}, {"file_path", (tmp_ / "notes.TXT").string()}, {"context", "pull_request"}});
  EXPECT_EQ(notes["file_name"], "notes.TXT");
  EXPECT_EQ(notes["url"].get<std::string>().rfind("https://cdn.example.test/app/", 0), 0u);
  EXPECT_EQ(fake.objects().begin()->second.second, "text/plain");
  EXPECT_EQ(error_of("upload_attachment_from_path", {{"project_id", project},
                                                     {"file_path", (tmp_ / "photo.heic").string()},
                                                     {"context", "pull_request"}}),
            "Invalid operation: Unsupported file type: heic");
  const std::string missing = error_of("upload_attachment_from_path", {{"project_id", project},
                                                                      {"file_path", (tmp_ / "missing.png").string()},
                                                                      {"context", "pull_request"}});
  EXPECT_NE(missing.find("missing.png"), std::string::npos) << missing;
  EXPECT_TRUE(commands::command_table().find("upload_attachment_from_path")->desktop_only);
}

TEST_F(StorageCommandsTest, GitLabAccountsUploadToTheProjectOnTheirOwnHost) {
  int status = 201;
  LoopbackHttpServer gitlab([&](const HttpExchange&) -> HttpReply {
    if (status == 201)
      return {201, {{"Content-Type", "application/json"}},
              R"J({"alt":"d","url":"/uploads/abc/d.png","markdown":"![d](/uploads/abc/d.png)"})J"};
    return {status, {}, "too big"};
  });
  const std::string host = "127.0.0.1:" + std::to_string(gitlab.port());
  db::create_forge_token(*db_, {"gl", host, "GitLab", "glpat-SECRET", std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt});
  // The remote names another host: the account's own host is where the file goes.
  const std::string project = add_project("app", "https://gitlab.example.test/group/app.git");
  db::update_project_forge_token(*db_, project, "gl");
  const Json args{{"project_id", project}, {"file_name", "d.png"}, {"content_type", "image/png"},
                  {"data", Json::array({1, 2})}, {"context", "pull_request"}};
  const Json result = call("upload_attachment", args);
  EXPECT_EQ(result, (Json{{"markdown", "![d](/uploads/abc/d.png)"},
                          {"url", "https://" + host + "/group/app/uploads/abc/d.png"},
                          {"file_name", "d.png"}}));
  const auto x = gitlab.exchanges().at(0);
  EXPECT_EQ(x.method, "POST");
  EXPECT_EQ(x.target, "/api/v4/projects/group%2Fapp/uploads");
  EXPECT_EQ(x.header("PRIVATE-TOKEN"), "glpat-SECRET");
  EXPECT_FALSE(x.header("Authorization"));
  EXPECT_NE(x.body.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_NE(x.body.find("filename=\"d.png\""), std::string::npos);

  struct Case {
    int status;
    std::string text;
  } cases[] = {{401, "GitLab authentication failed. Your token may have expired."},
               {403, "GitLab authentication failed. Your token may have expired."},
               {413, "File is too large for this GitLab instance."},
               {500, "GitLab upload failed (500 Internal Server Error): too big"}};
  accounts::account_health::clear_all_auth_cooldowns();
  drain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    status = c.status;
    EXPECT_EQ(error_of("upload_attachment", args), c.text);
    // GitLab's refusal of the token asks for the account to be reconnected, once per cooldown.
    const auto events = drain();
    if (c.status == 401) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].name, "forge:reconnect_needed");
      EXPECT_EQ(Json::parse(events[0].payload_json).value("token_id", Json()), "gl") << events[0].payload_json;
    } else {
      EXPECT_TRUE(events.empty()) << events[0].name;
    }
  }
  accounts::account_health::clear_all_auth_cooldowns();
  status = 201;
  // An OAuth account sends its token as a bearer.
  db::ForgeTokenUpdate oauth;
  oauth.refresh_token = "refresh";
  db::update_forge_token(*db_, "gl", oauth);
  call("upload_attachment", args);
  EXPECT_EQ(gitlab.exchanges().back().header("Authorization"), "Bearer glpat-SECRET");
}

}  // namespace
}  // namespace vornelith
