// The client state: the session, user and organisation it derives, its change test, the
// authorization header, and the listeners before, during and after loading.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quillon/clerk.hpp"
#include "quillon/clerk_state.hpp"
#include "quillon/document_cases.hpp"
#include "support/log_capture.hpp"

namespace vornelith::quillon {
namespace {

using testing::fixture_tree;
using vornelith::testing::LogCapture;

ClerkFapiConfiguration memory_config(std::shared_ptr<Store> store = nullptr) {
  return ClerkFapiConfiguration::new_with_store("pk_live_Y2xlcmsuZXhhbXBsZS5jb20k", std::nullopt, std::nullopt,
                                                std::move(store), std::nullopt, true);
}

ClientClient fixture_client() { return read_tree<ClientClient>(fixture_tree("client.json")); }
ClientEnvironment fixture_environment() { return read_tree<ClientEnvironment>(fixture_tree("environment.json")); }

TEST(ClientState, DerivesSessionUserAndOrganisation) {
  // The fixture: sessions sess_1 (its user a member of org_1 and org_2, org_1 active) and sess_2
  // (no user), sess_1 active.
  struct Case {
    const char* why;
    std::function<void(Json&)> edit;
    std::optional<std::string> session, user, organization;  // ids
  };
  const std::string user_id = fixture_tree("client.json")["sessions"][0]["user"]["id"];
  const Case cases[] = {
      {"as it is", [](Json&) {}, "sess_1", user_id, "org_1"},
      {"another active organisation", [](Json& c) { c["sessions"][0]["last_active_organization_id"] = "org_2"; }, "sess_1",
       user_id, "org_2"},
      {"no active organisation", [](Json& c) { c["sessions"][0]["last_active_organization_id"] = nullptr; }, "sess_1",
       user_id, std::nullopt},
      {"an organisation no membership names", [](Json& c) { c["sessions"][0]["last_active_organization_id"] = "org_9"; },
       "sess_1", user_id, std::nullopt},
      {"no active session", [](Json& c) { c["last_active_session_id"] = nullptr; }, std::nullopt, std::nullopt,
       std::nullopt},
      {"an active id no session has", [](Json& c) { c["last_active_session_id"] = "sess_9"; }, std::nullopt,
       std::nullopt, std::nullopt},
      {"the active session without its user", [](Json& c) { c["last_active_session_id"] = "sess_2"; }, "sess_2",
       std::nullopt, std::nullopt},
      {"two sessions of one id: the first",
       [](Json& c) {
         c["sessions"][1]["id"] = "sess_1";
         c["sessions"][0]["last_active_organization_id"] = "org_2";
       },
       "sess_1", user_id, "org_2"},
  };
  for (const auto& c : cases) {
    ClerkState state(memory_config());
    // Every case starts from a fully derived state, so a record left standing shows.
    state.set_client(fixture_client());
    state.set_loaded();
    Json tree = fixture_tree("client.json");
    c.edit(tree);
    state.set_client(read_tree<ClientClient>(tree));
    auto id = [](const auto& v) { return v ? std::optional<std::string>(v->id) : std::nullopt; };
    EXPECT_EQ(id(state.session()), c.session) << c.why;
    EXPECT_EQ(id(state.user()), c.user) << c.why;
    EXPECT_EQ(id(state.organization()), c.organization) << c.why;
  }
}

TEST(ClientState, ChangeTestIsFieldWise) {
  ClerkState state(memory_config());
  EXPECT_THROW(state.should_emit_client_change(fixture_client()), ClerkNotLoadedError);
  state.set_loaded();
  EXPECT_TRUE(state.should_emit_client_change(fixture_client()));  // none held
  state.set_client(fixture_client());
  EXPECT_FALSE(state.should_emit_client_change(fixture_client()));
  for (auto edit : std::vector<std::function<void(Json&)>>{
           [](Json& c) { c["updated_at"] = c["updated_at"].get<int64_t>() + 1; },
           [](Json& c) { c["sessions"][1]["status"] = "revoked"; },
           [](Json& c) { c["last_active_session_id"] = "sess_2"; },
       }) {
    Json tree = fixture_tree("client.json");
    edit(tree);
    EXPECT_TRUE(state.should_emit_client_change(read_tree<ClientClient>(tree))) << codec::dump(tree).substr(0, 80);
  }
}

TEST(ClientState, AccessorsBeforeAndAfterLoading) {
  ClerkState state(memory_config());
  state.set_client(fixture_client());
  try {
    state.session();
    FAIL();
  } catch (const ClerkNotLoadedError& e) {
    EXPECT_STREQ(e.what(), "Clerk state not loaded");
  }
  ClerkState empty(memory_config());
  empty.set_loaded();
  try {
    empty.client();
    FAIL();
  } catch (const ClerkNotLoadedError& e) {
    EXPECT_STREQ(e.what(), "Missing client");
  }
  try {
    empty.environment();
    FAIL();
  } catch (const ClerkNotLoadedError& e) {
    EXPECT_STREQ(e.what(), "Missing environment");
  }
}

TEST(ClientState, TheAuthorizationHeaderAndItsStoreEntry) {
  auto store = std::make_shared<DefaultStore>();
  ClerkState state(memory_config(store));
  EXPECT_FALSE(state.authorization_header());
  state.set_authorization_header(std::nullopt);
  EXPECT_EQ(store->get("ClerkFapi:authorization_header"), Json(nullptr));
  EXPECT_FALSE(state.authorization_header());
  state.set_authorization_header("tok");
  EXPECT_EQ(store->get("ClerkFapi:authorization_header"), Json("tok"));
  store->remove("ClerkFapi:authorization_header");
  EXPECT_EQ(state.authorization_header(), "tok");  // from memory, the store not asked

  ClerkState fresh(memory_config(store));
  store->set("ClerkFapi:authorization_header", Json("from-store"));
  EXPECT_EQ(fresh.authorization_header(), "from-store");
}

TEST(ClientState, AStoredNumberWarnsAtEveryCall) {
  auto store = std::make_shared<DefaultStore>();
  store->set("ClerkFapi:authorization_header", Json(42));
  ClerkState state(memory_config(store));
  LogCapture log;
  EXPECT_FALSE(state.authorization_header());
  EXPECT_FALSE(state.authorization_header());
  size_t warnings = 0;
  for (const auto& l : log.lines()) warnings += l.find("Failed to parse stored authorization header") != std::string::npos;
  EXPECT_EQ(warnings, 2u);
  EXPECT_EQ(store->get("ClerkFapi:authorization_header"), Json(42));
}

TEST(ClientState, SetClientAndEnvironmentWriteTheirStoreEntries) {
  auto store = std::make_shared<DefaultStore>();
  ClerkState state(memory_config(store));
  state.set_client(fixture_client());
  state.set_environment(fixture_environment());
  EXPECT_EQ(read_tree<ClientClient>(*store->get("ClerkFapi:client")), fixture_client());
  EXPECT_EQ(write_text(read_tree<ClientEnvironment>(*store->get("ClerkFapi:environment"))), write_text(fixture_environment()));
}

struct Heard {
  std::mutex mutex;
  std::vector<std::pair<std::string, ClientClient>> calls;  // listener name, client
  Listener listener(const std::string& name) {
    return [this, name](ClientClient c, auto, auto, auto) {
      std::lock_guard lock(mutex);
      calls.emplace_back(name, std::move(c));
    };
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.first);
    return out;
  }
};

TEST(Listeners, BeforeLoadingWarnThenHearTheLoadInOrder) {
  Clerk clerk(memory_config());
  Heard heard;
  LogCapture log;
  clerk.add_listener(heard.listener("a"));
  clerk.add_listener(heard.listener("b"));
  EXPECT_TRUE(log.contains("Clerk: added listener before Clerk was loaded"));
  EXPECT_TRUE(heard.names().empty());
  EXPECT_THROW(clerk.set_client(fixture_client()), ClerkNotLoadedError);
  clerk.set_loaded(fixture_environment(), fixture_client());
  EXPECT_EQ(heard.names(), (std::vector<std::string>{"a", "b"}));
  // Added after: called once at once, the others not again.
  clerk.add_listener(heard.listener("c"));
  EXPECT_EQ(heard.names(), (std::vector<std::string>{"a", "b", "c"}));
  // An equal client: nobody; a changed one: everyone once, in order; set_loaded: always.
  clerk.set_client(fixture_client());
  EXPECT_EQ(heard.names().size(), 3u);
  Json tree = fixture_tree("client.json");
  tree["updated_at"] = 1;
  clerk.set_client(read_tree<ClientClient>(tree));
  EXPECT_EQ(heard.names(), (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
  clerk.set_loaded(fixture_environment(), read_tree<ClientClient>(tree));
  EXPECT_EQ(heard.names().size(), 9u);
}

TEST(Listeners, AClientWithoutActiveSessionIsHeardWithThreeAbsentValues) {
  Clerk clerk(memory_config());
  Json tree = fixture_tree("client.json");
  tree["last_active_session_id"] = nullptr;
  clerk.set_loaded(fixture_environment(), read_tree<ClientClient>(tree));
  int calls = 0;
  clerk.add_listener([&](ClientClient, std::optional<ClientSession> s, std::optional<ClientUser> u,
                         std::optional<ClientOrganization> o) {
    ++calls;
    EXPECT_FALSE(s || u || o);
  });
  EXPECT_EQ(calls, 1);
}

TEST(Listeners, ConcurrentUpdatesEndWithTheHeldClientAndListenersMayReadTheState) {
  Clerk clerk(memory_config());
  clerk.set_loaded(fixture_environment(), fixture_client());
  std::mutex mutex;
  std::optional<ClientClient> last;
  std::atomic<int> mismatches{0};
  clerk.add_listener([&](ClientClient c, auto, auto, auto) {
    // Reading the state from inside a call: it holds the client being told.
    if (!(clerk.client() == c)) ++mismatches;
    std::lock_guard lock(mutex);
    last = std::move(c);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Json tree = fixture_tree("client.json");
        tree["updated_at"] = t * 1000 + i;
        auto client = read_tree<ClientClient>(tree);
        if (i % 2) clerk.set_client(std::move(client));
        else clerk.api().handle_client_update(std::move(client));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, clerk.client());
}

}  // namespace
}  // namespace vornelith::quillon
