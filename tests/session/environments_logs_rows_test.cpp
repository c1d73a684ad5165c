/*
 * Runs the log, environment, domain and shared-command commands and checks up to three sides of
 * each outcome: the returned JSON or error text, the stored or registered state, and the events.
 * Tests prepare lines, rows and sessions directly and drain the events of that preparation where
 * it would blur the result, so a later drain holds what the command announced. Processes run on
 * their own time, so tests wait on a file or on the process list before they judge.
 */
#include "common/codec.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "environments_fixture.hpp"
#include "process/process_manager.hpp"

namespace vornelith::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using Json = codec::Json;

// ----- logs and retry -----

TEST_F(EnvironmentsTest, ARetryDropsOnlyExitLinesAndRunsTheInitCommandsAgain) {
  // The output goes to a file and not to the log, so the list of streams checked below is the same
  // whether or not the command has finished.
  write_config(false, command("setup", "echo ran > init-ran", "init"));
  // Just the exact word `exit` marks a line to drop; `Exit` and `exit ` with a trailing space are
  // there to show that neither case nor blanks are forgiven.
  for (const char* stream : {"stdout", "exit", "Exit", "exit ", "stderr"})
    app.processes->add_log_line(session_id, {"t", stream, "web", stream});
  EXPECT_TRUE(call("retry_init_commands", Json::object()).is_null());
  std::vector<std::string> streams;
  for (const auto& l : call("get_session_logs", Json::object())) streams.push_back(l["stream"].get<std::string>());
  EXPECT_THAT(streams, ElementsAre("stdout", "Exit", "exit ", "stderr"));
  EXPECT_TRUE(eventually([&] { return slurp(worktree / "init-ran") == "ran\n"; }));
  // Waiting first means that an event sent late by the run would still be caught by the drain.
  manager->wait_for_background_tasks();
  EXPECT_TRUE(drain().empty());  // the commands emit nothing themselves; the run succeeded
}

TEST_F(EnvironmentsTest, ARetryThatCannotFindTheProjectLeavesTheLog) {
  app.processes->add_log_line(session_id, {"t", "exit", "setup", "Init command 'setup' failed: 1"});
  auto info = *manager->get_session(session_id);
  // The changed copy replaces the registered session, whose environment can then no longer be
  // found. The lookup has to fail before the log is touched, or the exit line would be lost
  // without a new run.
  info.environment_id = "env-gone";
  manager->insert_session(info);
  EXPECT_EQ(fails("retry_init_commands", Json::object()), "not_found: Environment not found: env-gone");
  EXPECT_EQ(fails("retry_init_commands", Json::object(), "nobody"), "not_found: Session not found");
  EXPECT_EQ(app.processes->session_lines(session_id).size(), 1u);
}

TEST_F(EnvironmentsTest, LogsOfAnUnknownSessionReadEmptyAndClearSilently) {
  EXPECT_EQ(call("get_session_logs", Json::object(), "nobody"), Json::array());
  EXPECT_TRUE(call("clear_session_logs", Json::object(), "nobody").is_null());
  app.processes->add_log_line(session_id, {"t", "stdout", "web", "one"});
  // The whole object is compared, so an added or renamed field would fail here.
  EXPECT_EQ(call("get_session_logs", Json::object()),
            Json::parse(R"([{"timestamp":"t","stream":"stdout","command_name":"web","line":"one"}])"));
  call("clear_session_logs", Json::object());
  EXPECT_EQ(call("get_session_logs", Json::object()), Json::array());
  EXPECT_TRUE(drain().empty());
}

// ----- environment rows -----

class EnvironmentRowsTest : public EnvironmentsTest {
 protected:
  // These commands name their target in their own arguments, so they go straight to the table with
  // no session id added.
  Json table(const std::string& name, const Json& args) { return commands::command_table().call(app, name, args); }
  std::string table_fails(const std::string& name, const Json& args) {
    return failure_of([&] { table(name, args); });
  }
};

TEST_F(EnvironmentRowsTest, EachChangeAnnouncesWhatItReturns) {
  // `x` is not a field of an environment; the command accepts the input all the same. The status
  // is not given either, and comes back as `inactive`.
  const Json created =
      table("create_environment", {{"environment", {{"project_id", project_id}, {"name", "staging"}, {"x", 1}}}});
  EXPECT_EQ(created["name"], "staging");
  EXPECT_EQ(created["status"], "inactive");
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "environments:created");
  EXPECT_EQ(Json::parse(got[0].payload_json), created);
  const std::string id = created["id"];

  // `updated_at` has to differ from the creation's stamp, and two calls in quick succession might
  // get the same one.
  std::this_thread::sleep_for(2ms);
  const Json same = table("update_environment", {{"id", id}, {"update", Json::object()}});
  EXPECT_NE(same["updated_at"], created["updated_at"]);
  // The expected value is the created record with the new stamp copied in, so the comparison fails
  // if an empty update changes anything else.
  Json expected = created;
  expected["updated_at"] = same["updated_at"];
  EXPECT_EQ(same, expected);  // only updated_at
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "environments:updated");
  EXPECT_EQ(Json::parse(got[0].payload_json), same);

  EXPECT_EQ(table("get_environment", {{"id", id}}), same);
  EXPECT_EQ(table("list_environments", {{"project_id", project_id}}).size(), 2u);  // with the fixture's
  EXPECT_EQ(table("list_environments", {{"project_id", "none"}}), Json::array());

  EXPECT_TRUE(table("delete_environment", {{"id", id}}).is_null());
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "environments:deleted");
  // After a deletion the event carries the id alone, not the record.
  EXPECT_EQ(got[0].payload_json, R"({"id":")" + id + "\"}");
}

TEST_F(EnvironmentRowsTest, FailedChangesAnnounceNothing) {
  EXPECT_EQ(table_fails("get_environment", {{"id", "nope"}}), "not_found: Environment not found: nope");
  EXPECT_EQ(table_fails("update_environment", {{"id", "nope"}, {"update", {{"name", "x"}}}}),
            "not_found: Environment not found: nope");
  EXPECT_EQ(table_fails("delete_environment", {{"id", "nope"}}), "not_found: Environment not found: nope");
  // The fixture's session still names its environment.
  EXPECT_THAT(table_fails("delete_environment", {{"id", "env-" + project_id}}), StartsWith("database: "));
  // The refusal comes from the database, and its wording is left open by matching just the prefix.
  EXPECT_THAT(table_fails("create_environment", {{"environment", {{"project_id", "nope"}, {"name", "x"}}}}),
              StartsWith("database: "));
  EXPECT_TRUE(drain().empty());
  // The slot is replaced on a copy of the state, so `app` keeps its database.
  state::AppState without = app;
  without.database_slot = std::make_shared<state::DatabaseSlot>();
  EXPECT_EQ(failure_of([&] { commands::command_table().call(without, "list_environments", Json::object()); }),
            "internal: Database not initialized");
}

// ----- domains of existing sessions -----

class AllocationTest : public EnvironmentsTest {
 protected:
  // A registered session with a row, of `env` (empty: none) and a branch.
  std::string add_plain(const std::string& project, const std::string& env, const std::optional<std::string>& branch) {
    const std::string id = "a" + std::to_string(++plain) + "bcdef01-0000-4000-8000-000000000000";
    // The row is written without the environment; the registered copy below carries it.
    add_row(id, project, "gemini-cli", "ready", "2026-01-01T00:00:00Z", branch);
    session::SessionInfo info;
    info.id = id;
    info.project_id = project;
    info.environment_id = env;
    info.branch_name = branch;
    manager->insert_session(info);
    return id;
  }
  std::optional<std::string> subdomain(const std::string& id) { return manager->get_session(id)->subdomain; }
  int plain = 0;
};

TEST_F(AllocationTest, SessionsOfTheProjectWithoutADomainGetOne) {
  const auto shop = add_project(root / "shop", "My Shop");
  // The subdomain is built from the last part of the branch and the project name, both in lower
  // case: `feature/Login-Page` in `My Shop` gives `login-page.my-shop`.
  const auto login = add_plain(shop, "env-" + shop, "feature/Login-Page");
  const auto no_env = add_plain(shop, "", "fix/x");
  const auto other = add_plain(shop, "env-" + project_id, "fix/y");  // another project's environment
  // This session has a subdomain but no port. It is skipped as a whole, so the port is not filled
  // in either.
  const auto has = add_plain(shop, "env-" + shop, "fix/z");
  auto info = *manager->get_session(has);
  info.subdomain = "kept";
  manager->insert_session(info);
  drain();

  EXPECT_TRUE(call("allocate_project_domains", Json{{"project_id", shop}}).is_null());
  EXPECT_EQ(subdomain(login), "login-page.my-shop");
  // Port 20000 is the bottom of the range, and nothing holds it yet.
  EXPECT_EQ(manager->get_session(login)->assigned_port, 20000);
  EXPECT_EQ(*db.query_value<std::string>("SELECT subdomain FROM sessions_v2 WHERE id = ?1", login), "login-page.my-shop");
  EXPECT_EQ(*db.query_value<int64_t>("SELECT assigned_port FROM sessions_v2 WHERE id = ?1", login), 20000);
  // Both sessions belong to `shop` by project id. They are left out because the selection goes by
  // environment: one has none, and the other's belongs to another project.
  EXPECT_FALSE(subdomain(no_env));
  EXPECT_FALSE(subdomain(other));
  EXPECT_EQ(subdomain(has), "kept");
  EXPECT_FALSE(manager->get_session(has)->assigned_port);
  auto got = drain();
  // One event for one allocated session; the skipped ones are not announced.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "sessions:updated");
  EXPECT_EQ(got[0].payload_json, R"({"session_id":")" + login +
                                     R"(","subdomain":"login-page.my-shop","domain_url":"https://login-page.my-shop.vorn"})");
  EXPECT_EQ(fails("allocate_project_domains", Json{{"project_id", "nope"}}), "not_found: Project not found: nope");
}

TEST_F(AllocationTest, RunningOutOfPortsKeepsEarlierSessionsAndEmitsNothing) {
  const auto shop = add_project(root / "shop", "My Shop");
  const auto first = add_plain(shop, "env-" + shop, "one");
  const auto second = add_plain(shop, "env-" + shop, "two");
  db.write([&](db::Connection& c) {
    // The filler rows take 20001 to 29999, which leaves 20000 as the one free port for two
    // sessions. Their status is `closed`, so a closed session's row still holds its port.
    for (int port = 20001; port <= 29999; ++port)
      c.execute("INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, status, assigned_port, "
                "created_at, updated_at) VALUES (?1, ?2, 'cfg-gemini', 'gemini-cli', 'closed', ?3, 'now', 'now')",
                "filler-" + std::to_string(port), shop, port);
  });
  drain();
  EXPECT_EQ(fails("allocate_project_domains", Json{{"project_id", shop}}),
            "internal: No available session ports in range");
  // One of the two (the registry's order decides which) took port 20000 and keeps it.
  const int with = (subdomain(first) ? 1 : 0) + (subdomain(second) ? 1 : 0);
  EXPECT_EQ(with, 1);
  EXPECT_EQ(*db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2 WHERE assigned_port = 20000"), 1);
  // The session that did get a port is not announced either, since the call as a whole failed.
  EXPECT_TRUE(drain().empty());
}

// ----- shared commands -----

TEST_F(EnvironmentsTest, SharedStatusNamesTheSessionRunningEachSharedCommand) {
  // `db`, `cache` and `once` are expected in the status, in file order. `web` is not shared, and
  // `x` is shared but has the type `Startup` with a capital, which does not count as a startup
  // command.
  write_config(false, command("db", "exec sleep 1000", "startup", true) + command("x", "true", "Startup", true) +
                          command("web", "exec sleep 1000") + command("cache", "exec sleep 1000", "startup", true) +
                          command("once", "true", "startup", true));
  manager->update_session_title(session_id, "Fix login");
  // Without a title the status has to give null, next to the titled session's `Fix login`.
  const auto untitled = add_session();
  start(session_id, Json::array({"db", "once"}));
  start(untitled, Json::array({"cache"}));
  // Another project's session running a process of the same name does not count.
  const auto elsewhere = add_project(root / "elsewhere", "Elsewhere");
  auto r = request(elsewhere);
  const auto foreign = manager->create_session_inner(r).id;
  // Started directly on the process manager, because this project has no configuration that names
  // the command.
  app.processes->start_process(foreign, "db", "exec sleep 1000", root, 0, std::nullopt, std::nullopt,
                               process::open_logs_dir(root), {});
  // `once` ends by itself, but not at a known moment. Waiting until `db` is the one process left
  // keeps its `running` from being true by chance.
  EXPECT_TRUE(eventually([&] { return app.processes->process_names(session_id) == std::vector<std::string>{"db"}; }));

  const Json status = call("get_shared_commands_status", Json{{"project_id", project_id}});
  EXPECT_EQ(status, Json::parse(R"([
    {"command_name":"db","running":true,"running_in_session_id":")" + session_id +
                                 R"(","running_in_session_title":"Fix login"},
    {"command_name":"cache","running":true,"running_in_session_id":")" + untitled +
                                 R"(","running_in_session_title":null},
    {"command_name":"once","running":false,"running_in_session_id":null,"running_in_session_title":null}])"));

  app.processes->stop_all_processes(session_id);
  app.processes->stop_all_processes(untitled);
  // The other project's `db` is still running here, so false shows that it is not counted even
  // when no session of this project runs the command.
  EXPECT_EQ(call("get_shared_commands_status", Json{{"project_id", project_id}})[0]["running"], false);
  app.processes->stop_all_processes(foreign);

  // A configuration without shared commands gives an empty list, while an unknown project is an
  // error.
  write_config(false, command("web", "true"));
  EXPECT_EQ(call("get_shared_commands_status", Json{{"project_id", project_id}}), Json::array());
  EXPECT_EQ(fails("get_shared_commands_status", Json{{"project_id", "nope"}}), "not_found: Project not found: nope");
}

}  // namespace
}  // namespace vornelith::testing
