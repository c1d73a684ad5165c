// Agent configuration rows: one per agent type, merged updates, lenient reads of older tables.

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "db/agent_configs.hpp"
#include "row_test_support.hpp"

namespace vornelith::db {
namespace {

using testing::decode_failure;
using testing::error_json_of;
using testing::keys_of;

struct AgentConfigsTest : testing::MigratedDb {
  AgentConfig make(const std::string& type, const std::string& name = "Agent") {
    return create_agent_config(db, {.name = name, .agent_type = type, .executable_path = "/usr/bin/" + type});
  }
};

TEST_F(AgentConfigsTest, CreateStoresANewTypeAndReturnsAnExistingOneUnchanged) {
  AgentConfig a = create_agent_config(
      db, codec::from_json_text<CreateAgentConfig>(
              R"({"name":"Claude","agent_type":"claude-code","executable_path":"claude","args":["--x","a b"],
                  "color":"#f80","display_letter":null,"auto_approve_tools":true})"));
  EXPECT_TRUE(is_uuid(a.id));
  EXPECT_EQ(a.args, R"(["--x","a b"])");
  EXPECT_FALSE(a.auto_approve_tools);  // not an input of creation
  EXPECT_EQ(a.color, "#f80");
  EXPECT_EQ(a.display_letter, std::nullopt);
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_EQ(db.query_value<int64_t>("SELECT auto_approve_tools FROM agent_configs"), 0);

  AgentConfig again = create_agent_config(db, {.name = "Other", .agent_type = "claude-code", .executable_path = "x"});
  EXPECT_EQ(again, a);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_configs"), 1);

  AgentConfig codex = make("codex");
  EXPECT_EQ(codex.args, std::nullopt);

  // The JSON form: twelve keys in order, absent values as null.
  codec::Json j = codec::encode(codex);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"id", "name", "agent_type", "executable_path", "args", "default_env",
                                                  "capabilities", "color", "display_letter", "auto_approve_tools",
                                                  "created_at", "updated_at"}));
  int nulls = 0;
  for (const auto& v : j) nulls += v.is_null();
  EXPECT_EQ(nulls, 5);
  EXPECT_EQ(j["auto_approve_tools"], false);
}

TEST_F(AgentConfigsTest, ConcurrentCreationsOfOneTypeShareTheRow) {
  std::vector<std::string> ids(6);
  std::vector<std::function<void()>> writers;
  for (size_t i = 0; i < ids.size(); ++i)
    writers.push_back([&, i] { ids[i] = make("gemini-cli", "G" + std::to_string(i)).id; });
  testing::run_writers_queued_together(db, writers);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_configs"), 1);
}

TEST_F(AgentConfigsTest, UpdateMergesOnlyTheGivenKeys) {
  AgentConfig a = create_agent_config(db, {.name = "Codex",
                                           .agent_type = "codex",
                                           .executable_path = "codex",
                                           .args = std::vector<std::string>{"--full-auto"},
                                           .color = "red"});
  db.execute("UPDATE agent_configs SET updated_at = 'old', auto_approve_tools = NULL");
  a = get_agent_config(db, a.id);
  EXPECT_FALSE(a.auto_approve_tools);

  struct Case {
    const char* name;
    const char* input;
    std::function<void(AgentConfig&)> expect;
  };
  const Case cases[] = {
      {"empty object: only updated_at", "{}", [](AgentConfig&) {}},
      {"null colour keeps it", R"({"color":null})", [](AgentConfig&) {}},
      {"empty colour is stored", R"({"color":""})", [](AgentConfig& e) { e.color = ""; }},
      {"auto approve on a NULL column", R"({"auto_approve_tools":true})",
       [](AgentConfig& e) { e.auto_approve_tools = true; }},
      {"args cannot be changed", R"({"args":["--other"]})", [](AgentConfig&) {}},
      {"own agent type and several keys", R"({"agent_type":"codex","name":"C","executable_path":"/x",
                                              "default_env":"A=1","capabilities":"c","display_letter":"X"})",
       [](AgentConfig& e) {
         e.name = "C";
         e.executable_path = "/x";
         e.default_env = "A=1";
         e.capabilities = "c";
         e.display_letter = "X";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig expected = a;
    c.expect(expected);
    AgentConfig got = update_agent_config(db, a.id, codec::from_json_text<UpdateAgentConfig>(c.input));
    EXPECT_NE(got.updated_at, a.updated_at);
    expected.updated_at = got.updated_at;
    EXPECT_EQ(got, expected);
    a = got;
  }
  EXPECT_EQ(db.query_value<int64_t>("SELECT auto_approve_tools FROM agent_configs"), 1);
  EXPECT_EQ(a.args, R"(["--full-auto"])");
}

TEST_F(AgentConfigsTest, RefusedUpdatesChangeNothing) {
  AgentConfig claude = make("claude-code");
  AgentConfig codex = make("codex");
  const std::string before = codec::dump(codec::encode(list_agent_configs(db)));

  std::string taken = error_json_of([&] { update_agent_config(db, codex.id, {.agent_type = "claude-code"}); });
  EXPECT_EQ(taken, R"({"kind":"fault","code":"database","message":"Database error: UNIQUE constraint failed: )"
                   R"(agent_configs.agent_type"})");
  EXPECT_EQ(error_json_of([&] { update_agent_config(db, "nope", {.name = "x"}); }),
            R"({"kind":"fault","code":"not_found","message":"Not found: Agent config not found: nope"})");
  EXPECT_EQ(error_json_of([&] { get_agent_config(db, "nope"); }),
            R"({"kind":"fault","code":"not_found","message":"Not found: Agent config not found: nope"})");
  EXPECT_EQ(codec::dump(codec::encode(list_agent_configs(db))), before);
}

TEST_F(AgentConfigsTest, ConcurrentUpdatesOfDifferentKeysAreAllKept) {
  AgentConfig a = make("codex");
  testing::run_writers_queued_together(db, {[&] { update_agent_config(db, a.id, {.name = "renamed"}); },
                                            [&] { update_agent_config(db, a.id, {.color = "teal"}); }});
  AgentConfig got = get_agent_config(db, a.id);
  EXPECT_EQ(got.name, "renamed");
  EXPECT_EQ(got.color, "teal");
}

TEST_F(AgentConfigsTest, DeleteRemovesOnlyThatRow) {
  AgentConfig claude = make("claude-code");
  AgentConfig codex = make("codex");
  EXPECT_FALSE(delete_agent_config(db, "nope"));
  EXPECT_TRUE(delete_agent_config(db, codex.id));
  EXPECT_FALSE(delete_agent_config(db, codex.id));
  EXPECT_EQ(list_agent_configs(db), std::vector<AgentConfig>{claude});
}

TEST_F(AgentConfigsTest, ListIsOrderedByteWise) {
  EXPECT_TRUE(list_agent_configs(db).empty());
  make("codex", "alpha");
  make("claude-code", "Zeta");
  auto all = list_agent_configs(db);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "Zeta");
  EXPECT_EQ(all[1].name, "alpha");
}

TEST(AgentConfigRowTest, OlderTablesAndStoredFlags) {
  vornelith::testing::TempDir tmp;
  auto db = Database::open(tmp / "old.db");
  // From before the display letter and the auto-approve flag.
  db.execute(
      "CREATE TABLE agent_configs (id TEXT, name TEXT, agent_type TEXT, executable_path TEXT, args TEXT, "
      "default_env TEXT, capabilities TEXT, color TEXT, created_at TEXT, updated_at TEXT)");
  db.execute("INSERT INTO agent_configs VALUES ('a', 'A', 'codex', 'codex', NULL, NULL, NULL, NULL, 't', 't')");
  AgentConfig a = get_agent_config(db, "a");
  EXPECT_EQ(a.display_letter, std::nullopt);
  EXPECT_FALSE(a.auto_approve_tools);

  db.execute("ALTER TABLE agent_configs ADD COLUMN auto_approve_tools INTEGER");
  struct Case {
    const char* stored;
    const char* result;  // "true", "false" or a fragment of the error
  };
  const Case cases[] = {{"NULL", "false"}, {"0", "false"}, {"5", "true"}, {"'yes'", "auto_approve_tools"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    db.execute(std::string("UPDATE agent_configs SET auto_approve_tools = ") + c.stored);
    try {
      EXPECT_EQ(get_agent_config(db, "a").auto_approve_tools ? "true" : "false", std::string(c.result));
    } catch (const Error& e) {
      EXPECT_EQ(e.code_name(), "database");
      EXPECT_NE(e.display().find(c.result), std::string::npos) << e.display();
    }
  }
  // A required column that is NULL cannot be read as text.
  db.execute("UPDATE agent_configs SET auto_approve_tools = 1, name = NULL");
  EXPECT_NE(error_json_of([&] { get_agent_config(db, "a"); }).find(R"("code":"database")"), std::string::npos);
}

TEST_F(AgentConfigsTest, BadInputFailsNamingTheKeyAndWritesNothing) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case create_cases[] = {
      {R"({"name":"a","agent_type":"codex"})", "missing field `executable_path` at line 1 column 33"},
      {R"({"name":"a","agent_type":"codex","agent_type":"x","executable_path":"e"})",
       "duplicate field `agent_type` at line 1 column 45"},
      {R"({"name":"a","agent_type":"codex","executable_path":"e","args":"--x"})",
       "args: invalid type: string \"--x\", expected a sequence at line 1 column 67"},
      {R"({"name":"a","agent_type":"codex","executable_path":"e","args":["--x",1]})",
       "args[1]: invalid type: integer `1`, expected a string at line 1 column 70"},
  };
  for (const auto& c : create_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_failure<CreateAgentConfig>(c.text), c.message);
  }
  const Case update_cases[] = {
      {R"({"auto_approve_tools":1})",
       "auto_approve_tools: invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {R"({"color":"a","color":"b"})", "duplicate field `color` at line 1 column 20"},
      {R"({"name":{}})", "name: invalid type: map, expected a string at line 1 column 10"},
  };
  for (const auto& c : update_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_failure<UpdateAgentConfig>(c.text), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_configs"), 0);
}

}  // namespace
}  // namespace vornelith::db
