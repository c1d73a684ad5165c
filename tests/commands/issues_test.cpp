// The issue commands through the command table, over real database rows, project files and a
// repository, with a fake tracker behind the client the real resolution builds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../environment/git_fixture.hpp"
#include "common/codec.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "events/events.hpp"
#include "http/client.hpp"
#include "issues/client.hpp"
#include "issues/endpoints.hpp"
#include "issues/github.hpp"
#include "state/provider_queue.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_issue_tracker.hpp"
#include "support/http_server.hpp"

namespace vornelith::testing {
namespace {

using codec::Json;
using issues::IssueTrackerType;

issues::IssueDetail detail(const std::string& id, const std::string& updated_at) {
  issues::IssueDetail d;
  d.id = id;
  d.url = "https://tracker.test/" + id;
  d.title = "Title " + id;
  d.updated_at = updated_at;
  return d;
}

// Records what the commands asked; answers from its members.
struct RecordingTracker : FakeIssueTracker {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::string updated_at = "2026-01-02T03:04:05.123Z";
  bool fail = false;
  std::optional<issues::CreateIssueInput> created;
  std::optional<issues::UpdateIssueInput> updated;
  std::optional<issues::IssueDetail> form_issue;
  std::optional<std::string> form_type;

  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    if (fail) throw Error::forge("GitHub Issues API error (404 Not Found): gone");
  }
  issues::IssueListPage list_issues(const std::string& state, bool mine, issues::IssueSort sort,
                                    const std::optional<std::string>& cursor) override {
    note(fmt::format("list {} {} {} {}", state, mine, codec::encode(sort).get<std::string>(), cursor.value_or("-")));
    issues::IssueListPage page;
    page.next_cursor = "2";
    return page;
  }
  issues::IssueDetail get_issue(const std::string& id) override {
    note("get " + id);
    return detail(id, updated_at);
  }
  issues::CreatedIssue create_issue(const issues::CreateIssueInput& input) override {
    note("create " + input.title);
    created = input;
    return {"77", "https://tracker.test/77"};
  }
  issues::IssueDetail update_issue(const std::string& id, const issues::UpdateIssueInput& input) override {
    note("update " + id);
    updated = input;
    return detail(id, "2026-01-02T04:00:00Z");
  }
  issues::IssueComment add_comment(const std::string& id, const std::string& body) override {
    note("comment " + id + " " + body);
    return {"c9", "me", body, "now"};
  }
  issues::IssueAttachment upload_attachment(const std::string& id, const std::string& name, const std::string& type,
                                            const std::string& bytes) override {
    note(fmt::format("upload {} {} {} {}", id, name, type, bytes.size()));
    return {"a1", name, "https://tracker.test/a1", type, bytes.size(), std::nullopt, std::nullopt};
  }
  void delete_attachment(const std::string& id, const std::string& attachment) override {
    note("delete " + id + " " + attachment);
  }
  issues::FormSchema get_form_schema(const std::optional<std::string>& type,
                                     const std::optional<issues::IssueDetail>& existing) override {
    note("form");
    form_type = type;
    form_issue = existing;
    return {};
  }
  std::vector<issues::IssueStatusOption> list_all_statuses() override {
    note("statuses");
    return {{"open", "Open"}, {"closed", "Closed"}};
  }
};

class IssueCommandsTest : public CommandTest {
 protected:
  IssueCommandsTest() : builder_([this](const issues::ProviderConfig&) { return tracker_; }) {
    environment::testing::isolate_libgit2_config(home_.home());
    db_ = open_database();
    secrets::set_default_vault(vault_);
    db::create_forge_token(*db_, {"acc", "github.com", "github", "ghp-secret-token", std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt});
    project_ = add_project("app", "issue_tracker:\n  type: github\n  status_groups:\n    - name: Active\n      statuses: [open]\n");
  }
  ~IssueCommandsTest() override { secrets::set_default_vault(nullptr); }

  std::string add_project(const std::string& name, const std::string& document) {
    auto dir = tmp_ / name;
    environment::testing::init_repo(dir);
    environment::testing::git(dir, {"remote", "add", "origin", "https://github.com/acme/" + name + ".git"});
    if (!document.empty()) environment::testing::write_text(dir / ".vorn/project.yaml", document);
    return db::create_project(*db_, {.name = name, .path = dir.string()}).id;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(tracker_->mutex);
    return std::exchange(tracker_->calls, {});
  }
  // Events since the last look, as "name payload".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : drain()) out.push_back(e.name + " " + e.payload_json);
    return out;
  }
  Json args(Json extra = Json::object()) {
    Json a = {{"project_id", project_}};
    a.update(extra);
    return a;
  }

  std::shared_ptr<secrets::Vault> vault_ = std::make_shared<secrets::Vault>(tmp_ / "secret.key");
  std::optional<db::Database> db_;
  std::string project_;
  std::shared_ptr<RecordingTracker> tracker_ = std::make_shared<RecordingTracker>();
  issues::ScopedProviderBuilder builder_;
};

TEST_F(IssueCommandsTest, ListingPassesItsArgumentsWithDefaultsAndSortsByExactName) {
  struct Case {
    Json extra;
    std::string call;
  };
  for (const auto& c : std::vector<Case>{
           {Json::object(), "list open false updated_desc -"},
           {{{"state_filter", ""}, {"sort", "created_asc"}, {"cursor", "abc"}}, "list  false created_asc abc"},
           {{{"state_filter", nullptr}, {"assigned_to_me", true}, {"sort", "Created_Desc"}, {"cursor", "+3"}},
            "list open true updated_desc +3"},
           {{{"sort", "updated_asc"}}, "list open false updated_asc -"},
           {{{"sort", "created_desc"}}, "list open false created_desc -"},
           {{{"sort", "newest"}}, "list open false updated_desc -"},
       }) {
    Json page = call("list_issues", args(c.extra));
    EXPECT_EQ(page["next_cursor"], "2");
    EXPECT_EQ(calls(), std::vector<std::string>{c.call}) << c.extra.dump();
  }
  EXPECT_NE(error_of("list_issues", args({{"assigned_to_me", "yes"}})).find("assigned_to_me"), std::string::npos);
  EXPECT_TRUE(calls().empty());
  // A failed resolution gives its permit back.
  EXPECT_EQ(error_of("list_issues", {{"project_id", "nope"}}), "Not found: Project not found: nope");
  EXPECT_EQ(app_.git_provider_queue->available(), 4u);
  EXPECT_TRUE(events().empty());
}

TEST_F(IssueCommandsTest, FiveListingsAtOnceKeepFourInFlight) {
  // Each listing holds until the test lets it go.
  struct Gate : RecordingTracker {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    int released = 0;
    int peak = 0;
    issues::IssueListPage list_issues(const std::string&, bool, issues::IssueSort,
                                      const std::optional<std::string>&) override {
      std::unique_lock lock(m);
      int ticket = ++inside;
      peak = std::max(peak, inside - released);
      cv.notify_all();
      cv.wait(lock, [&] { return released >= ticket; });
      return {};
    }
  };
  auto gate = std::make_shared<Gate>();
  tracker_ = gate;
  std::vector<std::future<Json>> listings;
  for (int i = 0; i < 5; ++i)
    listings.push_back(std::async(std::launch::async, [&] { return call("list_issues", args()); }));
  auto wait_until = [&](auto predicate) {
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(30), predicate));
  };
  wait_until([&] { return gate->inside == 4; });
  // The fifth waits for a permit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (app_.git_provider_queue->waiting() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(app_.git_provider_queue->waiting(), 1u);
  {
    std::lock_guard lock(gate->m);
    EXPECT_EQ(gate->inside, 4);
    gate->released = 1;
  }
  gate->cv.notify_all();
  wait_until([&] { return gate->inside == 5; });
  {
    std::lock_guard lock(gate->m);
    gate->released = 5;
  }
  gate->cv.notify_all();
  for (auto& l : listings) l.get();
  EXPECT_EQ(gate->peak, 4);
  EXPECT_EQ(app_.git_provider_queue->available(), 4u);
}

TEST(ProviderQueueTest, WaitersAreServedInTheOrderTheyCame) {
  state::ProviderQueue queue(1);
  auto held = std::make_unique<state::ProviderQueue::Permit>(queue.acquire_permit());
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto permit = queue.acquire_permit();
      std::lock_guard lock(m);
      order.push_back(i);
    });
    // The next waiter starts only once this one is queued.
    while (queue.waiting() < static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  held.reset();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(IssueCommandsTest, UpdateChecksTheExpectedTimeByteForByte) {
  // Matching: one read, the update, one event.
  Json result = call("update_issue", args({{"issue_id", "12"},
                                           {"issue_state", "closed"},
                                           {"fields", {{"labels", {"bug"}}}},
                                           {"field_value_types", {{"labels", "option_name"}}},
                                           {"expected_updated_at", "2026-01-02T03:04:05.123Z"}}));
  EXPECT_EQ(result["type"], "success");
  EXPECT_EQ(result["detail"]["updated_at"], "2026-01-02T04:00:00Z");
  EXPECT_EQ(calls(), (std::vector<std::string>{"get 12", "update 12"}));
  EXPECT_EQ(tracker_->updated->state, "closed");
  EXPECT_FALSE(tracker_->updated->title);
  EXPECT_EQ(tracker_->updated->labels(), std::vector<std::string>{"bug"});
  EXPECT_EQ(tracker_->updated->field_value_types.at("labels"), issues::FormFieldValueType::OptionName);
  EXPECT_EQ(events(), std::vector<std::string>{R"(issues:changed {"projectId":")" + project_ + R"(","issueId":"12"})"});

  // The same instant written without the fraction: a conflict, nothing sent, nothing emitted.
  result = call("update_issue", args({{"issue_id", "12"}, {"title", "x"}, {"expected_updated_at", "2026-01-02T03:04:05Z"}}));
  EXPECT_EQ(result["type"], "conflict");
  EXPECT_EQ(result["latest"]["updated_at"], "2026-01-02T03:04:05.123Z");
  EXPECT_EQ(calls(), std::vector<std::string>{"get 12"});
  EXPECT_TRUE(events().empty());

  // No expected time: no read first.
  call("update_issue", args({{"issue_id", "12"}, {"title", "x"}}));
  EXPECT_EQ(calls(), std::vector<std::string>{"update 12"});
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(IssueCommandsTest, ChangesEmitOnceAfterSuccessAndFailuresEmitNothing) {
  Json created = call("create_issue", args({{"title", "New"}, {"fields", nullptr}, {"field_value_types", nullptr}}));
  EXPECT_EQ(created, Json::parse(R"({"id":"77","url":"https://tracker.test/77"})"));
  EXPECT_TRUE(tracker_->created->fields_.empty());
  EXPECT_TRUE(tracker_->created->field_value_types.empty());
  EXPECT_FALSE(tracker_->created->description);
  EXPECT_EQ(events(), std::vector<std::string>{R"(issues:changed {"projectId":")" + project_ + R"(","issueId":"77"})"});

  Json comment = call("add_issue_comment", args({{"issue_id", "5"}, {"body", ""}}));
  EXPECT_EQ(comment["id"], "c9");
  EXPECT_EQ(calls().back(), "comment 5 ");
  EXPECT_EQ(events().size(), 1u);

  Json attachment = call("upload_issue_attachment", args({{"issue_id", "5"},
                                                          {"file_name", "a.png"},
                                                          {"content_type", "image/png"},
                                                          {"data", {0, 255, 7}}}));
  EXPECT_EQ(attachment["size"], 3);
  EXPECT_EQ(calls().back(), "upload 5 a.png image/png 3");
  EXPECT_EQ(call("delete_issue_attachment", args({{"issue_id", "5"}, {"attachment_id", "a1"}})), Json(nullptr));
  EXPECT_EQ(calls().back(), "delete 5 a1");
  EXPECT_EQ(events().size(), 2u);
  EXPECT_NE(error_of("upload_issue_attachment",
                     args({{"issue_id", "5"}, {"file_name", "a"}, {"content_type", "b"}, {"data", {256}}})),
            "(no error)");

  // Reads emit nothing.
  call("get_issue_detail", args({{"issue_id", "5"}}));
  call("list_all_statuses", args());
  EXPECT_TRUE(events().empty());

  tracker_->fail = true;
  for (const auto& [name, extra] : std::vector<std::pair<std::string, Json>>{
           {"create_issue", {{"title", "t"}}},
           {"add_issue_comment", {{"issue_id", "5"}, {"body", "b"}}},
           {"update_issue", {{"issue_id", "5"}}},
           {"delete_issue_attachment", {{"issue_id", "5"}, {"attachment_id", "a"}}},
       }) {
    EXPECT_EQ(error_of(name, args(extra)), "GitHub Issues API error (404 Not Found): gone") << name;
  }
  tracker_->fail = false;
  // A project without a tracker.
  std::string bare = add_project("bare", "");
  EXPECT_EQ(error_of("add_issue_comment", {{"project_id", bare}, {"issue_id", "1"}, {"body", "b"}}),
            "Invalid operation: No issue tracker configured for this project");
  EXPECT_TRUE(events().empty());
}

TEST_F(IssueCommandsTest, FormsStatusesGroupsAndCapabilities) {
  call("get_issue_form_schema", args({{"issue_id", "9"}, {"issue_type", "bug"}}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"get 9", "form"}));
  ASSERT_TRUE(tracker_->form_issue);
  EXPECT_EQ(tracker_->form_issue->id, "9");
  EXPECT_EQ(tracker_->form_type, "bug");
  call("get_issue_form_schema", args());
  EXPECT_EQ(calls(), std::vector<std::string>{"form"});
  EXPECT_FALSE(tracker_->form_issue);

  EXPECT_EQ(call("list_all_statuses", args()),
            Json::parse(R"([{"id":"open","label":"Open"},{"id":"closed","label":"Closed"}])"));

  // Groups from the project file; the choice from the settings, an explicit "none" told apart.
  EXPECT_EQ(call("get_issue_status_groups", args()),
            Json::parse(R"({"groups":[{"name":"Active","statuses":["open"]}],"selected_group":null,)"
                        R"("has_selected_group_preference":false})"));
  EXPECT_EQ(call("set_selected_status_group", args({{"group_name", nullptr}})), Json(nullptr));
  EXPECT_EQ(call("get_issue_status_groups", args())["has_selected_group_preference"], true);
  call("set_selected_status_group", args({{"group_name", "Active"}}));
  EXPECT_EQ(call("get_issue_status_groups", args())["selected_group"], "Active");
  EXPECT_EQ(events(), std::vector<std::string>(2, R"(issues:status_groups_changed {"projectId":")" + project_ + "\"}"));
  EXPECT_EQ(error_of("get_issue_status_groups", {{"project_id", "nope"}}), "Not found: Project not found: nope");

  EXPECT_EQ(call("get_issue_tracker_capabilities", args()),
            Json::parse(R"({"can_create":true,"can_edit":true,"can_close_reopen":true,"can_comment":true,"can_attach":false})"));
  db::create_forge_token(*db_, {"acc-t", "trello.com", "trello", "t", std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt});
  for (const auto& [type, attach] : std::vector<std::pair<std::string, bool>>{
           {"gitlab", false}, {"jira", true}, {"linear", false}, {"trello", true}, {"taiga", true}}) {
    std::string id = add_project("p-" + type, "issue_tracker:\n  type: " + type +
                                                  "\n  jira_project_key: K\n  linear_team_key: T\n"
                                                  "  trello_board_id: B\n  taiga_project_id: '1'\n");
    db::update_project_issue_tracker_token(*db_, id, std::string("acc-t"));
    db::update_project_forge_token(*db_, id, "acc");
    EXPECT_EQ(call("get_issue_tracker_capabilities", {{"project_id", id}})["can_attach"], attach) << type;
  }
}

// The form command with the real GitHub client the resolution's config makes, against a fake
// GitHub: the issue read once, then the form with its values; ids "." and ".." send nothing.
TEST_F(IssueCommandsTest, FormCommandReadsTheIssueThenGivesTheGitHubFormWithItsValues) {
  struct LoopbackClient {
    LoopbackClient() {
      http::ClientConfig config;
      config.allow_plain_http_to_loopback = true;
      http::set_api_client(std::make_shared<http::Client>(config));
    }
    ~LoopbackClient() { http::set_api_client(nullptr); }
  } loopback;
  LoopbackHttpServer github([](const HttpExchange& ex) {
    auto answer = [](std::string body) { return HttpReply{200, {{"Content-Type", "application/json"}}, std::move(body)}; };
    if (ex.target == "/repos/acme/app/issues/42")
      return answer(R"({"number": 42, "html_url": "h", "title": "T", "state": "open", "labels": [{"name": "bug", "color": "f00"}],
                        "assignees": [{"login": "ann"}], "milestone": {"number": 2, "title": "v2"}, "created_at": "c", "updated_at": "u"})");
    if (ex.target == "/repos/acme/app/issues/42/comments?per_page=100") return answer("[]");
    if (ex.target == "/repos/acme/app/labels?per_page=100") return answer(R"([{"name": "bug", "color": "f00"}])");
    if (ex.target == "/repos/acme/app/assignees?per_page=100") return answer(R"([{"login": "ann"}])");
    if (ex.target == "/repos/acme/app/milestones?state=open&per_page=100")
      return answer(R"([{"number": 1, "title": "v1"}, {"number": 2, "title": "v2"}])");
    return HttpReply{404, {}, R"({"message": "Not Found"})"};
  });
  issues::TrackerEndpoints endpoints;
  endpoints.github_api = github.url();
  issues::ScopedTrackerEndpoints scoped_endpoints(endpoints);
  issues::ScopedProviderBuilder real([](const issues::ProviderConfig& config) -> std::shared_ptr<issues::IssueTracker> {
    return std::make_shared<issues::GitHubIssues>(std::get<issues::GitHubIssuesConfig>(config));
  });

  Json form = call("get_issue_form_schema", args({{"issue_id", "42"}}));
  std::map<std::string, Json> values;
  for (const auto& field : form["fields"]) values[field["key"].get<std::string>()] = field["current_value"];
  EXPECT_EQ(values, (std::map<std::string, Json>{
                        {"labels", Json::parse(R"(["bug"])")}, {"assignees", Json::parse(R"(["ann"])")}, {"milestone", "2"}}));
  std::vector<std::string> targets;
  for (const auto& ex : github.exchanges()) {
    targets.push_back(ex.target);
    EXPECT_EQ(ex.header("Authorization"), "Bearer ghp-secret-token");
  }
  // The issue and its comments once, first; the lookups after them.
  ASSERT_EQ(targets.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 2),
            (std::vector<std::string>{"/repos/acme/app/issues/42", "/repos/acme/app/issues/42/comments?per_page=100"}));
  EXPECT_EQ(form.dump().find("ghp-secret-token"), std::string::npos);

  for (const char* id : {".", ".."}) {
    EXPECT_EQ(error_of("get_issue_form_schema", args({{"issue_id", id}})).rfind("Invalid operation: ", 0), 0u);
  }
  EXPECT_EQ(github.exchanges().size(), 6u);
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace vornelith::testing
