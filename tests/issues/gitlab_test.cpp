// The GitLab issues client against a fake GitLab on 127.0.0.1: project path, credential headers,
// the issue read with its notes, members, board labels, and no token after a redirect elsewhere.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "form_fixture.hpp"
#include "issues/gitlab.hpp"
#include "tracker_fixture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

constexpr const char* kToken = "glpat-SECRET-1";
const std::string kProject = "/api/v4/projects/group%2Fsub%2Fproj";

class FakeGitLab {
 public:
  explicit FakeGitLab(std::map<std::string, HttpReply> routes)
      : routes_(std::move(routes)), server_([this](const HttpExchange& ex) {
          auto it = routes_.find(ex.target);
          return it == routes_.end() ? json_reply(R"({"message":"404 Not found"})", 404) : it->second;
        }) {}
  const LoopbackHttpServer& server() const { return server_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& ex : server_.exchanges()) out.push_back(ex.target);
    return out;
  }

 private:
  std::map<std::string, HttpReply> routes_;
  LoopbackHttpServer server_;
};

class GitLabTest : public TrackerTest {
 protected:
  GitLabIssues client(const FakeGitLab& fake, bool boards = false, bool oauth = false) {
    return GitLabIssues(GitLabIssuesConfig{fake.host(), "group/sub", "proj", kToken, boards, oauth});
  }
};

const std::string kIssue = R"({"iid": 7, "web_url": "https://gl/group/sub/proj/-/issues/7", "title": "T",
  "state": "opened", "labels": ["bug"], "assignees": [{"username": "ann", "id": 1}],
  "description": "Body", "weight": 0, "due_date": "2026-03-01", "milestone": {"title": "M"},
  "created_at": "c", "updated_at": "u"})";

TEST_F(GitLabTest, ReadsAnIssueWithItsNotesUnderTheEncodedProject) {
  FakeGitLab fake({{kProject + "/issues/7", json_reply(kIssue)},
                   {kProject + "/issues/7/notes?per_page=100&sort=asc",
                    json_reply(R"([{"id": 1, "author": {"username": "bot", "id": 9}, "body": "changed", "created_at": "a", "system": true},
                                   {"id": 2, "author": {"username": "ann", "id": 1}, "body": "hi", "created_at": "b", "system": null},
                                   {"id": 3, "author": {"username": "bo", "id": 2}, "body": "yo", "created_at": "c", "system": false}])")}});
  for (bool oauth : {false, true}) {
    IssueDetail d = client(fake, false, oauth).get_issue("7");
    EXPECT_EQ(d.id, "7");
    EXPECT_FALSE(d.is_closed);
    EXPECT_EQ(d.author, "");
    EXPECT_EQ(d.assignees, std::vector<std::string>{"ann"});
    ASSERT_EQ(d.labels.size(), 1u);
    EXPECT_FALSE(d.labels[0].color);
    ASSERT_EQ(d.comments.size(), 2u);
    EXPECT_EQ(codec::to_json_text(d.comments[0]), R"({"id":"2","author":"ann","body":"hi","created_at":"b"})");
    EXPECT_EQ(d.metadata, (std::map<std::string, Json>{{"milestone", "M"}, {"due_date", "2026-03-01"}, {"weight", 0}}));
  }
  auto exchanges = fake.server().exchanges();
  ASSERT_EQ(exchanges.size(), 4u);
  for (size_t i = 0; i < exchanges.size(); ++i) {
    bool oauth = i >= 2;
    EXPECT_EQ(exchanges[i].header("PRIVATE-TOKEN"), oauth ? std::nullopt : std::optional<std::string>(kToken));
    EXPECT_EQ(exchanges[i].header("Authorization"),
              oauth ? std::optional<std::string>(std::string("Bearer ") + kToken) : std::nullopt);
  }
  expect_no_secret_logged(kToken);
}

TEST_F(GitLabTest, MapsRecords) {
  auto issue = codec::from_json_text<GlIssue>(
      R"({"iid": 1, "web_url": "w", "title": "t", "state": "closed", "created_at": "c", "updated_at": "u"})");
  auto copy = issue;
  IssueInfo row = std::move(issue).into_info();
  EXPECT_TRUE(row.is_closed);
  EXPECT_FALSE(row.comment_count);
  EXPECT_FALSE(row.body_preview);
  IssueDetail d = std::move(copy).into_detail({});
  EXPECT_TRUE(d.metadata.empty());
  EXPECT_FALSE(d.description);
  EXPECT_EQ(codec::to_json_text(codec::from_json_text<GlIssue>(kIssue).into_info().labels), R"([{"name":"bug","color":null}])");
  EXPECT_FALSE(codec::from_json_text<GlIssue>(R"({"iid":1,"web_url":"w","title":"t","state":"Closed","created_at":"c","updated_at":"u"})")
                   .into_info()
                   .is_closed);
}

TEST_F(GitLabTest, FailuresAndMembers) {
  FakeGitLab fake({{kProject + "/issues/8", json_reply(R"({"message":"401 Unauthorized"})", 401)},
                   {kProject + "/issues/9", json_reply(kIssue)},
                   {kProject + "/issues/9/notes?per_page=100&sort=asc", json_reply(R"([{"id": 1}])")},
                   {kProject + "/members/all?per_page=100", json_reply(R"([{"id": 4, "username": "ann"}])")}});
  auto gl = client(fake);
  auto f = failure([&] { gl.get_issue("8"); });
  EXPECT_EQ(f.text, R"(GitLab Issues API error (401 Unauthorized): {"message":"401 Unauthorized"})");
  EXPECT_EQ(fake.targets().size(), 1u) << "no notes request";
  f = failure([&] { gl.get_issue("9"); });
  EXPECT_EQ(f.text.rfind("Failed to parse GitLab Issues response: missing field `author`", 0), 0u) << f.text;
  auto members = gl.fetch_members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].username, "ann");
  f = failure([&] { gl.get_issue("."); });
  EXPECT_EQ(f.code, "invalid_operation");
  EXPECT_EQ(fake.targets().size(), 4u);
}

TEST_F(GitLabTest, BoardLabelsComeFromTheFirstBoardsLists) {
  const std::string boards = kProject + "/boards";
  const std::string lists = kProject + "/boards/11/lists";
  const std::string two_boards = R"([{"id": 11}, {"id": 12}])";
  const std::string three_lists = R"([{"label": {"name": "Doing"}}, {"label": null}, {"id": 5}, {"label": {"name": "In Review"}}])";
  struct Case {
    const char* name;
    bool flag;
    std::map<std::string, HttpReply> routes;
    std::vector<std::string> labels;  // none: the read fails
    std::vector<std::string> targets;
    bool fails = false;
  } cases[] = {
      {"flag off", false, {{boards, json_reply(two_boards)}}, {}, {}},
      {"labels of the first board", true,
       {{boards, json_reply(two_boards)}, {lists, json_reply(three_lists)},
        {kProject + "/boards/12/lists", json_reply(R"([{"label": {"name": "Other"}}])")}},
       {"Doing", "In Review"}, {boards, lists}},
      {"no boards", true, {{boards, json_reply("[]")}}, {}, {boards}},
      {"401 on boards", true, {{boards, json_reply("{}", 401)}, {lists, json_reply(three_lists)}}, {}, {boards}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGitLab fake(c.routes);
    auto gl = client(fake, c.flag);
    if (c.fails) {
      EXPECT_EQ(failure([&] { gl.fetch_board_labels(); }).text, "GitLab Issues API error (401 Unauthorized): {}");
      EXPECT_EQ(codec::to_json_text(gl.list_all_statuses()),
                R"([{"id":"open","label":"Open"},{"id":"closed","label":"Closed"}])");
    } else {
      EXPECT_EQ(gl.fetch_board_labels(), c.labels);
    }
    std::vector<std::string> expected = c.targets;
    if (c.fails) expected.push_back(boards);
    EXPECT_EQ(fake.targets(), expected);
  }
  EXPECT_EQ(codec::to_json_text(gitlab_statuses({"In Review"})),
            R"([{"id":"open","label":"Open"},{"id":"closed","label":"Closed"},{"id":"label:In Review","label":"In Review"}])");
}

TEST_F(GitLabTest, ARedirectToAnotherOriginCarriesNoToken) {
  LoopbackHttpServer elsewhere([](const HttpExchange&) { return json_reply(kIssue); });
  for (bool oauth : {false, true}) {
    FakeGitLab fake({{kProject + "/issues/7",
                      HttpReply{302, {{"Location", elsewhere.url("/moved/issues/7")}}, ""}}});
    auto gl = client(fake, false, oauth);
    failure([&] { gl.get_issue("7"); });  // the notes are not there; the redirect is what counts
  }
  auto exchanges = elsewhere.exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  for (const auto& ex : exchanges) {
    EXPECT_FALSE(ex.header("PRIVATE-TOKEN"));
    EXPECT_FALSE(ex.header("Authorization"));
  }
}

// ----- the create and edit form ----------------------------------------------------------------

using testing_support::form_keys;
using testing_support::form_values;

// A project whose first board lists the labels Doing and Review.
std::map<std::string, HttpReply> form_routes() {
  return {
      {kProject + "/boards", json_reply(R"([{"id": 11}, {"id": 12}])")},
      {kProject + "/boards/11/lists", json_reply(R"([{"label": {"name": "Doing"}}, {"label": null}, {"label": {"name": "Review"}}])")},
      {kProject + "/milestones?state=active&per_page=100", json_reply(R"([{"id": 7, "title": "v1"}, {"id": 8, "title": "v2"}])")},
      {kProject + "/labels?per_page=100",
       json_reply(R"([{"name": "defect", "color": "#d9534f"}, {"name": "Doing", "color": "#00f"}, {"name": "Review", "color": "#0f0"}, {"name": "ux"}])")},
      {kProject + "/members/all?per_page=100", json_reply(R"([{"id": 4, "username": "ann"}, {"id": 5, "username": "bo"}])")},
  };
}

TEST_F(GitLabTest, FormsWithBoardStatusesCreateAndEdit) {
  FakeGitLab fake(form_routes());
  auto gl = client(fake, true);
  EXPECT_EQ(codec::encode(gl.get_form_schema(std::nullopt, std::nullopt)), Json::parse(R"({"fields": [
    {"key": "status", "label": "Status", "field_type": "select", "required": false,
     "options": [{"id": "Doing", "label": "Doing", "color": null}, {"id": "Review", "label": "Review", "color": null}],
     "current_value": null, "contexts": ["edit"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "issue_type", "label": "Issue Type", "field_type": "select", "required": false,
     "options": [{"id": "issue", "label": "Issue", "color": null}, {"id": "incident", "label": "Incident", "color": null},
                 {"id": "test_case", "label": "Test Case", "color": null}],
     "current_value": "issue", "contexts": ["create"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "labels", "label": "Labels", "field_type": "multi_select", "required": false,
     "options": [{"id": "defect", "label": "defect", "color": "#d9534f"}, {"id": "ux", "label": "ux", "color": null}],
     "current_value": null, "contexts": ["create", "edit"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "assignees", "label": "Assignees", "field_type": "multi_select", "required": false,
     "options": [{"id": "4", "label": "ann", "color": null}, {"id": "5", "label": "bo", "color": null}],
     "current_value": null, "contexts": ["create", "edit"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "milestone", "label": "Milestone", "field_type": "select", "required": false,
     "options": [{"id": "7", "label": "v1", "color": null}, {"id": "8", "label": "v2", "color": null}],
     "current_value": null, "contexts": ["create", "edit"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "due_date", "label": "Due Date", "field_type": "date", "required": false, "options": [],
     "current_value": null, "contexts": ["create", "edit"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "weight", "label": "Weight", "field_type": "number", "required": false, "options": [],
     "current_value": null, "contexts": ["create", "edit"], "refresh_on_change": false, "value_type": "plain"}
  ]})"));
  for (const auto& ex : fake.server().exchanges()) {
    EXPECT_EQ(ex.header("PRIVATE-TOKEN"), kToken);
    EXPECT_NE(ex.target, kProject + "/boards/12/lists");
  }

  // The edit form of an issue read from the same GitLab (labels defect and Review, one of two
  // assignees a member, milestone v1, due date, weight 0).
  IssueDetail issue;
  issue.labels = {{"defect", std::nullopt}, {"Review", std::nullopt}, {"Doing", std::nullopt}};
  issue.assignees = {"zed", "bo"};
  issue.metadata = {{"milestone", "v1"}, {"due_date", "2026-03-01"}, {"weight", 0}};
  auto values = form_values(gl.get_form_schema(std::nullopt, issue));
  EXPECT_EQ(values, (Json::parse(R"({"status": "Review", "issue_type": "issue", "labels": ["defect"],
    "assignees": ["5"], "milestone": "7", "due_date": "2026-03-01", "weight": 0})").get<std::map<std::string, Json>>()));
  issue.labels = {{"defect", std::nullopt}};
  issue.metadata = {{"milestone", "v3"}};
  values = form_values(gl.get_form_schema(std::nullopt, issue));
  EXPECT_EQ(values["status"], nullptr);
  EXPECT_EQ(values["milestone"], nullptr);
  EXPECT_EQ(values["due_date"], nullptr);
}

// Where the board's lists are the statuses, the labels of an update or a new issue never move it
// between lists: what they name of the board is left out, the issue's own list label is sent back
// with the rest (GitLab puts "labels" in place of the whole set).
TEST_F(GitLabTest, LabelsKeepAnIssueInItsBoardList) {
  auto routes = form_routes();
  const std::string in_review = R"({"iid": 7, "web_url": "w", "title": "T", "state": "opened",
    "labels": ["bug", "Review"], "created_at": "c", "updated_at": "u"})";
  routes[kProject + "/issues/7"] = json_reply(in_review);
  routes[kProject + "/issues/7/notes?per_page=100&sort=asc"] = json_reply("[]");
  routes[kProject + "/issues"] = json_reply(in_review, 201);
  FakeGitLab fake(routes);
  auto gl = client(fake, true);
  auto sent = [&](const std::string& method) {
    std::vector<std::string> bodies;
    for (const auto& ex : fake.server().exchanges())
      if (ex.method == method) bodies.push_back(ex.body);
    return bodies;
  };
  gl.update_issue("7", codec::from_json_text<UpdateIssueInput>(R"({"fields":{"labels":["Doing","ux"]}})"));
  gl.create_issue(codec::from_json_text<CreateIssueInput>(R"({"title":"N","fields":{"labels":["Doing","ux"]}})"));
  EXPECT_EQ(sent("PUT"), std::vector<std::string>{R"({"labels":"ux,Review"})"});
  EXPECT_EQ(sent("POST"), std::vector<std::string>{R"({"title":"N","labels":"ux"})"});
  // Without board statuses the labels go as they are.
  auto plain = client(fake, false);
  plain.update_issue("7", codec::from_json_text<UpdateIssueInput>(R"({"fields":{"labels":["Doing","ux"]}})"));
  EXPECT_EQ(sent("PUT").back(), R"({"labels":"Doing,ux"})");
}

TEST_F(GitLabTest, FormLookupFailuresLeaveOutOnlyTheirFields) {
  const std::string boards = kProject + "/boards";
  struct Case {
    const char* name;
    bool flag;
    std::map<std::string, HttpReply> changes;
    std::vector<std::string> keys;
    std::vector<std::string> label_options;
  } cases[] = {
      {"board statuses off", false, {}, {"issue_type", "labels", "assignees", "milestone", "due_date", "weight"},
       {"defect", "Doing", "Review", "ux"}},
      {"board lookup refused", true, {{boards, json_reply(std::string("token ") + kToken, 401)}},
       {"issue_type", "labels", "assignees", "milestone", "due_date", "weight"}, {"defect", "Doing", "Review", "ux"}},
      {"no boards", true, {{boards, json_reply("[]")}},
       {"issue_type", "labels", "assignees", "milestone", "due_date", "weight"}, {"defect", "Doing", "Review", "ux"}},
      {"milestones refused", true, {{kProject + "/milestones?state=active&per_page=100", json_reply("{}", 500)}},
       {"status", "issue_type", "labels", "assignees", "due_date", "weight"}, {"defect", "ux"}},
      {"no active milestone", true, {{kProject + "/milestones?state=active&per_page=100", json_reply("[]")}},
       {"status", "issue_type", "labels", "assignees", "due_date", "weight"}, {"defect", "ux"}},
      {"labels undecodable", true, {{kProject + "/labels?per_page=100", json_reply(R"({"name": "x"})")}},
       {"status", "issue_type", "assignees", "milestone", "due_date", "weight"}, {}},
      {"members refused", true, {{kProject + "/members/all?per_page=100", json_reply("{}", 403)}},
       {"status", "issue_type", "labels", "milestone", "due_date", "weight"}, {"defect", "ux"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto routes = form_routes();
    for (const auto& [target, reply] : c.changes) routes[target] = reply;
    FakeGitLab fake(routes);
    FormSchema schema = client(fake, c.flag).get_form_schema(std::nullopt, std::nullopt);
    EXPECT_EQ(form_keys(schema), c.keys);
    std::vector<std::string> offered;
    Json labels = testing_support::form_field_json(schema, "labels");
    if (labels.is_object())
      for (const auto& option : labels["options"]) offered.push_back(option["id"].get<std::string>());
    EXPECT_EQ(offered, c.label_options);
    if (!c.flag) {
      for (const auto& target : fake.targets()) EXPECT_EQ(target.find("/boards"), std::string::npos) << target;
    }
  }

  // GitLab unreachable: the fields that need no request remain.
  std::string dead = "127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  GitLabIssues offline(GitLabIssuesConfig{dead, "group/sub", "proj", kToken, true, false});
  EXPECT_EQ(form_keys(offline.get_form_schema(std::nullopt, std::nullopt)),
            (std::vector<std::string>{"issue_type", "due_date", "weight"}));
  expect_no_secret_logged(kToken);
}

}  // namespace
}  // namespace vornelith::issues
