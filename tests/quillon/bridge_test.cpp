// The sign-in bridge's three commands and its event, over the fake service.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "product/builtin_config.hpp"
#include "quillon/bridge.hpp"
#include "quillon/fake_service.hpp"
#include "common/log.hpp"
#include "support/log_capture.hpp"

namespace vornelith::quillon {
namespace {

using testing::FakeService;
using testing::fixture_tree;
using vornelith::testing::LogCapture;

struct BridgeFixture {
  FakeService fake;
  std::shared_ptr<DefaultStore> store = std::make_shared<DefaultStore>();
  std::mutex mutex;
  std::vector<Json> sent;  // the events the bridge sent
  std::string key = fake.key();
  ClerkBridge bridge{BridgeOptions{.publishable_key = [this] { return key; },
                                   .store = store,
                                   .send_event = [this](const Json& e) {
                                     std::lock_guard lock(mutex);
                                     sent.push_back(e);
                                   }}};
  std::vector<Json> events() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

Json changed_client_event(const std::string& source, int64_t updated_at) {
  Json client = fixture_tree("client.json");
  client["updated_at"] = updated_at;
  return {{"source", source},
          {"payload", {{"client", client}, {"session", nullptr}, {"user", nullptr}, {"organization", nullptr}}}};
}

TEST(Bridge, TheFirstInitializeLoadsAndSendsOneMarkedEventBeforeReturning) {
  BridgeFixture f;
  auto reply = f.bridge.run("initialize", Json::object());
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["publishableKey"], f.key);
  EXPECT_EQ(reply.value["client"]["id"], fixture_tree("client.json")["id"]);
  EXPECT_TRUE(reply.value["environment"].is_object());
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["source"], kBridgeSenderMark);
  const Json& payload = events[0]["payload"];
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"client", "session", "user", "organization"}));
  EXPECT_EQ(payload["session"]["id"], "sess_1");
  EXPECT_EQ(payload["organization"]["id"], "org_1");
  // Again: no load, no listener added, the same state.
  auto again = f.bridge.run("initialize", Json::object());
  EXPECT_EQ(again.value, reply.value);
  EXPECT_EQ(f.fake.requests_to("/v1/environment").size(), 1u);
  EXPECT_EQ(f.events().size(), 1u);
}

TEST(Bridge, TwoInitializeCallsAtOnceLoadOnceWithOneListener) {
  BridgeFixture f;
  std::promise<void> go;
  auto start = go.get_future().share();
  auto call = [&] {
    start.wait();
    return f.bridge.run("initialize", Json::object());
  };
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  go.set_value();
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok && rb.ok);
  EXPECT_EQ(ra.value, rb.value);
  EXPECT_EQ(f.fake.requests_to("/v1/environment").size(), 1u);
  EXPECT_EQ(f.events().size(), 1u);
  f.bridge.handle_event(changed_client_event("interface", 7));
  EXPECT_EQ(f.events().size(), 2u);  // one listener: one event per change
}

TEST(Bridge, AFailedInitializeSaysWhyAndTheNextOneRetries) {
  BridgeFixture f;
  const vornelith::testing::HttpReply down{500, {}, ""};
  f.fake.on("/v1/environment", down);
  f.fake.on("/v1/client", down);
  ::testing::internal::CaptureStdout();
  auto failed = f.bridge.run("initialize", Json::object());
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "Failed to load Clerk environment");
  EXPECT_TRUE(f.events().empty());
  f.bridge.handle_event(changed_client_event("interface", 7));  // not initialised: ignored
  f.fake.reset("/v1/environment");
  f.fake.reset("/v1/client");
  auto ok = f.bridge.run("initialize", Json::object());
  EXPECT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(f.fake.requests_to("/v1/environment").size(), 2u);
  EXPECT_EQ(ok.value["client"]["updated_at"], fixture_tree("client.json")["updated_at"]);
}

TEST(Bridge, OwnEventsAreIgnoredOthersApplied) {
  BridgeFixture f;
  ASSERT_TRUE(f.bridge.run("initialize", Json::object()).ok);
  f.bridge.handle_event(changed_client_event(std::string(kBridgeSenderMark), 5));
  f.bridge.handle_event(Json{{"source", "interface"}, {"payload", "not an object"}});
  f.bridge.handle_event(Json("garbage"));
  EXPECT_EQ(f.bridge.run("initialize", Json::object()).value["client"]["updated_at"],
            fixture_tree("client.json")["updated_at"]);
  EXPECT_EQ(f.events().size(), 1u);
  f.bridge.handle_event(changed_client_event("interface", 6));
  EXPECT_EQ(f.bridge.run("initialize", Json::object()).value["client"]["updated_at"], 6);
  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["source"], kBridgeSenderMark);
  EXPECT_EQ(events[1]["payload"]["client"]["updated_at"], 6);
}

TEST(Bridge, TheHeaderRoundTripsAndTravelsOnTheNextRequest) {
  BridgeFixture f;
  EXPECT_EQ(f.bridge.run("get_client_authorization_header", Json::object()).value, Json(nullptr));
  EXPECT_EQ(f.bridge.run("set_client_authorization_header", Json{{"header", nullptr}}).value, Json(nullptr));
  EXPECT_EQ(f.bridge.run("get_client_authorization_header", Json::object()).value, Json(nullptr));
  EXPECT_EQ(f.store->get("ClerkFapi:authorization_header"), Json(nullptr));
  f.bridge.run("set_client_authorization_header", Json{{"header", "Bearer abc"}});
  EXPECT_EQ(f.bridge.run("get_client_authorization_header", Json::object()).value, "Bearer abc");
  ASSERT_TRUE(f.bridge.run("initialize", Json::object()).ok);
  EXPECT_EQ(f.fake.requests_to("/v1/client").at(0).header("Authorization"), "Bearer abc");
  EXPECT_FALSE(f.bridge.run("set_client_authorization_header", Json{{"header", 5}}).ok);
  EXPECT_EQ(f.bridge.run("nonsense", Json::object()).value, "Command nonsense not found");
}

TEST(Bridge, WithoutAValidKeyEveryCommandSaysSoAndNothingIsAsked) {
  for (const std::string& key : {std::string(product::kClerkPublishableKey), std::string(""), std::string("pk_live_")}) {
    BridgeFixture f;
    f.key = key;
    for (const char* command : {"initialize", "get_client_authorization_header", "set_client_authorization_header"}) {
      auto reply = f.bridge.run(command, Json{{"header", "x"}});
      EXPECT_FALSE(reply.ok) << command;
      EXPECT_EQ(reply.value, "Publishable key not valid.") << command;
    }
    EXPECT_TRUE(f.fake.requests().empty());
    EXPECT_FALSE(f.store->has("ClerkFapi:authorization_header"));
    // A key set later is taken at the next command.
    f.key = f.fake.key();
    EXPECT_TRUE(f.bridge.run("initialize", Json::object()).ok);
  }
}

TEST(Bridge, NoLogLineOrOutputHoldsAToken) {
  BridgeFixture f;
  for (const char* name : {"quillon::clerk", "quillon::clerk_http_client", "quillon::clerk_state"})
    vornelith::log::get(name)->set_level(spdlog::level::trace);
  const std::string jwt = fixture_tree("client.json")["sessions"][0]["last_active_token"]["jwt"];
  auto env = testing::json_reply(testing::fixture_text("environment.json"));
  env.headers.emplace_back("Authorization", "response-token-secret");
  f.fake.on("/v1/environment", env);
  f.fake.on("/v1/client", {500, {}, ""});
  f.store->set("ClerkFapi:client", fixture_tree("client.json"));
  LogCapture log;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(f.bridge.run("initialize", Json::object()).ok);
  f.bridge.handle_event(changed_client_event("interface", 9));
  Json event = changed_client_event("interface", 10);
  event["payload"]["session"] = fixture_tree("client.json")["sessions"][0];
  f.bridge.handle_event(event);
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const char* name : {"quillon::clerk", "quillon::clerk_http_client", "quillon::clerk_state"})
    vornelith::log::get(name)->set_level(spdlog::level::info);
  EXPECT_TRUE(log.contains("from interface for client " + fixture_tree("client.json")["id"].get<std::string>()));
  for (const std::string& secret : {jwt, std::string("response-token-secret")}) {
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vornelith::quillon
