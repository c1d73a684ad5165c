// GitLab's issue listing, comments and assignment against a fake GitLab on 127.0.0.1.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "issues/gitlab.hpp"
#include "issues/listing.hpp"
#include "tracker_fixture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

constexpr const char* kToken = "glpat-LIST-2";
const std::string kProject = "/api/v4/projects/group%2Fproj";

std::string issues_json(int n) {
  Json page = Json::array();
  for (int i = 1; i <= n; ++i)
    page.push_back(Json{{"iid", i}, {"web_url", "u"}, {"title", "t"}, {"state", "opened"}, {"labels", Json::array()},
                        {"created_at", "c"}, {"updated_at", "u"}});
  return page.dump();
}

class GitLabIssueOpsTest : public TrackerTest {};

TEST_F(GitLabIssueOpsTest, ListingMapsStateLabelsAndBoardStatuses) {
  bool boards_fail = false;
  int size = 100;
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    if (ex.target == kProject + "/boards")
      return boards_fail ? json_reply("down", 500) : json_reply(R"([{"id": 11}])");
    if (ex.target == kProject + "/boards/11/lists") return json_reply(R"([{"label": {"name": "Doing"}}])");
    if (ex.target == "/api/v4/user") return json_reply(R"({"id": 77, "username": "me"})");
    if (ex.method == "POST")
      return json_reply(R"({"id": 5, "body": "hi", "author": {"id": 1, "username": "me"}, "created_at": "t", "system": false})", 201);
    if (ex.method == "PUT") return json_reply("{}");
    return json_reply(issues_json(size));
  });
  GitLabIssues client(GitLabIssuesConfig{"127.0.0.1:" + std::to_string(server.port()), "group", "proj", kToken, true, false});
  struct Case {
    std::string state;
    bool mine;
    IssueSort sort;
    std::optional<std::string> cursor;
    std::string query;
  };
  for (const auto& c : std::vector<Case>{
           {"open", false, IssueSort::UpdatedDesc, std::nullopt, "state=opened&per_page=100&order_by=updated_at&sort=desc&page=1"},
           {"closed", true, IssueSort::CreatedAsc, "+2",
            "state=closed&per_page=100&order_by=created_at&sort=asc&page=2&scope=assigned_to_me"},
           {"label:In Review", false, IssueSort::UpdatedAsc, "x",
            "state=opened&per_page=100&order_by=updated_at&sort=asc&page=1&labels=In%20Review"},
           {"Open", false, IssueSort::CreatedDesc, std::nullopt, "state=all&per_page=100&order_by=created_at&sort=desc&page=1"},
       }) {
    auto page = client.list_issues(c.state, c.mine, c.sort, c.cursor);
    bool found = false;
    for (const auto& ex : server.exchanges()) found = found || ex.target == kProject + "/issues?" + c.query;
    EXPECT_TRUE(found) << c.query;
    EXPECT_EQ(page.issues.size(), 100u);
    EXPECT_EQ(page.next_cursor, std::to_string(page_from_cursor(c.cursor) + 1));
    EXPECT_EQ(codec::encode(page.supported_states).back(), Json::parse(R"({"id":"label:Doing","label":"Doing"})"));
  }
  boards_fail = true;
  size = 3;
  auto page = client.list_issues("open", false, IssueSort::UpdatedDesc, std::nullopt);
  EXPECT_EQ(page.supported_states.size(), 2u);
  EXPECT_FALSE(page.next_cursor);

  auto comment = client.add_comment("9", "hi");
  EXPECT_EQ(codec::encode(comment), Json::parse(R"({"id":"5","author":"me","body":"hi","created_at":"t"})"));
  EXPECT_EQ(server.exchanges().back().target, kProject + "/issues/9/notes");
  EXPECT_EQ(server.exchanges().back().header("PRIVATE-TOKEN"), kToken);
  client.assign_to_me("9");
  EXPECT_EQ(server.exchanges().back().method, "PUT");
  EXPECT_EQ(server.exchanges().back().target, kProject + "/issues/9");
  EXPECT_EQ(server.exchanges().back().body, R"({"assignee_ids":[77]})");
  EXPECT_EQ(server.exchanges().back().header("Content-Type"), "application/json");
  expect_no_secret_logged(kToken);
}

}  // namespace
}  // namespace vornelith::issues
