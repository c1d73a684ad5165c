// Loading against the fake service: development browser, environment and client each from the
// service or else the store, as one table; then a restart over the file store.

#include <gtest/gtest.h>

#include "common/secrets.hpp"
#include "quillon/clerk.hpp"
#include "quillon/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::quillon {
namespace {

using testing::FakeService;
using testing::fixture_text;
using testing::fixture_tree;
using testing::json_reply;
using vornelith::testing::HttpReply;
using vornelith::testing::LogCapture;

const HttpReply kFailure{500, {{"Content-Type", "text/html"}}, "<html>down</html>"};

// The fixture client with another id (to tell a cached one from the service's).
Json client_with_id(const std::string& id) {
  Json c = fixture_tree("client.json");
  c["id"] = id;
  return c;
}

TEST(Load, ServiceStoreAndFailuresAsOneTable) {
  struct Case {
    const char* why;
    bool native = true, production = false;
    std::map<std::string, HttpReply> replies = {};
    bool cached_environment = false, cached_client = false;
    std::optional<std::string> error = {};  // none: loads
    std::string client_id = {};             // of the loaded client
    std::vector<std::string> paths = {};    // requested, in order
    std::string log = {};                   // a line holding this was logged
    bool stdout_line = false;            // the client failure also on standard output
  };
  const std::string fixture_id = fixture_tree("client.json")["id"];
  const Case cases[] = {
      {.why = "production native: no development browser",
       .production = true,
       .client_id = fixture_id,
       .paths = {"/v1/environment", "/v1/client"}},
      {.why = "development native: no development browser", .client_id = fixture_id, .paths = {"/v1/environment", "/v1/client"}},
      {.why = "development browser-style: the browser first",
       .native = false,
       .client_id = fixture_id,
       .paths = {"/v1/dev_browser", "/v1/environment", "/v1/client"}},
      {.why = "development browser fails: nothing else asked",
       .native = false,
       .replies = {{"/v1/dev_browser", kFailure}},
       .error = "Failed to load development browser",
       .paths = {"/v1/dev_browser"}},
      {.why = "environment fails, the store has one",
       .replies = {{"/v1/environment", kFailure}},
       .cached_environment = true,
       .client_id = fixture_id,
       .paths = {"/v1/environment", "/v1/client"},
       .log = "Clerk: Failed to load environment from API: error in response: status code 500 Internal Server Error"},
      {.why = "client fails, none stored",
       .replies = {{"/v1/client", kFailure}},
       .error = "Failed to load Clerk client",
       .paths = {"/v1/environment", "/v1/client"},
       .log = "Clerk: Failed to load client from API: error in response: status code 500",
       .stdout_line = true},
      {.why = "client fails, the store has one",
       .replies = {{"/v1/client", kFailure}},
       .cached_client = true,
       .client_id = "cached_client",
       .paths = {"/v1/environment", "/v1/client"},
       .stdout_line = true},
      {.why = "both fail, nothing stored: the environment case wins",
       .replies = {{"/v1/environment", kFailure}, {"/v1/client", kFailure}},
       .error = "Failed to load Clerk environment",
       .paths = {"/v1/environment", "/v1/client"},
       .stdout_line = true},
      {.why = "a null response with a client: that client, through the store",
       .replies = {{"/v1/client", json_reply(codec::dump(Json{{"response", nullptr}, {"client", client_with_id("from_client_key")}}))}},
       .client_id = "from_client_key",
       .paths = {"/v1/environment", "/v1/client"}},
      {.why = "a client answer as text/plain, the store has one",
       .replies = {{"/v1/client", {200, {{"Content-Type", "text/plain"}}, "{}"}}},
       .cached_client = true,
       .client_id = "cached_client",
       .paths = {"/v1/environment", "/v1/client"},
       .log = "Received `text/plain` content type response that cannot be converted to `models::ClientClientWrappedClient`",
       .stdout_line = true},
  };
  for (const auto& c : cases) {
    FakeService fake;
    for (const auto& [path, reply] : c.replies) fake.on(path, reply);
    auto store = std::make_shared<DefaultStore>();
    if (c.cached_environment) store->set("ClerkFapi:environment", fixture_tree("environment.json"));
    if (c.cached_client) store->set("ClerkFapi:client", client_with_id("cached_client"));
    Clerk clerk(testing::native_config(fake, store, c.native, c.production));
    LogCapture log;
    ::testing::internal::CaptureStdout();
    std::optional<std::string> error;
    try {
      clerk.load();
    } catch (const ClerkLoadError& e) {
      error = e.what();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, c.error) << c.why;
    EXPECT_EQ(clerk.loaded(), !c.error) << c.why;
    if (!c.error) {
      EXPECT_EQ(clerk.client().id, c.client_id) << c.why;
    }
    std::vector<std::string> paths;
    for (const auto& r : fake.requests()) paths.push_back(r.target.substr(0, r.target.find('?')));
    EXPECT_EQ(paths, c.paths) << c.why;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log)) << c.why;
    }
    EXPECT_EQ(out.find("Clerk: Failed to load client from API: ") != std::string::npos, c.stdout_line) << c.why << out;
    if (!c.native && !c.error) {
      for (const auto& r : fake.requests_to("/v1/client")) EXPECT_NE(r.target.find("__clerk_db_jwt=dvb_1"), std::string::npos);
    }
  }
}

TEST(Load, ASecondRunFetchesAgainAndFallsBackOnWhatTheFirstStored) {
  FakeService fake;
  Clerk clerk(testing::native_config(fake));
  clerk.load();
  fake.on("/v1/environment", kFailure);
  fake.on("/v1/client", kFailure);
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(clerk.load());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fake.requests_to("/v1/environment").size(), 2u);
  EXPECT_EQ(clerk.client(), read_tree<ClientClient>(fixture_tree("client.json")));
}

TEST(Load, ARestartAgainstAFailingServiceComesBackFromTheFile) {
  vornelith::testing::TempDir dir;
  auto vault = std::make_shared<secrets::Vault>(dir.path() / "secret.key");
  auto file_store = [&] { return std::make_shared<FileStore>(dir.path() / "clerk-store", [vault] { return vault; }); };
  FakeService fake;
  ClientEnvironment first_environment;
  ClientClient first_client;
  {
    Clerk first(testing::native_config(fake, file_store()));
    first.load();
    first_environment = first.environment();
    first_client = first.client();
  }
  fake.on("/v1/environment", kFailure);
  fake.on("/v1/client", kFailure);
  Clerk second(testing::native_config(fake, file_store()));
  ::testing::internal::CaptureStdout();
  second.load();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(write_text(second.environment()), write_text(first_environment));
  EXPECT_EQ(second.client(), first_client);
}

TEST(Load, ACachedRecordThatDoesNotReadIsAbsentAndLogged) {
  auto store = std::make_shared<DefaultStore>();
  FakeService fake;
  Clerk clerk(testing::native_config(fake, store));
  EXPECT_FALSE(clerk.load_client_from_cache());
  store->set("ClerkFapi:client", Json{{"id", 1}});
  store->set("ClerkFapi:environment", Json(3));
  LogCapture log;
  EXPECT_FALSE(clerk.load_client_from_cache());
  EXPECT_FALSE(clerk.load_environment_from_cache());
  EXPECT_TRUE(log.contains("Failed to deserialize client from cache"));
  EXPECT_TRUE(log.contains("Failed to deserialize environment from cache"));
  EXPECT_EQ(store->get("ClerkFapi:client"), (Json{{"id", 1}}));
}

}  // namespace
}  // namespace vornelith::quillon
