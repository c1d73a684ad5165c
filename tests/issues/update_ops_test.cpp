// GitHub and GitLab issue updates: bodies in their key order, the state word, GitLab's status as a
// board label, and the issue read back after the change.

#include <gtest/gtest.h>

#include <string>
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

TEST(GitLabUpdateBodyTest, MembersInOrderAndTheStatusAsABoardLabel) {
  std::vector<std::string> board{"To Do", "Doing"};
  bool fail = false;
  auto labels = [&] {
    if (fail) throw Error::forge("boards down");
    return board;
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
           {R"({"fields":{"labels":"nope"}})", true, R"({"labels":""})"},
       }) {
    EXPECT_EQ(codec::dump(gitlab_update_body(input(c.input), c.boards, labels)), c.body) << c.input;
  }
  fail = true;
  EXPECT_EQ(codec::dump(gitlab_update_body(input(R"({"fields":{"status":"Doing"}})"), true, labels)),
            R"({"add_labels":"Doing"})");
}

TEST(GitLabUpdateBodyTest, OnlyTheBoardLookupOfAStatusIsMade) {
  int asked = 0;
  gitlab_update_body(input(R"({"title":"t"})"), true, [&] {
    ++asked;
    return std::vector<std::string>{};
  });
  EXPECT_EQ(asked, 0);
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
