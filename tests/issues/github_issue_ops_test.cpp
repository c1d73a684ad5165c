// GitHub's issue listing, comments and assignment against a fake GitHub on 127.0.0.1.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "issues/github.hpp"
#include "issues/listing.hpp"
#include "tracker_fixture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

// Drives the GitHub client's listing, comment and assignment calls against a loopback server and
// compares the targets, headers and bodies it records. The fixture's client_for points the GitHub
// API address at that server before it builds the client. page_json makes pages of a chosen size,
// because the next cursor depends on whether a page is full. The token is also echoed in a fake
// error reply, to show that it is masked in the failure text.
constexpr const char* kToken = "ghp_LISTtoken9";

// `n` issue records, every third one a pull request.
std::string page_json(int n) {
  Json page = Json::array();
  for (int i = 0; i < n; ++i) {
    Json issue = {{"number", i + 1},          {"html_url", "u"},        {"title", "t"},
                  {"state", "open"},          {"labels", Json::array()}, {"created_at", "c"},
                  {"updated_at", "u"},        {"body", "**b**"},        {"comments", 2}};
    // The key's presence is what marks a pull request, so an empty object is enough. Indexes 2, 5,
    // ... 98 get it: 33 records, for n = 100 and for n = 99 alike.
    if (i % 3 == 2) issue["pull_request"] = Json::object();
    page.push_back(issue);
  }
  return page.dump();
}

class GitHubIssueOpsTest : public TrackerTest {
 protected:
  GitHubIssues client_for(const LoopbackHttpServer& server) {
    TrackerEndpoints endpoints;
    endpoints.github_api = server.url();
    endpoints_.emplace(endpoints);
    return GitHubIssues(GitHubIssuesConfig{"github.com", "o", "r", kToken});
  }
  // Held by the fixture and not by a local in client_for, so the override is still there after
  // that function returns.
  std::optional<ScopedTrackerEndpoints> endpoints_;
};

TEST(ListingRulesTest, PageCursors) {
  // The largest uint32_t, 4294967295, still passes and one more falls back to page 1, as do a
  // leading space, a minus sign and a doubled sign.
  for (const auto& [cursor, page] : std::vector<std::pair<std::optional<std::string>, uint32_t>>{
           {std::nullopt, 1}, {"3", 3}, {"+3", 3}, {"abc", 1}, {"", 1}, {"-2", 1}, {"+-4", 1},
           {"4294967295", 4294967295u}, {"4294967296", 1}, {" 2", 1}}) {
    EXPECT_EQ(page_from_cursor(cursor), page) << cursor.value_or("(none)");
  }
}

TEST_F(GitHubIssueOpsTest, ListingMapsStateSortAndCursorAndDropsPullRequests) {
  // The handler reads this by reference at each request, so the later 99 shortens the page.
  int size = 100;
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    if (ex.target == "/user") return json_reply(R"({"login": "me-1"})");
    return json_reply(page_json(size));
  });
  auto client = client_for(server);
  struct Case {
    std::string state;
    bool mine;
    IssueSort sort;
    std::optional<std::string> cursor;
    std::string target;
  };
  // The state is matched exactly: "Open" and the empty text both go out as state=all. With mine
  // set, the login is looked up first and added as assignee.
  for (const auto& c : std::vector<Case>{
           {"open", false, IssueSort::UpdatedDesc, std::nullopt,
            "/repos/o/r/issues?state=open&per_page=100&sort=updated&direction=desc&page=1"},
           {"closed", false, IssueSort::CreatedAsc, "abc",
            "/repos/o/r/issues?state=closed&per_page=100&sort=created&direction=asc&page=1"},
           {"Open", true, IssueSort::UpdatedAsc, "+3",
            "/repos/o/r/issues?state=all&per_page=100&sort=updated&direction=asc&page=3&assignee=me-1"},
           {"", false, IssueSort::CreatedDesc, "2",
            "/repos/o/r/issues?state=all&per_page=100&sort=created&direction=desc&page=2"},
       }) {
    auto page = client.list_issues(c.state, c.mine, c.sort, c.cursor);
    auto asked = server.exchanges();
    EXPECT_EQ(asked.back().target, c.target);
    EXPECT_EQ(asked.back().header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(page.issues.size(), 67u);  // 100 less the 33 pull requests
    // A full page is judged by the 100 records received, not the 67 kept. The cursor "+3" gives
    // "4", and "abc", read as page 1, gives "2".
    EXPECT_EQ(page.next_cursor, std::to_string(page_from_cursor(c.cursor) + 1));
    EXPECT_EQ(page.supported_sorts.size(), 4u);
    EXPECT_EQ(codec::encode(page.supported_states), Json::parse(R"([{"id":"open","label":"Open"},{"id":"closed","label":"Closed"}])"));
  }
  // The first two cases send one request each, so index 2 is the login lookup that opens the
  // third.
  EXPECT_EQ(server.exchanges()[2].target, "/user");
  // Fewer than 100 records: the last page.
  size = 99;
  auto last = client.list_issues("open", false, IssueSort::UpdatedDesc, std::nullopt);
  EXPECT_FALSE(last.next_cursor);
  EXPECT_EQ(last.issues.front().body_preview, "b");
}

TEST_F(GitHubIssueOpsTest, CommentAndAssignmentRequestsAndTheirFailures) {
  // The /user reply does not use this value, so with 422 the assignment gets past the login lookup
  // and fails in its own request.
  int status = 201;
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    if (ex.target == "/user") return json_reply(R"({"login": "me-1"})");
    if (ex.target.find("/comments") != std::string::npos)
      return json_reply(R"({"id": 9001, "user": null, "body": "hi", "created_at": "2026-01-01T00:00:00Z"})", status);
    return json_reply("token " + std::string(kToken) + " refused", status);
  });
  auto client = client_for(server);
  IssueComment comment = client.add_comment("42", "hi");
  // A null user gives an empty author, and the numeric id turns into text.
  EXPECT_EQ(codec::encode(comment), Json::parse(R"({"id":"9001","author":"","body":"hi","created_at":"2026-01-01T00:00:00Z"})"));
  auto posted = server.exchanges().back();
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.target, "/repos/o/r/issues/42/comments");
  EXPECT_EQ(posted.body, R"({"body":"hi"})");
  EXPECT_EQ(posted.header("Content-Type"), "application/json");

  client.assign_to_me("42");
  auto assigned = server.exchanges().back();
  EXPECT_EQ(assigned.target, "/repos/o/r/issues/42/assignees");
  EXPECT_EQ(assigned.body, R"({"assignees":["me-1"]})");

  status = 422;
  EXPECT_EQ(failure([&] { client.assign_to_me("42"); }).text,
            "GitHub assign failed (422 Unprocessable Entity): token *** refused");
  EXPECT_EQ(failure([&] { client.add_comment("42", "x"); }).text.rfind("GitHub Issues API error (422 Unprocessable Entity): ", 0), 0u);

  // Dot segments are refused before anything is sent.
  size_t before = server.exchanges().size();
  // In a URL path these segments are folded away and would address another resource. The unchanged
  // count shows that assign_to_me does not even look up the login.
  for (const char* id : {".", ".."}) {
    EXPECT_EQ(failure([&] { client.add_comment(id, "x"); }).code, "invalid_operation");
    EXPECT_EQ(failure([&] { client.assign_to_me(id); }).code, "invalid_operation");
  }
  EXPECT_EQ(server.exchanges().size(), before);

  // GitHub unreachable.
  TrackerEndpoints dead;
  dead.github_api = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  ScopedTrackerEndpoints scoped(dead);
  GitHubIssues offline(GitHubIssuesConfig{"github.com", "o", "r", kToken});
  EXPECT_EQ(failure([&] { offline.add_comment("1", "x"); }).text.rfind("GitHub add comment request failed: ", 0), 0u);
  // The login lookup comes before the listing, so its failure text is the one reported when mine
  // is set.
  EXPECT_EQ(failure([&] { offline.list_issues("open", true, IssueSort::UpdatedDesc, std::nullopt); }).text.rfind("GitHub user request failed: ", 0), 0u);
  EXPECT_EQ(failure([&] { offline.list_issues("open", false, IssueSort::UpdatedDesc, std::nullopt); }).text.rfind("GitHub Issues request failed: ", 0), 0u);
  expect_no_secret_logged(kToken);
}

}  // namespace
}  // namespace vornelith::issues
