// Plain session creation from the application state, the environment of launched sessions and
// the Jira link of pull-request sessions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "db/environments.hpp"
#include "lifecycle_fixture.hpp"
#include "state/database_slot.hpp"
#include "support/fake_issue_tracker.hpp"
#include "session/session_creation.hpp"

namespace vornelith::testing {
namespace {

namespace creation = session::session_creation;
using ::testing::HasSubstr;

class LifecycleCreationTest : public LifecycleTest {
 protected:
  session::SessionInfo create(const std::string& project_id, const std::optional<std::string>& strategy = {},
                              const std::string& config = "cfg-gemini") {
    return creation::create_plain_session_for_state(app, config, "env-" + project_id, std::nullopt, std::nullopt,
                                                    std::nullopt, strategy, std::nullopt);
  }
  int64_t rows_of(const std::string& project_id) {
    return count("SELECT COUNT(*) FROM sessions_v2 WHERE project_id = ?1", project_id);
  }
};

TEST_F(LifecycleCreationTest, CreatesOnTheFeatureStrategyOrRefusesLeavingNoRow) {
  const auto project = add_project(make_repo("app"));
  auto s = create(project);
  EXPECT_EQ(s.branch_strategy_name, "feature");
  EXPECT_TRUE(s.branch_name && s.branch_name->starts_with("feature/"));
  EXPECT_FALSE(s.sandboxed);
  EXPECT_EQ(rows_of(project), 1);

  const auto other = add_project(make_repo("other"));
  EXPECT_EQ(failure_of([&] { create(other, "spike"); }),
            "invalid_operation: Invalid operation: Unknown branch strategy 'spike'.");
  std::filesystem::create_directories(root / "plain-dir");
  const auto not_repo = add_project(root / "plain-dir");
  EXPECT_EQ(failure_of([&] { create(not_repo); }),
            "invalid_operation: Invalid operation: Sessions require a git repository.");
  EXPECT_EQ(rows_of(other), 0);
  EXPECT_EQ(rows_of(not_repo), 0);

  state::AppState empty;
  EXPECT_EQ(failure_of([&] { creation::create_plain_session_for_state(empty, "c", "e", {}, {}, {}, {}, {}); }),
            "internal: Internal error: Session manager not initialized");
}

TEST_F(LifecycleCreationTest, ConcurrentCreationsInOneProjectGetDifferentBranches) {
  const auto project = add_project(make_repo("app"));
  auto a = std::async(std::launch::async, [&] { return create(project); });
  auto b = std::async(std::launch::async, [&] { return create(project); });
  const auto first = a.get(), second = b.get();
  ASSERT_TRUE(first.branch_name && second.branch_name);
  EXPECT_NE(*first.branch_name, *second.branch_name);
  EXPECT_EQ(rows_of(project), 2);
}

TEST_F(LifecycleCreationTest, TheStepsLineFrom250MillisecondsAlsoAfterAFailedRecord) {
  const auto project = add_project(make_repo("app"));
  // The first reading starts the timer; every later one is `elapsed` after it.
  int elapsed = 0;
  int readings = 0;
  manager->set_step_clock([&] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(readings++ == 0 ? 0 : elapsed));
  });
  auto run = [&](int ms, const std::string& config, const std::optional<std::string>& strategy = {}) {
    elapsed = ms;
    readings = 0;
    LogCapture logs;
    try {
      create(project, strategy, config);
    } catch (const Error&) {
    }
    return logs.contains("create_session steps: [(\"project_lookup\", " + std::to_string(ms) + "), (\"base_ref\", 0)");
  };
  EXPECT_FALSE(run(249, "cfg-gemini"));
  EXPECT_TRUE(run(250, "cfg-gemini"));
  // The record creation fails (the agent is not registered): still logged, with its step.
  EXPECT_TRUE(run(250, "cfg-missing"));
  EXPECT_THAT(failure_of([&] { create(project, {}, "cfg-missing"); }),
              HasSubstr("Agent config 'cfg-missing' is not available."));
  // An earlier failure returns at once, unlogged.
  EXPECT_FALSE(run(250, "cfg-gemini", "spike"));
}

TEST_F(LifecycleCreationTest, TheRequestDecodesWithTheCodecsMessages) {
  auto decode = [](const std::string& text) { return codec::from_json_text<creation::CreateSessionRequest>(text); };
  auto message = [&](const std::string& text) {
    try {
      decode(text);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(decoded)");
  };
  auto r = decode(R"({"agent_config_id":"a","environment_id":"e","sandboxed":null,"working_directory":"/w",)"
                  R"("system_prompt":"p","other":1})");
  EXPECT_EQ(r.sandboxed, std::nullopt);
  EXPECT_EQ(r.branch_strategy, std::nullopt);
  EXPECT_THAT(message(R"({"environment_id":"e"})"), HasSubstr("missing field `agent_config_id`"));
  EXPECT_THAT(message(R"({"agent_config_id":"a"})"), HasSubstr("missing field `environment_id`"));
  EXPECT_THAT(message(R"({"agent_config_id":"a","agent_config_id":"b","environment_id":"e"})"),
              HasSubstr("duplicate field `agent_config_id`"));
  EXPECT_THAT(message(R"({"agent_config_id":"a","environment_id":"e","sandboxed":"yes"})"),
              HasSubstr("invalid type: string \"yes\", expected a boolean"));
  EXPECT_THAT(message(R"({"agent_config_id":5,"environment_id":"e"})"),
              HasSubstr("invalid type: integer `5`, expected a string"));
}

TEST_F(LifecycleCreationTest, TheEnvironmentHelperCreatesOnceThenReuses) {
  const auto project = add_project(make_repo("app"));
  EXPECT_EQ(creation::resolve_or_create_project_environment_id(*slot, project), "env-" + project);

  db.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('bare', 'Bare', '/x', 'n', 'n')");
  const auto made = creation::resolve_or_create_project_environment_id(*slot, "bare");
  const auto envs = db::list_environments(db, std::string_view("bare"));
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].id, made);
  EXPECT_TRUE(std::regex_match(envs[0].name, std::regex("Session [0-9]{13}"))) << envs[0].name;
  EXPECT_EQ(creation::resolve_or_create_project_environment_id(*slot, "bare"), made);
  EXPECT_EQ(db::list_environments(db, std::string_view("bare")).size(), 1u);

  state::DatabaseSlot empty;
  EXPECT_EQ(failure_of([&] { creation::resolve_or_create_project_environment_id(empty, "bare"); }),
            "internal: Internal error: Database not initialized");
}

TEST(JiraKeys, FoundInBranchesAndTitles) {
  struct Case {
    std::string text;
    std::optional<std::string> project_key;
    std::optional<std::string> key;
  };
  for (const auto& c : std::vector<Case>{
           {"feature/PROJ-123-add-login", {}, "PROJ-123"},
           {"fix-PROJ-12", {}, "PROJ-12"},
           {"Merge proj-7 into main", {}, "PROJ-7"},
           {"AB-12C", {}, {}},
           {"AB-12_C", {}, "AB-12"},
           {"x1AB-2", {}, "X1AB-2"},
           {"1AB-2", {}, {}},
           {"ABC-1 PROJ-2", "PROJ", "PROJ-2"},
           {"ABC-1 proj-2", "Proj", "PROJ-2"},
           {"ABC-1 PROJ-2", " PROJ", {}},
           {"ABC-1 PROJ-2", "PROJ ", {}},
           {"caf\xc3\xa9-1 \xc3\xa9X-3", {}, "X-3"},
           {"no key here", {}, {}},
       }) {
    EXPECT_EQ(creation::extract_jira_issue_key_from_text(c.text, c.project_key), c.key) << c.text;
  }
}

struct FakeTracker : FakeIssueTracker {
  std::vector<std::string> asked;
  bool fail = false;
  issues::IssueDetail get_issue(const std::string& key) override {
    asked.push_back(key);
    if (fail) throw Error::internal("down");
    issues::IssueDetail issue;
    issue.id = "10001";
    issue.url = "https://jira.example/browse/" + key;
    issue.title = "Add login";
    return issue;
  }
};

TEST_F(LifecycleCreationTest, JiraIssueOfAPullRequestSession) {
  const auto repo = make_repo("app");
  const auto project = add_project(repo);
  auto s = create(project);
  auto fake = std::make_shared<FakeTracker>();
  auto type = issues::IssueTrackerType::Jira;
  auto resolver = [&](state::AppState&, const std::string&) { return client_for(type, fake); };
  auto pull_request = [](std::string title, std::string head) {
    forge::PullRequestDetail detail;
    detail.title = std::move(title);
    detail.head_branch = std::move(head);
    return detail;
  };
  forge::PullRequestDetail pr = pull_request("Fix PROJ-9 crash", "feature/PROJ-123-add-login");

  // A key in the branch wins over the title's; the link is stored in registry and row.
  auto linked = creation::attach_jira_issue_to_pr_session_if_available(s, app, project, pr, resolver);
  EXPECT_EQ(fake->asked, std::vector<std::string>{"PROJ-123"});
  EXPECT_EQ(linked.issue_id, "10001");
  EXPECT_EQ(linked.issue_tracker_type, "jira");
  EXPECT_EQ(manager->get_session(s.id)->issue_url, "https://jira.example/browse/PROJ-123");
  EXPECT_EQ(*db.query_value<std::string>("SELECT issue_title FROM sessions_v2 WHERE id = ?1", s.id), "Add login");
  // Already linked: no lookup.
  creation::attach_jira_issue_to_pr_session_if_available(linked, app, project, pr, resolver);
  EXPECT_EQ(fake->asked.size(), 1u);

  // The title's key when the branch has none; the project key filters.
  auto other = create(project);
  auto third = create(project);
  fs_write(repo / ".vorn/project.yaml", "issue_tracker:\n  type: jira\n  jira_project_key: OPS\n");
  pr = pull_request("OPS-4: tidy", "feature/PROJ-1");
  EXPECT_EQ(creation::attach_jira_issue_to_pr_session_if_available(other, app, project, pr, resolver).issue_id,
            "10001");
  EXPECT_EQ(fake->asked.back(), "OPS-4");

  // A tracker that is not Jira, one that cannot be reached, and a failed lookup link nothing.
  type = issues::IssueTrackerType::Github;
  EXPECT_FALSE(creation::attach_jira_issue_to_pr_session_if_available(third, app, project, pr, resolver).issue_id);
  type = issues::IssueTrackerType::Jira;
  fake->fail = true;
  LogCapture logs;
  EXPECT_FALSE(creation::attach_jira_issue_to_pr_session_if_available(third, app, project, pr, resolver).issue_id);
  EXPECT_FALSE(creation::attach_jira_issue_to_pr_session_if_available(third, app, project, pr).issue_id);
  EXPECT_FALSE(manager->get_session(third.id)->issue_id);
  EXPECT_FALSE(*db.query_value<std::optional<std::string>>("SELECT issue_id FROM sessions_v2 WHERE id = ?1", third.id));
}

}  // namespace
}  // namespace vornelith::testing
