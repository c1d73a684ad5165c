// The account commands through the command table: a real database and vault, a fake Taiga on
// 127.0.0.1, the events they emit, and no credential in any result, event or log line.

#include <gtest/gtest.h>

#include "commands/forge_fixture.hpp"
#include "common/codec.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/storage_providers.hpp"
#include "accounts/forge_clients.hpp"
#include "events/events.hpp"
#include "state/pending_connect_result.hpp"

namespace vornelith::testing {
namespace {

using Json = codec::Json;

class AccountCommands : public ForgeCommandTest {
 protected:
  AccountCommands() : db_(open_database()) {}

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : drain()) names.push_back(e.name);
    return names;
  }
  db::ForgeTokenRow only_row() {
    auto rows = db::list_forge_tokens(db_);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? db::ForgeTokenRow{} : rows.front();
  }
  std::string project(const std::string& name, std::optional<std::string> forge, std::optional<std::string> tracker) {
    auto p = db::create_project(db_, {.name = name, .path = (tmp_ / name).string()});
    if (forge) db::update_project_forge_token(db_, p.id, *forge);
    if (tracker) db::update_project_issue_tracker_token(db_, p.id, tracker);
    return p.id;
  }
  // Reports a failure of the account so that it sits in its cooldown.
  void put_in_cooldown(const std::string& id) {
    accounts::account_health::report_auth_failure_for_token(*app_.events, id, "github", std::nullopt, false, "t");
    ASSERT_TRUE(accounts::account_health::auth_cooldown_active(id));
    drain();
  }

  db::Database db_;
};

TEST_F(AccountCommands, SaveNormalisesTheHostAndKeepsTheTypeAsTyped) {
  struct Case {
    std::string typed;
    std::string stored;
  } cases[] = {
      {"https://github.com//", "github.com"},
      {"https://https://gitlab.example.org", "gitlab.example.org"},
      {"https://http://h.example", "h.example"},
      {"HTTPS://Git.Example", "HTTPS://Git.Example"},
      {"h.example:8443/sub/", "h.example:8443/sub"},
      {"", ""},
  };
  for (const auto& c : cases) {
    put_in_cooldown("other");
    call("save_forge_token", {{"hostname", c.typed}, {"forge_type", "GitHub"}, {"token", "ghp_secret_token_1"}});
    EXPECT_FALSE(accounts::account_health::auth_cooldown_active("other"));
    auto row = only_row();
    EXPECT_EQ(row.hostname, c.stored) << c.typed;
    EXPECT_EQ(row.forge_type, "GitHub");
    EXPECT_EQ(row.token, "ghp_secret_token_1");
    EXPECT_EQ(row.refresh_token, std::nullopt);
    EXPECT_EQ(row.password, std::nullopt);
    EXPECT_EQ(row.id.size(), 36u);
    EXPECT_EQ(row.id[14], '4');
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "forge:tokens_changed");
    EXPECT_EQ(events[0].payload_json, "null");
    db::delete_forge_token(db_, row.id);
  }
  expect_not_logged("ghp_secret_token_1");
}

class AccountCommandsWithoutDatabase : public ForgeCommandTest {};

TEST_F(AccountCommandsWithoutDatabase, UnknownTypeIsRefusedBeforeTheDatabase) {
  auto error = error_of("save_forge_token", {{"hostname", "h"}, {"forge_type", "gitea"}, {"token", "t"}});
  EXPECT_EQ(error, "Invalid operation: Unknown account type: gitea");
  EXPECT_EQ(error_of("save_forge_token", {{"hostname", "h"}, {"forge_type", "github"}, {"token", "t"}}),
            "Internal error: Database not initialized");
  EXPECT_EQ(error_of("replace_forge_token", {{"old_id", "x"}, {"new_id", "x"}}),
            "Invalid operation: An account cannot replace itself");
  EXPECT_EQ(error_of("replace_forge_token", {{"old_id", "x"}, {"new_id", "y"}}),
            "Internal error: Database not initialized");
}

TEST_F(AccountCommands, TaigaSaveSignsInAndKeepsThePassword) {
  LoopbackHttpServer taiga([](const HttpExchange&) { return json_reply(R"({"auth_token":"tg-auth","refresh":"tg-ref"})"); });
  // Whatever scheme is typed, the sign-in goes to the bare host.
  call("save_forge_token", {{"hostname", "http://" + host_of(taiga) + "/"}, {"forge_type", "taiga"},
                            {"token", "my-taiga-password"}, {"username", "ann"}});
  ASSERT_EQ(taiga.exchanges().size(), 1u);
  EXPECT_EQ(taiga.exchanges()[0].target, "/api/v1/auth");
  EXPECT_NE(taiga.exchanges()[0].body.find(R"("username":"ann","password":"my-taiga-password")"), std::string::npos);
  auto row = only_row();
  EXPECT_EQ(row.hostname, host_of(taiga));
  EXPECT_EQ(row.token, "tg-auth");
  EXPECT_EQ(row.refresh_token, std::optional<std::string>("tg-ref"));
  EXPECT_EQ(row.password, std::optional<std::string>("my-taiga-password"));
  // At rest the three credentials are in the vault's form.
  auto raw = db_.query_one("SELECT token, refresh_token, password FROM forge_tokens");
  ASSERT_TRUE(raw);
  for (const char* column : {"token", "refresh_token", "password"}) {
    auto text = raw->get<std::optional<std::string>>(column);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("tg-"), std::string::npos) << column;
    EXPECT_EQ(text->find("my-taiga-password"), std::string::npos) << column;
  }
  auto listed = call("list_forge_tokens");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["is_oauth"], true);
  EXPECT_EQ(event_names(), std::vector<std::string>{"forge:tokens_changed"});
  expect_not_logged("my-taiga-password");
}

TEST_F(AccountCommands, FailedTaigaSignInStoresAndEmitsNothing) {
  struct Case {
    std::function<HttpReply()> reply;
    std::string text;
  } cases[] = {
      {[] { return json_reply(R"({"_error_message":"No such user"})", 401); },
       R"(Taiga authentication failed (401 Unauthorized): {"_error_message":"No such user"})"},
      {[] { return json_reply("not json"); }, "Failed to parse Taiga auth response: "},
      {[] { return json_reply("{}"); }, "Taiga auth response missing auth_token"},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer taiga([&](const HttpExchange&) { return c.reply(); });
    auto f = call_failure("save_forge_token", {{"hostname", host_of(taiga)}, {"forge_type", "Taiga"}, {"token", "pw-x1"}});
    EXPECT_EQ(f.code, "forge");
    EXPECT_EQ(f.text.rfind(c.text, 0), 0u) << f.text;
    EXPECT_TRUE(db::list_forge_tokens(db_).empty());
    EXPECT_TRUE(drain().empty());
  }
  auto f = call_failure("save_forge_token", {{"hostname", "127.0.0.1:" + std::to_string(unused_loopback_port())},
                                             {"forge_type", "taiga"}, {"token", "pw-x1"}});
  EXPECT_EQ(f.text.rfind("Taiga auth request failed: ", 0), 0u) << f.text;
  EXPECT_TRUE(db::list_forge_tokens(db_).empty());
}

TEST_F(AccountCommands, ListingMasksAndOrders) {
  add_account("b2", "b.example", "gitlab", "abcd" + std::string(32, 'x') + "wxyz", "zeta", std::nullopt, "refresh-secret");
  add_account("b1", "b.example", "gitlab", "12345678", std::nullopt, "bob", " ", "pass-secret");
  add_account("a1", "a.example", "GitHub", "123456789", "alpha");
  add_account("b3", "b.example", "jira", "", "beta");
  add_account("c1", "c.example", "github", "abc\xC3\xA9" "defgh");
  db::set_forge_token_storage_provider(db_, "a1", "sp-1");
  auto listed = call("list_forge_tokens");
  ASSERT_EQ(listed.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& info : listed) ids.push_back(info["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "b1", "b3", "b2", "c1"}));
  EXPECT_EQ(codec::dump(listed[0]),
            R"({"id":"a1","hostname":"a.example","forge_type":"GitHub","token_masked":"1234*6789","label":"alpha",)"
            R"("username":null,"storage_provider_id":"sp-1","is_oauth":false})");
  EXPECT_EQ(listed[1]["token_masked"], "********");
  EXPECT_EQ(listed[1]["is_oauth"], false);  // a blank refresh token is none
  EXPECT_EQ(listed[2]["token_masked"], "");
  EXPECT_EQ(listed[3]["token_masked"], "abcd********wxyz");
  EXPECT_EQ(listed[3]["is_oauth"], true);
  EXPECT_EQ(listed[4]["token_masked"], std::string(10, '*'));
  const std::string text = codec::dump(listed);
  for (const char* secret : {"refresh-secret", "pass-secret", "xxxxxxxx", "12345678"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(AccountCommands, UpdateChangesOnlyWhatIsGiven) {
  add_account("gh", "github.com", "github", "old-token", "L", "u", "oauth-refresh");
  put_in_cooldown("gh");
  app_.forge_client_cache->entries["p-gh"].account_id = "gh";
  app_.forge_client_cache->entries["p-other"].account_id = "other";
  call("update_forge_token", {{"id", "gh"}, {"token", ""}, {"username", ""}, {"label", ""}});
  auto row = only_row();
  EXPECT_EQ(row.token, "old-token");  // an empty token is none
  EXPECT_EQ(row.username, std::optional<std::string>("u"));
  EXPECT_EQ(row.label, std::optional<std::string>(""));
  EXPECT_FALSE(accounts::account_health::auth_cooldown_active("gh"));
  EXPECT_EQ(app_.forge_client_cache->entries.count("p-gh"), 0u);
  EXPECT_EQ(app_.forge_client_cache->entries.count("p-other"), 1u);
  EXPECT_EQ(event_names(), std::vector<std::string>{"forge:tokens_changed"});

  call("update_forge_token", {{"id", "gh"}, {"token", "new-token"}});
  row = only_row();
  EXPECT_EQ(row.token, "new-token");
  EXPECT_EQ(row.refresh_token, std::optional<std::string>("oauth-refresh"));  // still an OAuth account
  drain();

  EXPECT_EQ(error_of("update_forge_token", {{"id", "missing"}, {"token", "t"}}), "Not found: Account not found");
  EXPECT_TRUE(drain().empty());
  call("update_forge_token", {{"id", "missing"}, {"label", "x"}});  // a label only: nothing to find
  EXPECT_EQ(event_names(), std::vector<std::string>{"forge:tokens_changed"});
  expect_not_logged("new-token");
}

TEST_F(AccountCommands, TaigaUpdateSignsInWithTheStoredUserName) {
  LoopbackHttpServer taiga([](const HttpExchange&) { return json_reply(R"({"auth_token":"tg-auth-2"})"); });
  add_account("tg", host_of(taiga), "taiga", "tg-auth-1", std::nullopt, "stored-user", "tg-ref-1", "old-pw");
  call("update_forge_token", {{"id", "tg"}, {"token", "new-pw"}});
  ASSERT_EQ(taiga.exchanges().size(), 1u);
  EXPECT_NE(taiga.exchanges()[0].body.find(R"("username":"stored-user","password":"new-pw")"), std::string::npos);
  auto row = only_row();
  EXPECT_EQ(row.token, "tg-auth-2");
  EXPECT_EQ(row.password, std::optional<std::string>("new-pw"));
  EXPECT_EQ(row.refresh_token, std::optional<std::string>("tg-ref-1"));  // none returned: kept
}

TEST_F(AccountCommands, DeleteRefusesAnAccountInUse) {
  add_account("acc", "github.com", "github", "t");
  project("A", "acc", "acc");
  project("B", std::nullopt, "acc");
  EXPECT_EQ(error_of("delete_forge_token", {{"id", "acc"}}),
            "Invalid operation: Cannot remove this account \u2014 it is used by: A, B");
  EXPECT_EQ(db::list_forge_tokens(db_).size(), 1u);
  EXPECT_TRUE(drain().empty());

  add_account("free", "github.com", "github", "t");
  put_in_cooldown("acc");
  app_.forge_client_cache->entries["p"].account_id = "free";
  call("delete_forge_token", {{"id", "free"}});
  EXPECT_FALSE(db::get_forge_token(db_, "free"));
  EXPECT_TRUE(app_.forge_client_cache->entries.empty());
  EXPECT_FALSE(accounts::account_health::auth_cooldown_active("acc"));  // every cooldown goes
  call("delete_forge_token", {{"id", "never-was"}});
  EXPECT_EQ(event_names(), (std::vector<std::string>{"forge:tokens_changed", "forge:tokens_changed"}));
}

TEST_F(AccountCommands, ReplaceRefusals) {
  EXPECT_EQ(error_of("replace_forge_token", {{"old_id", "x"}, {"new_id", "x"}}),
            "Invalid operation: An account cannot replace itself");
  add_account("old", "github.com", "github", "t1");
  add_account("other-host", "ghe.example", "github", "t2");
  add_account("other-type", "github.com", "gitlab", "t3");
  const std::string text = "Invalid operation: Accounts must be for the same provider and host to be replaced";
  EXPECT_EQ(error_of("replace_forge_token", {{"old_id", "old"}, {"new_id", "other-host"}}), text);
  EXPECT_EQ(error_of("replace_forge_token", {{"old_id", "old"}, {"new_id", "other-type"}}), text);
  EXPECT_EQ(error_of("replace_forge_token", {{"old_id", "gone"}, {"new_id", "old"}}),
            "Invalid operation: The account being replaced no longer exists");
  EXPECT_EQ(error_of("replace_forge_token", {{"old_id", "old"}, {"new_id", "gone"}}),
            "Invalid operation: The replacement account no longer exists");
  EXPECT_EQ(db::list_forge_tokens(db_).size(), 3u);
  EXPECT_TRUE(drain().empty());
}

TEST_F(AccountCommands, ReplaceMovesBothRolesAndAnnouncesEachProject) {
  add_account("old", "github.com", "github", "t1", "Work");
  add_account("new", "github.com", "github", "t2", "Connected", std::nullopt, "r2");
  db::set_forge_token_storage_provider(db_, "old", "sp-9");
  const std::string p1 = project("one", "old", "old");
  const std::string p2 = project("two", std::nullopt, "old");
  const std::string p3 = project("three", "old", std::nullopt);
  const std::string untouched = project("four", "new", std::nullopt);
  app_.forge_client_cache->entries["p-old"].account_id = "old";
  app_.forge_client_cache->entries["p-new"].account_id = "new";
  put_in_cooldown("new");

  call("replace_forge_token", {{"old_id", "old"}, {"new_id", "new"}});
  EXPECT_FALSE(db::get_forge_token(db_, "old"));
  auto moved = db::get_forge_token(db_, "new");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->label, std::optional<std::string>("Work"));
  EXPECT_EQ(moved->storage_provider_id, std::optional<std::string>("sp-9"));
  EXPECT_EQ(db::get_project(db_, p1).forge_token_id, std::optional<std::string>("new"));
  EXPECT_EQ(db::get_project(db_, p1).issue_tracker_token_id, std::optional<std::string>("new"));
  EXPECT_EQ(db::get_project(db_, p2).issue_tracker_token_id, std::optional<std::string>("new"));
  EXPECT_EQ(db::get_project(db_, p3).forge_token_id, std::optional<std::string>("new"));
  EXPECT_EQ(app_.forge_client_cache->entries.count("p-old"), 0u);
  EXPECT_EQ(app_.forge_client_cache->entries.count("p-new"), 1u);
  EXPECT_FALSE(accounts::account_health::auth_cooldown_active("new"));

  std::vector<std::string> expected_ids{p1, p2, p3};
  std::sort(expected_ids.begin(), expected_ids.end());
  auto events = drain();
  ASSERT_EQ(events.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].name, "projects:updated");
    EXPECT_EQ(codec::from_json_text<Json>(events[i].payload_json)["id"], expected_ids[i]);
  }
  EXPECT_EQ(events[3].name, "forge:tokens_changed");
  (void)untouched;
}

TEST_F(AccountCommands, PendingConnectResultIsTakenOnce) {
  {
    std::lock_guard lock(app_.pending_connect_result->mutex);
    app_.pending_connect_result->result = Json{{"forge_type", "github"}, {"token_id", "t"}};
  }
  EXPECT_EQ(call("take_pending_connect_result"), (Json{{"forge_type", "github"}, {"token_id", "t"}}));
  EXPECT_TRUE(call("take_pending_connect_result").is_null());
}

}  // namespace
}  // namespace vornelith::testing
