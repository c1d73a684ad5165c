// GitHub and GitLab issue updates: bodies in their key order, the state word, GitLab's status as a
// board label, and the issue read back after the change.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "issues/github.hpp"
#include "issues/gitlab.hpp"
#include "issues/listing.hpp"
#include "tracker_fixture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

UpdateIssueInput input(const std::string& json) { return codec::from_json_text<UpdateIssueInput>(json); }

// The code and message of the Error `fn` throws.
std::pair<std::string, std::string> thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return {std::string(e.code_name()), e.message()};
  }
  return {"(none)", ""};
}

TEST(GitLabUpdateBodyTest, MembersInOrderAndTheStatusAsABoardLabel) {
  std::vector<std::string> board{"To Do", "Doing"};
  bool fail = false;
  auto labels = [&] {
    if (fail) throw Error::forge("boards down");
    return board;
  };
  // The issue's own labels: its status Doing and a plain one.
  int read = 0;
  auto current = [&] {
    ++read;
    return std::vector<std::string>{"bug", "Doing"};
  };
  struct Case {
    std::string input;
    bool boards;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {R"({})", true, R"({})"},
           {R"({"title":"t","description":"d","state":"Closed","fields":{"labels":["a","b"],"milestone":"+3","weight":2,"due_date":"2026-01-01","assignees":["7","x","-2"]}})",
            false,
            R"({"title":"t","description":"d","state_event":"reopen","labels":"a,b","milestone_id":3,"due_date":"2026-01-01","weight":2,"assignee_ids":[7,-2]})"},
           // The target stays out of remove_labels, so a status label is left after GitLab's removal.
           {R"({"state":"close","fields":{"status":"Doing"}})", true,
            R"({"state_event":"close","remove_labels":"To Do","add_labels":"Doing"})"},
           {R"({"fields":{"status":"Doing","labels":["x","To Do","","Doing"]}})", true, R"({"labels":"x,Doing"})"},
           {R"({"fields":{"status":"Doing"}})", false, R"({})"},
           // Labels alone keep the issue in its list: the board's they name are left out, its own
           // status label goes back (GitLab's "labels" is the whole new set).
           {R"({"fields":{"labels":["To Do","x"]}})", true, R"({"labels":"x,Doing"})"},
           {R"({"fields":{"labels":["Doing","x","x"]}})", true, R"({"labels":"x,Doing"})"},
           {R"({"fields":{"labels":[]}})", true, R"({"labels":"Doing"})"},
           // GitLab cuts the labels at commas and trims each: a board label is found in that form too.
           {R"({"fields":{"labels":["x, To Do"," Doing\t",",,"]}})", true, R"({"labels":"x,Doing"})"},
           {R"({"fields":{"status":"Doing","labels":["y,To Do"]}})", true, R"({"labels":"y,Doing"})"},
           {R"({"fields":{"labels":"nope"}})", true, R"({"labels":"Doing"})"},
           {R"({"fields":{"labels":["To Do","x"]}})", false, R"({"labels":"To Do,x"})"},
       }) {
    EXPECT_EQ(codec::dump(gitlab_update_body(input(c.input), c.boards, labels, current)), c.body) << c.input;
  }
  // A project without a board: no label is a status, and the issue is not read.
  read = 0;
  board.clear();
  EXPECT_EQ(codec::dump(gitlab_update_body(input(R"({"fields":{"labels":["To Do"]}})"), true, labels, current)),
            R"({"labels":"To Do"})");
  EXPECT_EQ(read, 0);
  board = {"To Do", "Doing"};
  fail = true;
  EXPECT_EQ(codec::dump(gitlab_update_body(input(R"({"fields":{"status":"Doing"}})"), true, labels, current)),
            R"({"add_labels":"Doing"})");
  // Labels alone with a board that cannot be read: refused rather than sent over the status.
  const auto [code, message] =
      thrown([&] { gitlab_update_body(input(R"({"fields":{"labels":["x"]}})"), true, labels, current); });
  EXPECT_EQ(code, "forge");
  EXPECT_NE(message.find("the labels were not changed"), std::string::npos) << message;
  EXPECT_NE(message.find("boards down"), std::string::npos) << message;
}

TEST(GitLabUpdateBodyTest, OnlyTheLookupsALabelChangeNeedsAreMade) {
  int boards = 0, issue = 0;
  auto board = [&] {
    ++boards;
    return std::vector<std::string>{"Doing"};
  };
  auto current = [&] {
    ++issue;
    return std::vector<std::string>{"Doing"};
  };
  gitlab_update_body(input(R"({"title":"t"})"), true, board, current);
  EXPECT_EQ(boards + issue, 0);
  gitlab_update_body(input(R"({"fields":{"status":"Doing","labels":["x"]}})"), true, board, current);
  gitlab_update_body(input(R"({"fields":{"labels":["x"]}})"), false, board, current);
  EXPECT_EQ(issue, 0);
}

TEST(GitLabCreateLabelsTest, ANewIssueGetsNoBoardLabel) {
  bool fail = false;
  auto board = [&] {
    if (fail) throw Error::forge("boards down");
    return std::vector<std::string>{"To Do", "Doing"};
  };
  EXPECT_EQ(gitlab_create_labels({"Doing", "bug", "To Do"}, true, board), std::vector<std::string>{"bug"});
  // A board label within a text that GitLab cuts at its commas and trims.
  EXPECT_EQ(gitlab_create_labels({"y,Doing", " To Do ", "bug , z"}, true, board), (std::vector<std::string>{"y", "bug", "z"}));
  EXPECT_EQ(gitlab_create_labels({"Doing", "bug"}, false, board), (std::vector<std::string>{"Doing", "bug"}));
  fail = true;
  EXPECT_TRUE(gitlab_create_labels({}, true, board).empty());
  EXPECT_EQ(thrown([&] { gitlab_create_labels({"bug"}, true, board); }).first, "forge");
}

class UpdateOpsTest : public TrackerTest {};

TEST_F(UpdateOpsTest, GitHubPatchesThenReadsTheIssueBack) {
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    if (ex.target.find("/comments") != std::string::npos) return json_reply("[]");
    return json_reply(R"({"number": 5, "html_url": "u", "title": "After", "state": "closed", "labels": [],
                          "created_at": "c", "updated_at": "u2"})");
  });
  TrackerEndpoints endpoints;
  endpoints.github_api = server.url();
  ScopedTrackerEndpoints scoped(endpoints);
  GitHubIssues client(GitHubIssuesConfig{"github.com", "o", "r", "ghp-upd"});
  auto detail = client.update_issue(
      "5", input(R"({"state":"closed","title":"After","fields":{"milestone":4,"labels":["bug"],"assignees":["ada"],"weight":3}})"));
  EXPECT_EQ(detail.title, "After");
  auto asked = server.exchanges();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0].method, "PATCH");
  EXPECT_EQ(asked[0].target, "/repos/o/r/issues/5");
  EXPECT_EQ(asked[0].body, R"({"title":"After","state":"closed","labels":["bug"],"assignees":["ada"],"milestone":4})");
  EXPECT_EQ(asked[1].method, "GET");
  // An empty input still sends an empty object.
  client.update_issue("5", input("{}"));
  bool empty = false;
  for (const auto& ex : server.exchanges()) empty = empty || (ex.method == "PATCH" && ex.body == "{}");
  EXPECT_TRUE(empty);
  EXPECT_EQ(failure([&] { client.update_issue("..", input("{}")); }).code, "invalid_operation");
}

}  // namespace
}  // namespace vornelith::issues
