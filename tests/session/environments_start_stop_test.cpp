#include <sys/stat.h>

#include <regex>

#include <unistd.h>

#include "common/codec.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/proxy.hpp"
#include "environments_fixture.hpp"
#include "process/process_manager.hpp"

namespace vornelith::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = codec::Json;

TEST_F(EnvironmentsTest, AWebAppStartRunsEachCommandBehindTheSessionsDomain) {
  write_config(true, command("web", "echo \"web $PORT $SESSION_URL\"") + command("Api Server", "echo \"api $PORT\""));
  give_domain(session_id, "fix-login.my-app", 20005);
  EXPECT_EQ(start(), "https://fix-login.my-app.vorn");

  auto got = events_until([](const auto& items) { return count(items, "session:log") >= 2 &&
                                                         count(items, "project:env_changed") == 1; });
  EXPECT_THAT(names_of(got), ElementsAre("session:logs_cleared", "sessions:updated",
                                         "environments:shared_commands_changed", "project:env_changed"));
  EXPECT_EQ(got.front().name, "session:logs_cleared");  // before any line of the start
  EXPECT_EQ(got.front().payload_json, "\"" + session_id + "\"");
  for (const auto& item : got) {
    if (item.name == "sessions:updated") {
      EXPECT_EQ(item.payload_json, R"({"session_id":")" + session_id +
                                       R"(","domain_active":true,"subdomain":"fix-login.my-app","domain_url":"https://fix-login.my-app.vorn"})");
    }
    if (item.name == "environments:shared_commands_changed") {
      EXPECT_EQ(item.payload_json, R"({"projectId":")" + project_id + "\"}");
    }
    if (item.name == "session:log") {
      EXPECT_THAT(item.payload_json, StartsWith(R"({"sessionId":")" + session_id));
    }
  }
  EXPECT_EQ(text_of(session_id, "web"), "web 20005 https://fix-login.my-app.vorn");
  EXPECT_EQ(text_of(session_id, "Api Server"), "api 20005");

  const auto logs = worktree / ".vorn" / "logs";
  EXPECT_TRUE(eventually([&] { return slurp(logs / "api-server.log").find("[stdout] api 20005") != std::string::npos; }));
  EXPECT_TRUE(std::regex_match(slurp(logs / "web.log"),
                               std::regex(R"(\[[0-9T:.+-]+\] \[stdout\] web 20005 https://fix-login\.my-app\.vorn\n)")))
      << slurp(logs / "web.log");
  EXPECT_EQ(git({"check-ignore", "-q", ".vorn/logs/web.log"}, {}, worktree).exit_code, 0);  // excluded from git

  EXPECT_EQ(dns->route("fix-login.my-app"), "127.0.0.1");
  EXPECT_EQ(proxy->route("fix-login.my-app"), (local_domains::ProxyRoute{"fix-login.my-app", "127.0.0.1", 20005}));
  EXPECT_TRUE(call("is_session_domain_active", Json::object()).get<bool>());
}

TEST_F(EnvironmentsTest, ANonWebAppStartHasNoDomainAndSkipsBlankCommands) {
  ::unsetenv("SESSION_URL");
  write_config(false, command("web", "echo \"[$PORT][${SESSION_URL-unset}]\"") + command("blank", "   ") +
                          command("other", "echo other"));
  give_domain(session_id, "fix-login.my-app", 20005);  // not used by a project that is no web app
  EXPECT_EQ(start("", Json::array({"web", "blank", "web", "nothing"})), "");

  auto got = events_until([](const auto& items) {
    return count(items, "session:log") >= 1 && count(items, "environments:shared_commands_changed") == 1;
  });
  EXPECT_THAT(names_of(got), ElementsAre("session:logs_cleared", "sessions:updated",
                                         "environments:shared_commands_changed"));
  for (const auto& item : got) {
    if (item.name == "sessions:updated") {
      EXPECT_EQ(item.payload_json,
                R"({"session_id":")" + session_id + R"(","domain_active":true,"subdomain":null,"domain_url":null})");
    }
  }
  EXPECT_EQ(text_of(session_id, "web"), "[0][unset]");
  EXPECT_THAT(app.processes->session_lines(session_id), ::testing::SizeIs(1));  // no line of the blank one
  EXPECT_FALSE(std::filesystem::exists(worktree / ".vorn" / "logs" / "blank.log"));
  EXPECT_FALSE(std::filesystem::exists(worktree / ".vorn" / "logs" / "other.log"));
  EXPECT_FALSE(dns->route("fix-login.my-app"));
  EXPECT_FALSE(proxy->route("fix-login.my-app"));
  EXPECT_TRUE(manager->get_session(session_id)->domain_active);
}

TEST_F(EnvironmentsTest, AnEmptySelectionStartsNothingAndStillMarksTheDomain) {
  write_config(false, command("web", "echo web"));
  app.processes->add_log_line(session_id, {"t", "stdout", "web", "kept"});
  EXPECT_EQ(start("", Json::array()), "");
  auto got = events_until([](const auto& items) { return count(items, "environments:shared_commands_changed") == 1; });
  EXPECT_THAT(names_of(got), ElementsAre("sessions:updated", "environments:shared_commands_changed"));
  EXPECT_FALSE(std::filesystem::exists(worktree / ".vorn"));
  EXPECT_TRUE(app.processes->process_names(session_id).empty());
  EXPECT_EQ(app.processes->session_lines(session_id).size(), 1u);  // not cleared
  EXPECT_TRUE(manager->get_session(session_id)->domain_active);
  EXPECT_EQ(*db.query_value<int64_t>("SELECT domain_active FROM sessions_v2 WHERE id = ?1", session_id), 1);
}

TEST_F(EnvironmentsTest, StartFailuresComeBeforeAnyChange) {
  write_config(true, command("web", "echo web"));
  const std::vector<std::pair<std::string, std::function<void(state::AppState&)>>> cases = {
      {"internal: Session manager not initialized",
       [](state::AppState& s) { s.session_service_slot = std::make_shared<state::SessionServiceSlot>(); }},
      {"not_found: Session not found",
       [this](state::AppState&) { manager->remove_session(session_id); }},
      {"internal: Database not initialized",
       [](state::AppState& s) { s.database_slot = std::make_shared<state::DatabaseSlot>(); }},
      {"not_found: Environment not found: env-gone",
       [this](state::AppState&) {
         auto info = *manager->get_session(session_id);
         info.environment_id = "env-gone";
         manager->insert_session(info);
       }},
      {"not_found: Project not found: proj-gone",
       [this](state::AppState&) {
         auto info = *manager->get_session(session_id);
         info.environment_id.clear();
         info.project_id = "proj-gone";
         manager->insert_session(info);
       }},
      {"not_found: Session has no domain configured", [](state::AppState&) {}},
  };
  const auto original = *manager->get_session(session_id);
  for (const auto& [expected, breakage] : cases) {
    state::AppState broken = app;
    manager->insert_session(original);
    breakage(broken);
    EXPECT_EQ(failure_of([&] { commands::command_table().call(broken, "start_session_domain",
                                                              Json{{"session_id", session_id}}); }),
              expected);
  }
  manager->insert_session(original);
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(std::filesystem::exists(worktree / ".vorn"));
  EXPECT_FALSE(manager->get_session(session_id)->domain_active);
}

// Whatever an agent planted in its worktree's logs directory: the start never writes through it.
TEST_F(EnvironmentsTest, PlantedLogPathsLeaveTheirTargetsUntouched) {
  write_config(false, command("web", "echo web") + command("api", "echo api"));
  const auto home = root / "user-home";
  std::filesystem::create_directories(home);
  const auto bashrc = home / ".bashrc";
  const auto vorn = worktree / ".vorn";
  const auto logs = vorn / "logs";
  enum class Outcome { StartFails, WebFails };
  const std::vector<std::tuple<std::string, std::function<void()>, Outcome>> plants = {
      {".vorn linked", [&] { std::filesystem::create_directory_symlink(home, vorn); }, Outcome::StartFails},
      {"logs linked",
       [&] {
         std::filesystem::create_directories(vorn);
         std::filesystem::create_directory_symlink(home, logs);
       },
       Outcome::StartFails},
      {"web.log linked",
       [&] {
         std::filesystem::create_directories(logs);
         std::filesystem::create_symlink(bashrc, logs / "web.log");
       },
       Outcome::WebFails},
      {"web.log a hard link",
       [&] {
         std::filesystem::create_directories(logs);
         std::filesystem::create_hard_link(bashrc, logs / "web.log");
       },
       Outcome::WebFails},
      {"web.log a FIFO",
       [&] {
         std::filesystem::create_directories(logs);
         ASSERT_EQ(::mkfifo((logs / "web.log").c_str(), 0600), 0);
       },
       Outcome::WebFails},
  };
  for (const auto& [what, plant, outcome] : plants) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(vorn);
    for (const auto& e : std::filesystem::directory_iterator(home)) std::filesystem::remove_all(e.path());
    fs_write(bashrc, "the user's own\n");
    plant();
    app.processes->clear_logs(session_id);
    if (outcome == Outcome::StartFails) {
      EXPECT_THAT(fails("start_session_domain", Json::object()),
                  StartsWith("internal: Failed to create logs directory: "));
    } else {
      EXPECT_EQ(start(), "");
      EXPECT_TRUE(eventually([&] { return text_of(session_id, "api") == "api"; }));
      std::vector<std::string> exits;
      for (const auto& l : app.processes->session_lines(session_id))
        if (l.stream == "exit") exits.push_back(l.command_name + ": " + l.line);
      ASSERT_EQ(exits.size(), 1u);
      EXPECT_THAT(exits[0], StartsWith("web: Failed to start 'web': Internal error: Failed to create log file: "));
    }
    EXPECT_EQ(slurp(bashrc), "the user's own\n");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home)) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

// Starts and stops of one session interleave freely; whatever order they end in, a last stop
// leaves nothing running, and every forwarder ends with its processes.
TEST_F(EnvironmentsTest, AStartBesideAStopLeavesNothingBehindAfterTheLastStop) {
  write_config(false, command("chatty", "i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); done; exec sleep 1000") +
                          command("quiet", "exec sleep 1000"));
  std::thread starter([&] {
    for (int i = 0; i < 3; ++i) call("start_session_domain", Json::object());
  });
  std::thread stopper([&] {
    for (int i = 0; i < 3; ++i) call("stop_session_domain", Json::object());
  });
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) call("get_session_logs", Json::object());
  });
  starter.join();
  stopper.join();
  reader.join();
  call("stop_session_domain", Json::object());
  EXPECT_TRUE(app.processes->process_names(session_id).empty());
  EXPECT_FALSE(manager->get_session(session_id)->domain_active);
  EXPECT_LE(app.processes->session_lines(session_id).size(), process::ProcessManager::kLineLimit);
}

// ----- stop -----

class StopTest : public EnvironmentsTest {
 protected:
  void SetUp() override {
    EnvironmentsTest::SetUp();
    write_config(true, command("D", "exec sleep 1000", "startup", true) + command("W", "exec sleep 1000"));
    a = session_id;
    b = add_session();
    give_domain(a, "a.my-app", 20001);
    give_domain(b, "b.my-app", 20002);
    start(a);
    start(b, Json::array({"W"}));
    ASSERT_THAT(app.processes->process_names(a), ElementsAre("D", "W"));
    ASSERT_THAT(app.processes->process_names(b), ElementsAre("W"));
    events_until([](const auto& items) { return count(items, "project:env_changed") == 2; });
  }
  void stop(const std::string& id) { call("stop_session_domain", Json::object(), id); }
  std::string a, b;
};

TEST_F(StopTest, ASharedCommandKeepsRunningWhileAnotherSessionOfTheProjectIsActive) {
  dns->add_route("A.MY-APP", "127.0.0.1");  // the tables compare names without case
  stop(a);
  EXPECT_THAT(app.processes->process_names(a), ElementsAre("D"));
  EXPECT_FALSE(dns->route("a.my-app"));
  EXPECT_FALSE(proxy->route("a.my-app"));
  EXPECT_EQ(dns->route("b.my-app"), "127.0.0.1");
  EXPECT_FALSE(manager->get_session(a)->domain_active);
  EXPECT_EQ(*db.query_value<int64_t>("SELECT domain_active FROM sessions_v2 WHERE id = ?1", a), 0);
  auto got = events_until([](const auto& items) { return count(items, "project:env_changed") == 1; });
  EXPECT_THAT(names_of(got), ElementsAre("sessions:updated", "environments:shared_commands_changed",
                                         "project:env_changed"));
  auto payload = [&](const std::string& name) {
    for (const auto& i : got)
      if (i.name == name) return i.payload_json;
    return std::string();
  };
  EXPECT_EQ(payload("sessions:updated"), R"({"session_id":")" + a + R"(","domain_active":false})");
  EXPECT_EQ(payload("environments:shared_commands_changed"), R"({"projectId":")" + project_id + "\"}");

  // A is no longer active: B's stop stops everything of B, and D runs on under A.
  stop(b);
  EXPECT_TRUE(app.processes->process_names(b).empty());
  EXPECT_THAT(app.processes->process_names(a), ElementsAre("D"));
  EXPECT_FALSE(call("is_session_domain_active", Json::object(), b).get<bool>());
}

TEST_F(StopTest, WithoutTheSharedNamesEveryProcessStops) {
  // A's environment row is gone: its project file is out of reach, so nothing counts as shared.
  auto info = *manager->get_session(a);
  info.environment_id = "env-gone";
  manager->insert_session(info);
  stop(a);
  EXPECT_TRUE(app.processes->process_names(a).empty());
  EXPECT_THAT(app.processes->process_names(b), ElementsAre("W"));
}

TEST_F(StopTest, UnknownSessionsAndAMissingManagerStopNothingSilently) {
  drain();
  call("stop_session_domain", Json::object(), "no-such-session");
  state::AppState without = app;
  without.session_service_slot = std::make_shared<state::SessionServiceSlot>();
  commands::command_table().call(without, "stop_session_domain", Json{{"session_id", a}});
  EXPECT_THAT(app.processes->process_names(a), ElementsAre("D", "W"));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(failure_of([&] { commands::command_table().call(without, "is_session_domain_active",
                                                            Json{{"session_id", a}}); }),
            "internal: Session manager not initialized");
}

TEST_F(StopTest, AFailingFlagWriteIsTheStopsErrorAndEmitsNothing) {
  db.execute("CREATE TRIGGER refuse BEFORE UPDATE OF domain_active ON sessions_v2 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  drain();
  EXPECT_THAT(fails("stop_session_domain", Json::object(), b), StartsWith("database: "));
  EXPECT_TRUE(app.processes->process_names(b).empty());
  EXPECT_FALSE(dns->route("b.my-app"));
  EXPECT_TRUE(drain().empty());
}

TEST_F(StopTest, ActiveOnlyWithADomain) {
  EXPECT_TRUE(call("is_session_domain_active", Json::object(), a).get<bool>());
  EXPECT_FALSE(call("is_session_domain_active", Json::object(), "no-such-session").get<bool>());
  auto info = *manager->get_session(a);
  info.assigned_port.reset();  // flag still true, but no domain
  manager->insert_session(info);
  EXPECT_FALSE(call("is_session_domain_active", Json::object(), a).get<bool>());
}

}  // namespace
}  // namespace vornelith::testing
