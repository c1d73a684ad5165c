// The excavator: its store under concurrent reports, the agents' two tools, the interface's
// commands with a fake tracker, and the promotion of bugs to tracker issues.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "commands/excavator.hpp"
#include "common/codec.hpp"
#include "tool_fixture.hpp"

namespace vornelith::testing {
namespace {

using mcp::Json;
using issues::IssueTrackerType;

TEST(ExcavatorStore, ConcurrentReportsAreCountedInLockOrder) {
  mcp::ExcavatorStore store;
  EXPECT_EQ(store.add_bug("s", {}), std::make_pair(false, size_t{0}));
  EXPECT_TRUE(store.get_bugs("s").empty());
  store.start("s", {{"Known", std::nullopt}});
  std::vector<size_t> counts(100);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 100; ++i)
    threads.emplace_back([&, i] {
      mcp::ExcavatorBug bug;
      bug.id = std::to_string(i);
      counts[i] = store.add_bug("s", bug).second;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<size_t>(counts.begin(), counts.end()).size(), 100u);
  EXPECT_EQ(*std::min_element(counts.begin(), counts.end()), 1u);
  EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 100u);
  // The list is in the order the counts were handed out.
  auto bugs = store.get_bugs("s");
  for (size_t n = 0; n < bugs.size(); ++n) EXPECT_EQ(counts[std::stoul(bugs[n].id)], n + 1);

  store.stop("s");
  EXPECT_EQ(store.add_bug("s", {}).first, true);  // a stopped hunt still takes reports
  EXPECT_FALSE(store.get_session("s")->active);
  store.start("s", {});
  EXPECT_TRUE(store.get_bugs("s").empty());
  EXPECT_TRUE(store.get_session("s")->active);
  store.cleanup("s");
  EXPECT_FALSE(store.get_session("s"));
  EXPECT_TRUE(store.get_known_issues("s").empty());

  mcp::ExcavatorBug bug{"id", "t", "d", "f", 3, std::nullopt, "low", 0, "", 5};
  EXPECT_EQ(codec::to_json_text(bug),
            R"({"id":"id","title":"t","description":"d","file":"f","start_line":3,"end_line":null,"severity":"low",)"
            R"("confidence":0,"agent_pty_key":"","timestamp":5})");
}

struct KnownBugsTracker : FakeIssueTracker {
  issues::IssueListPage page;
  bool fail_list = false, fail_form = false;
  issues::FormSchema form;
  std::vector<std::string> created;  // titles, in order
  std::vector<issues::CreateIssueInput> inputs;
  std::set<std::string> failing_titles;
  issues::IssueListPage list_issues(const std::string& state, bool mine, issues::IssueSort sort,
                                    const std::optional<std::string>& cursor) override {
    EXPECT_EQ(state, "open");
    EXPECT_FALSE(mine);
    EXPECT_EQ(sort, issues::IssueSort::UpdatedDesc);
    EXPECT_FALSE(cursor);
    if (fail_list) throw Error::forge("tracker down");
    return page;
  }
  issues::FormSchema get_form_schema(const std::optional<std::string>&, const std::optional<issues::IssueDetail>&) override {
    if (fail_form) throw Error::forge("no form");
    return form;
  }
  issues::CreatedIssue create_issue(const issues::CreateIssueInput& input) override {
    inputs.push_back(input);
    if (failing_titles.count(input.title)) throw Error::forge("rejected " + input.title);
    created.push_back(input.title);
    return {std::to_string(created.size()), "https://t/issues/" + std::to_string(created.size())};
  }
};

issues::IssueInfo issue(std::string title, std::vector<std::string> labels, std::string url = "") {
  issues::IssueInfo i;
  i.title = std::move(title);
  for (auto& l : labels) i.labels.push_back({l, std::nullopt});
  i.url = url.empty() ? "https://t/" + i.title : url;
  return i;
}

class Excavator : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    use_tracker(tracker);
    drain();
  }
  Json command(const std::string& name, Json args) { return commands::command_table().call(app, name, args); }
  Json start() { return command("excavator_start", {{"session_id", session_id}, {"project_id", project_id}}); }
  std::string add(const std::string& more) {
    return answer("excavator_add", in_worktree(R"("title":"Leak","description":"fd never closed","file":"src/io.c",)"
                                               R"("start_line":12,"severity":"high",)" + more));
  }
  std::shared_ptr<KnownBugsTracker> tracker = std::make_shared<KnownBugsTracker>();
};

TEST_F(Excavator, StartKeepsTheTrackersBugs) {
  tracker->page.issues = {issue("Crash on save", {"Bug"}), issue("Regression in login", {}),
                          issue("Add dark mode", {"enhancement"}), issue("Debugger attach", {}),
                          issue("Wrong total", {"debug-info"}), issue("Defective paging", {"ui"})};
  EXPECT_EQ(start().dump(), R"({"known_issue_count":5})");
  EXPECT_EQ(events_named("excavator:status"),
            std::vector<std::string>{fmt::format(R"({{"session_id":"{}","running":true,"agent_count":0}})", session_id)});
  EXPECT_EQ(answer("excavator_list", in_worktree()),
            R"({"active":true,"bugs":[],"known_issues":[{"title":"Crash on save","url":"https://t/Crash on save"},)"
            R"({"title":"Regression in login","url":"https://t/Regression in login"},)"
            R"({"title":"Debugger attach","url":"https://t/Debugger attach"},)"
            R"({"title":"Wrong total","url":"https://t/Wrong total"},)"
            R"({"title":"Defective paging","url":"https://t/Defective paging"}]})");
  // A tracker that fails still starts the hunt, without known issues.
  tracker->fail_list = true;
  EXPECT_EQ(start().dump(), R"({"known_issue_count":0})");
  EXPECT_EQ(answer("excavator_list", in_worktree()), R"({"active":true,"bugs":[],"known_issues":[]})");
  mcp::tool_services(app)->issue_tracker = [](state::AppState&, const std::string&) -> issues::ResolvedIssueTracker {
    throw Error::invalid_operation("No issue tracker configured for this project");
  };
  EXPECT_EQ(start().dump(), R"({"known_issue_count":0})");
  EXPECT_TRUE(mcp::excavator_store(app)->get_session(session_id)->active);
}

TEST_F(Excavator, Prompts) {
  const std::string head =
      "Find bugs in this project. Don't find things that are maybes, don't make things up. I want real, solid bugs — "
      "accuracy is more important than quantity. If the code is perfect, that's fine.\n";
  const std::string workflow =
      "\nWORKFLOW:\n1. Call the `excavator_list` MCP tool first to see what's already been found.\n2. Explore and "
      "analyze the codebase for real bugs.\n3. For each confirmed bug, call `excavator_add` with title, description, "
      "file, start_line, end_line, severity (critical/high/medium/low/info), and confidence (0-100%).\n4. When "
      "finished, output \"EXCAVATOR_ROUND_COMPLETE\" on its own line.\n\nKNOWN ISSUES (do not duplicate these):\n";
  auto prompt = [&](uint64_t index, uint64_t total) {
    return command("excavator_build_prompt", {{"session_id", session_id}, {"agent_index", index}, {"total_agents", total}})
        .get<std::string>();
  };
  EXPECT_EQ(prompt(0, 1), head + workflow + "(none)");
  tracker->page.issues = {issue("Bug one", {}, "https://t/1"), issue("Bug two", {})};
  tracker->page.issues[1].url = "";
  start();
  drain();
  mcp::tool_services(app)->excavator->start(session_id, {{"Bug one", "https://t/1"}, {"Bug two", std::nullopt}});
  EXPECT_EQ(prompt(2, 3), head +
                              "\nYou are agent 3 of 3. Focus on different files than the other agents to maximize "
                              "coverage. Check excavator_list first to see what's already been found.\n" +
                              workflow + "1. Bug one (https://t/1)\n2. Bug two");
  EXPECT_EQ(events_named("excavator:status"),
            std::vector<std::string>{fmt::format(R"({{"session_id":"{}","running":true,"agent_count":3}})", session_id)});
  command("excavator_stop", {{"session_id", session_id}});
  command("excavator_cleanup", {{"session_id", session_id}});
  for (Json none : {Json::object(), Json{{"session_id", nullptr}}, Json{{"session_id", ""}}})
    EXPECT_EQ(command("excavator_cleanup", none), Json(nullptr));
  EXPECT_EQ(events_named("excavator:status"),
            (std::vector<std::string>{fmt::format(R"({{"session_id":"{}","running":false,"agent_count":3}})", session_id),
                                      fmt::format(R"({{"session_id":"{}","running":false,"agent_count":0}})", session_id)}));
}

TEST_F(Excavator, ToolsReportIntoTheHunt) {
  EXPECT_EQ(answer("excavator_list", in_worktree()), R"({"active": false, "bugs": [], "known_issues": []})");
  EXPECT_EQ(add(R"("confidence":90)"), "error -32603 No active excavator session found for this directory");
  EXPECT_EQ(answer("excavator_add", in_dir("/nowhere", R"("title":"a","description":"b","file":"c","start_line":1,)"
                                                       R"("severity":"low","confidence":1)")).substr(0, 57),
            "error -32603 This directory is not managed by Vornelith. ");
  start();
  drain();
  for (const char* bad : {"300", "-1", "1.5", "null"})
    EXPECT_TRUE(add(std::string(R"("confidence":)") + bad).starts_with("error -32602 Invalid parameters: ")) << bad;
  EXPECT_EQ(add(R"("confidence":90,"end_line":-2)").substr(0, 33), "error -32602 Invalid parameters: ");
  EXPECT_EQ(add(R"("confidence":90,"start_line":4294967296)").substr(0, 33), "error -32602 Invalid parameters: ");
  EXPECT_EQ(answer("excavator_add", in_worktree(R"("title":"a","description":"b","file":"c","start_line":1,"confidence":1)")),
            "error -32602 Invalid parameters: missing field `severity`");
  EXPECT_TRUE(mcp::excavator_store(app)->get_bugs(session_id).empty());

  std::string first = add(R"("confidence":150,"severity":"catastrophic")");
  ASSERT_TRUE(first.starts_with("Bug reported successfully. ID: ")) << first;
  EXPECT_TRUE(first.ends_with(". Total bugs found: 1."));
  auto bugs = mcp::excavator_store(app)->get_bugs(session_id);
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].confidence, 100);
  EXPECT_EQ(bugs[0].severity, "catastrophic");
  EXPECT_EQ(bugs[0].id.size(), 36u);
  EXPECT_EQ(first, "Bug reported successfully. ID: " + bugs[0].id + ". Total bugs found: 1.");
  EXPECT_EQ(events_named("excavator:bug_found"),
            std::vector<std::string>{fmt::format(
                R"({{"session_id":"{}","id":"{}","title":"Leak","description":"fd never closed","file":"src/io.c",)"
                R"("start_line":12,"end_line":null,"severity":"catastrophic","confidence":100,"agent_pty_key":"",)"
                R"("timestamp":{}}})",
                session_id, bugs[0].id, bugs[0].timestamp)});
  EXPECT_GT(bugs[0].timestamp, 1'700'000'000'000);

  command("excavator_stop", {{"session_id", session_id}});
  EXPECT_TRUE(add(R"("confidence":5,"end_line":14,"title":"x")").ends_with("Total bugs found: 2."));
  bugs = mcp::excavator_store(app)->get_bugs(session_id);
  EXPECT_EQ(answer("excavator_list", in_worktree()),
            fmt::format(R"({{"active":false,"bugs":[{{"id":"{}","title":"Leak","file":"src/io.c","start_line":12,)"
                        R"("end_line":null,"severity":"catastrophic"}},{{"id":"{}","title":"x","file":"src/io.c",)"
                        R"("start_line":12,"end_line":14,"severity":"high"}}],"known_issues":[]}})",
                        bugs[0].id, bugs[1].id));
  EXPECT_EQ(command("excavator_get_bugs", {{"session_id", session_id}}).size(), 2u);
  command("excavator_cleanup", {{"session_id", session_id}});
  EXPECT_EQ(command("excavator_get_bugs", {{"session_id", session_id}}), Json::array());
}

TEST_F(Excavator, Promotion) {
  start();
  auto store = mcp::excavator_store(app);
  for (int i = 1; i <= 4; ++i) {
    mcp::ExcavatorBug bug{"b" + std::to_string(i), "Bug " + std::to_string(i), "desc " + std::to_string(i), "src/m.c",
                          12, i == 1 ? std::optional<uint32_t>(15) : std::nullopt, "high", 80, "", 1};
    store->add_bug(session_id, bug);
  }
  drain();
  auto promote = [&](std::vector<std::string> ids) {
    return command("excavator_promote_bugs",
                   {{"session_id", session_id}, {"project_id", project_id}, {"bug_ids", ids}});
  };
  const int resolutions = tracker_resolutions;
  EXPECT_EQ(promote({}), Json::array());
  EXPECT_EQ(promote({"nope", "other"}), Json::array());
  EXPECT_EQ(tracker_resolutions, resolutions);
  EXPECT_TRUE(drain().empty());

  tracker->failing_titles = {"Bug 2"};
  issues::FormField type_field;
  type_field.key = "issue_type";
  type_field.options = {{"10", "Feature", std::nullopt}, {"11", "Bug Report", std::nullopt}};
  tracker->form.fields_ = {type_field};
  // The hunt's order, each id once.
  EXPECT_EQ(promote({"b3", "b2", "b1", "b3"}).dump(),
            R"([{"bug_id":"b1","issue_url":"https://t/issues/1","success":true,"error":null},)"
            R"({"bug_id":"b2","issue_url":null,"success":false,"error":"rejected Bug 2"},)"
            R"({"bug_id":"b3","issue_url":"https://t/issues/2","success":true,"error":null}])");
  EXPECT_EQ(events_named("excavator:promote_progress"),
            (std::vector<std::string>{
                fmt::format(R"({{"session_id":"{}","current":1,"total":3,"bug_id":"b1","success":true}})", session_id),
                fmt::format(R"({{"session_id":"{}","current":2,"total":3,"bug_id":"b2","success":false}})", session_id),
                fmt::format(R"({{"session_id":"{}","current":3,"total":3,"bug_id":"b3","success":true}})", session_id)}));
  ASSERT_EQ(tracker->inputs.size(), 3u);
  EXPECT_EQ(tracker->inputs[0].description,
            "**File:** `src/m.c:L12-L15`\n**Severity:** high\n\ndesc 1\n\n---\n*Found by Excavator*");
  EXPECT_EQ(tracker->inputs[1].description,
            "**File:** `src/m.c:L12`\n**Severity:** high\n\ndesc 2\n\n---\n*Found by Excavator*");
  EXPECT_EQ(codec::dump(codec::encode(tracker->inputs[0].fields_)), R"({"issue_type":"11"})");  // GitHub: contains

  // A form that cannot be read: issues without a type.
  tracker->fail_form = true;
  tracker->inputs.clear();
  EXPECT_EQ(promote({"b4"})[0]["success"], true);
  EXPECT_TRUE(tracker->inputs[0].fields_.empty());

  mcp::tool_services(app)->issue_tracker = [](state::AppState&, const std::string&) -> issues::ResolvedIssueTracker {
    throw Error::invalid_operation("No issue tracker configured for this project");
  };
  drain();
  EXPECT_THROW(promote({"b1"}), Error);
  EXPECT_TRUE(drain().empty());
}

TEST(ExcavatorBugFields, PerTracker) {
  auto field = [](std::string key, std::vector<std::pair<std::string, std::string>> options) {
    issues::FormField f;
    f.key = std::move(key);
    for (auto& [id, label] : options) f.options.push_back({id, label, std::nullopt});
    return f;
  };
  auto form = [](std::vector<issues::FormField> fields) {
    issues::FormSchema s;
    s.fields_ = std::move(fields);
    return s;
  };
  struct Case {
    IssueTrackerType type;
    issues::FormSchema form;
    std::string values;
  };
  const std::vector<Case> cases = {
      {IssueTrackerType::Github, form({field("issue_type", {{"1", "Task"}, {"2", "Bug Report"}, {"3", "bug"}})}),
       R"({"issue_type":"2"})"},
      {IssueTrackerType::Github, form({field("labels", {{"1", "bug"}})}), "{}"},
      {IssueTrackerType::Gitlab, form({field("labels", {{"7", "Feature"}, {"8", "BUG"}})}),
       R"({"issue_type":"issue","labels":["8"]})"},
      {IssueTrackerType::Gitlab, form({field("labels", {{"7", "Bugfix"}})}), R"({"issue_type":"issue"})"},
      {IssueTrackerType::Gitlab, form({}), R"({"issue_type":"issue"})"},
      {IssueTrackerType::Jira, form({field("issue_type", {{"1", "Bug Report"}})}), "{}"},
      {IssueTrackerType::Jira, form({field("issue_type", {{"1", "Story"}, {"2", "Bug"}})}), R"({"issue_type":"2"})"},
      // Only the first field with the key counts.
      {IssueTrackerType::Jira, form({field("issue_type", {{"1", "Story"}}), field("issue_type", {{"2", "Bug"}})}), "{}"},
      {IssueTrackerType::Linear, form({field("labels", {{"a", "bug"}, {"b", "Bug"}})}), R"({"labels":["a"]})"},
      {IssueTrackerType::Trello, form({field("labels", {{"a", "Bugs"}})}), "{}"},
      {IssueTrackerType::Taiga, form({field("labels", {{"t", "Bug"}})}), R"({"labels":["t"]})"},
  };
  for (const auto& c : cases) {
    auto [values, types] = commands::excavator::determine_bug_fields(c.type, c.form);
    EXPECT_EQ(codec::dump(codec::encode(values)), c.values) << issues::tracker_type_name(c.type) << " " << c.values;
    EXPECT_TRUE(types.empty());
  }
}

}  // namespace
}  // namespace vornelith::testing
