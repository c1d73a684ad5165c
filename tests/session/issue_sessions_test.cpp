// Sessions started from an issue and session links, through the command table, over a real
// session manager, database and repositories, with a fake tracker behind the real resolution.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/command_table.hpp"
#include "commands/issue_sessions.hpp"
#include "common/codec.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "events/events.hpp"
#include "ruzorivuv_picker/ruzorivuv_picker.hpp"
#include "lifecycle_fixture.hpp"
#include "support/fake_issue_tracker.hpp"

namespace vornelith::testing {
namespace {

using codec::Json;

struct Tracker : FakeIssueTracker {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool fail_follow_up = false;
  void note(std::string call) {
    {
      std::lock_guard lock(m);
      calls.push_back(std::move(call));
    }
    cv.notify_all();
  }
  issues::IssueDetail get_issue(const std::string& id) override {
    note("get " + id);
    if (id == "NOPE-1") throw Error::forge("Jira API error (404 Not Found): gone");
    issues::IssueDetail d;
    d.id = id;
    d.url = "https://jira.test/browse/" + id;
    d.title = "Fix the login page";
    return d;
  }
  // Held by a test: the assignment waits for it, as over a slow network.
  std::mutex slow;
  void assign_to_me(const std::string& id) override {
    { std::lock_guard wait(slow); }
    note("assign " + id);
    if (fail_follow_up) throw Error::forge("assign down");
  }
  issues::IssueDetail update_issue(const std::string& id, const issues::UpdateIssueInput& input) override {
    note("update " + id + " " + input.state.value_or("-") + (input.title || input.description || !input.fields_.empty() ? " +" : ""));
    if (fail_follow_up) throw Error::forge("update down");
    return {};
  }
  // Waits until `n` calls were made.
  std::vector<std::string> await_calls(size_t n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= n; });
    return calls;
  }
};

class IssueSessionsTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    secrets::set_default_vault(vault);
    db::create_forge_token(db, {"acc-j", "acme.atlassian.net", "jira", "jira-secret-7", std::nullopt,
                                std::string("me@acme.test"), std::nullopt, std::nullopt});
  }
  void TearDown() override {
    secrets::set_default_vault(nullptr);
    LifecycleTest::TearDown();
  }
  std::string jira_project(const std::filesystem::path& repo, const std::string& extra = "") {
    fs_write(repo / ".vorn/project.yaml", "issue_tracker:\n  type: JIRA\n  jira_project_key: ENG\n" + extra);
    auto id = add_project(repo);
    db::update_project_issue_tracker_token(db, id, std::string("acc-j"));
    return id;
  }
  Json call(const std::string& name, const Json& args) { return commands::command_table().call(app, name, args); }
  std::vector<std::string> names(const std::vector<events::EventItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
  }
  // The follow-up of a launch reports on its own thread after its tracker calls return; waits
  // (bounded) for its "issues:changed" and gives the names of every event drained meanwhile.
  std::vector<std::string> await_follow_up() {
    std::vector<std::string> seen;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::find(seen.begin(), seen.end(), "issues:changed") == seen.end() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::yield())
      for (const auto& n : names(drain())) seen.push_back(n);
    return seen;
  }

  std::shared_ptr<secrets::Vault> vault = std::make_shared<secrets::Vault>(tmp.path() / "secret.key");
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  issues::ScopedProviderBuilder builder{[this](const issues::ProviderConfig&) { return tracker; }};
};

TEST_F(IssueSessionsTest, ANewSessionCarriesTheLinkAndTheIssueIsTakenUpInTheBackground) {
  auto repo = make_repo("app");
  auto project = jira_project(repo, "  on_session_start_status: In Progress\n");
  drain();
  Json response = call("create_session_for_issue",
                       {{"request", {{"project_id", project}, {"issue_id", "ENG-7"}, {"agent_config_id", "cfg-gemini"},
                                     {"sandboxed", nullptr}}}});
  EXPECT_EQ(response["issue_id"], "ENG-7");
  EXPECT_EQ(response["issue_url"], "https://jira.test/browse/ENG-7");
  EXPECT_EQ(response["issue_title"], "Fix the login page");
  EXPECT_EQ(response["issue_tracker_type"], "jira");
  const std::string id = response["id"];
  EXPECT_EQ(*db.query_value<std::string>("SELECT issue_tracker_type FROM sessions_v2 WHERE id = ?1", id), "jira");
  EXPECT_NE(manager->get_session(id)->branch_name->find("ENG-7"), std::string::npos) << *manager->get_session(id)->branch_name;

  // Assignment, then the status word unchanged with nothing else; one "issues:changed".
  EXPECT_EQ(tracker->await_calls(3), (std::vector<std::string>{"get ENG-7", "assign ENG-7", "update ENG-7 In Progress"}));
  std::vector<events::EventItem> events;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;) {
    for (auto& e : drain()) events.push_back(e);
    if (std::count_if(events.begin(), events.end(), [](auto& e) { return e.name == "issues:changed"; }) == 1) break;
    std::this_thread::yield();
  }
  int changed = 0;
  for (const auto& e : events) {
    if (e.name == "issues:changed") {
      ++changed;
      EXPECT_EQ(Json::parse(e.payload_json), Json({{"projectId", project}, {"issueId", "ENG-7"}}));
    }
    if (e.name == "perf:operation_timing") {
      Json timing = Json::parse(e.payload_json);
      std::vector<std::string> phases;
      for (const auto& [name, ms] : timing["phases"].items()) phases.push_back(name);
      std::sort(phases.begin(), phases.end());
      EXPECT_EQ(phases, (std::vector<std::string>{"create", "issue_lookup", "mirror", "post_create", "pr_association",
                                                  "workspace"}))
          << timing.dump();
    }
    EXPECT_EQ(e.payload_json.find("jira-secret-7"), std::string::npos);
  }
  EXPECT_EQ(changed, 1);
  auto n = names(events);
  EXPECT_NE(std::find(n.begin(), n.end(), "sessions:created"), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "perf:operation_timing"), n.end());
}

// The follow-up talks to the tracker on a thread of its own with a copy of the state: it runs as
// one of the state's detached threads, which the program's end waits for.
TEST_F(IssueSessionsTest, TheFollowUpIsADetachedThreadOfTheStateThatTheEndWaitsFor) {
  auto repo = make_repo("app");
  auto project = jira_project(repo);
  std::unique_lock held(tracker->slow);
  call("create_session_for_issue",
       {{"request", {{"project_id", project}, {"issue_id", "ENG-9"}, {"agent_config_id", "cfg-gemini"}}}});
  EXPECT_EQ(app.detached_threads->running(), std::vector<std::string>{"the follow-up of issue ENG-9"});
  held.unlock();
  EXPECT_TRUE(app.detached_threads->wait(nullptr));
  EXPECT_EQ(tracker->await_calls(2), (std::vector<std::string>{"get ENG-9", "assign ENG-9"}));
}

TEST_F(IssueSessionsTest, AnEarlierSessionOfTheIssueIsTakenUpWithoutAskingTheTracker) {
  auto repo = make_repo("app");
  fs_write(repo / ".vorn/project.yaml", "issue_tracker:\n  type: jira\n  jira_project_key: ENG\n");
  auto project = add_project(repo, "Widget", false, "https://example.com/acme/widget.git");
  db::update_project_issue_tracker_token(db, project, std::string("acc-j"));
  make_store("app");
  const Json request = {{"request", {{"project_id", project}, {"issue_id", "ENG-7"}, {"agent_config_id", "cfg-gemini"}}}};
  Json first = call("create_session_for_issue", request);
  EXPECT_EQ(tracker->await_calls(2), (std::vector<std::string>{"get ENG-7", "assign ENG-7"}));
  // The first launch is done once its follow-up has reported.
  const auto seen = await_follow_up();
  ASSERT_NE(std::find(seen.begin(), seen.end(), "issues:changed"), seen.end());
  // The store now holds the session's record under the issue.
  ASSERT_EQ(ruzorivuv_picker::list_ruzorivuv_sessions_for_launch_source(app, project, std::nullopt,
                                                                                std::string("ENG-7"), std::nullopt)
                .size(),
            1u);

  Json again = call("create_session_for_issue", request);
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["issue_id"], "ENG-7");
  EXPECT_EQ(again["issue_tracker_type"], "jira");
  // No tracker resolved or asked, no timing, no follow-up: only "sessions:created" with the response.
  auto events = drain();
  ASSERT_EQ(names(events), std::vector<std::string>{"sessions:created"});
  EXPECT_EQ(Json::parse(events[0].payload_json)["id"], first["id"]);
  {
    std::lock_guard lock(tracker->m);
    EXPECT_EQ(tracker->calls, (std::vector<std::string>{"get ENG-7", "assign ENG-7"}));
  }
  EXPECT_EQ(*db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2"), 1);
}

TEST_F(IssueSessionsTest, FollowUpEmitsOnlyWhenSomethingChanged) {
  auto client = client_for(issues::IssueTrackerType::Jira, tracker);
  drain();
  LogCapture logs;
  tracker->fail_follow_up = true;
  commands::issue_sessions::follow_up_issue(app, client.client, "ENG-1", "p1", std::string("Doing"));
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(logs.contains("Failed to auto-assign issue ENG-1: Forge error: assign down") ||
              logs.contains("Failed to auto-assign issue ENG-1:"));
  EXPECT_TRUE(logs.contains("Failed to auto-transition issue ENG-1 to Doing:"));
  // Without a status only the assignment runs.
  tracker->fail_follow_up = false;
  commands::issue_sessions::follow_up_issue(app, client.client, "ENG-2", "p1", std::nullopt);
  EXPECT_EQ(tracker->calls.back(), "assign ENG-2");
  EXPECT_EQ(names(drain()), std::vector<std::string>{"issues:changed"});
}

TEST_F(IssueSessionsTest, FailuresLeaveNoSessionAndNoHeldLock) {
  auto repo = make_repo("app");
  auto project = jira_project(repo);
  auto count_sessions = [&] { return *db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2"); };
  auto request = [&](const std::string& p, const std::string& issue) {
    return Json{{"request", {{"project_id", p}, {"issue_id", issue}, {"agent_config_id", "cfg-gemini"}}}};
  };
  EXPECT_EQ(failure_of([&] { call("create_session_for_issue", request(project, "NOPE-1")); }),
            "forge: Failed to get issue detail: Jira API error (404 Not Found): gone");

  auto plain = root / "plain";
  fs_write(plain / ".vorn/project.yaml", "issue_tracker:\n  type: jira\n  jira_project_key: ENG\n");
  auto plain_project = add_project(plain, "Plain");
  db::update_project_issue_tracker_token(db, plain_project, std::string("acc-j"));
  EXPECT_EQ(failure_of([&] { call("create_session_for_issue", request(plain_project, "ENG-1")); }),
            "invalid_operation: Invalid operation: Issue launches require a git repository.");
  EXPECT_TRUE(manager->get_project_lock(plain_project)->try_lock());
  manager->get_project_lock(plain_project)->unlock();

  auto bare = make_repo("bare");
  auto untracked = add_project(bare, "Bare");
  EXPECT_EQ(failure_of([&] { call("create_session_for_issue", request(untracked, "ENG-1")); }),
            "invalid_operation: Invalid operation: No issue tracker configured for this project");
  EXPECT_EQ(failure_of([&] { call("create_session_for_issue", {{"request", {{"projectId", project}}}}); }).find("project_id") !=
                std::string::npos,
            true);
  EXPECT_EQ(count_sessions(), 0);
}

TEST_F(IssueSessionsTest, TheLinkIsReturnedThoughItsRowCouldNotBeStored) {
  auto repo = make_repo("app");
  auto project = jira_project(repo);
  db.execute(
      "CREATE TRIGGER refuse_issue_link BEFORE UPDATE OF issue_id ON sessions_v2 WHEN NEW.issue_id IS NOT NULL "
      "BEGIN SELECT RAISE(ABORT, 'no links'); END");
  Json response = call("create_session_for_issue",
                       {{"request", {{"project_id", project}, {"issue_id", "ENG-3"}, {"agent_config_id", "cfg-gemini"}}}});
  EXPECT_EQ(response["issue_id"], "ENG-3");
  EXPECT_EQ(response["issue_tracker_type"], "jira");
  EXPECT_FALSE(*db.query_value<std::optional<std::string>>("SELECT issue_id FROM sessions_v2 WHERE id = ?1",
                                                          response["id"].get<std::string>()));
  tracker->await_calls(2);
}

TEST_F(IssueSessionsTest, LinkingASessionToAnIssue) {
  auto repo = make_repo("app");
  auto project = jira_project(repo);
  Json created = call("create_session_for_issue",
                      {{"request", {{"project_id", project}, {"issue_id", "ENG-3"}, {"agent_config_id", "cfg-gemini"}}}});
  tracker->await_calls(2);
  // Its follow-up's report would otherwise land among the link's events.
  auto seen = await_follow_up();
  ASSERT_NE(std::find(seen.begin(), seen.end(), "issues:changed"), seen.end());
  const std::string id = created["id"];
  Json linked = call("link_session_to_issue", {{"session_id", id}, {"project_id", project}, {"issue_id", "ENG-9"}});
  EXPECT_EQ(linked["issue_id"], "ENG-9");
  EXPECT_EQ(linked["issue_url"], "https://jira.test/browse/ENG-9");
  EXPECT_EQ(*db.query_value<std::string>("SELECT issue_id FROM sessions_v2 WHERE id = ?1", id), "ENG-9");
  auto events = drain();
  ASSERT_EQ(names(events), std::vector<std::string>{"sessions:updated"});
  EXPECT_EQ(Json::parse(events[0].payload_json),
            Json::parse(R"({"session_id":")" + id +
                        R"(","issue_id":"ENG-9","issue_url":"https://jira.test/browse/ENG-9","issue_title":"Fix the login page","issue_tracker_type":"jira"})"));

  EXPECT_EQ(failure_of([&] { call("link_session_to_issue", {{"session_id", id}, {"project_id", project}, {"issue_id", "NOPE-1"}}); }),
            "forge: Failed to get issue detail: Jira API error (404 Not Found): gone");
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(failure_of([&] { call("link_session_to_issue", {{"session_id", "gone"}, {"project_id", project}, {"issue_id", "ENG-1"}}); }),
            "not_found: Not found: Session gone not found");
  EXPECT_EQ(names(drain()), std::vector<std::string>{"sessions:updated"});
}

}  // namespace
}  // namespace vornelith::testing
