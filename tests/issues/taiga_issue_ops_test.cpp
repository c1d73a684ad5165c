// Taiga's user-story listing, comments and assignment against a fake Taiga on 127.0.0.1.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "issues/listing.hpp"
#include "issues/taiga.hpp"
#include "tracker_fixture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

constexpr const char* kToken = "taiga-TOKEN-8";
const std::string kStory =
    R"({"id": 901, "ref": 12, "subject": "Story", "is_closed": false, "created_date": "c", "modified_date": "m", "version": 4})";

class TaigaIssueOpsTest : public TrackerTest {};

TEST_F(TaigaIssueOpsTest, ListingCommentAndAssignment) {
  bool next = true;
  std::string history = R"([{"id":"h1","user":{"username":"ada"},"comment":"older","created_at":"t1"},)"
                        R"({"id":"h2","user":null,"comment":"","created_at":"t2"}])";
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    std::string path = ex.target.substr(0, ex.target.find('?'));
    if (path == "/api/v1/users/me") return json_reply(R"({"id": 55})");
    if (path == "/api/v1/userstory-statuses") return json_reply(R"([{"id": 3, "name": "New"}, {"id": 4, "name": "Done"}])");
    if (path == "/api/v1/userstories/by_ref") return json_reply(kStory);
    if (path == "/api/v1/history/userstory/901") return json_reply(history);
    if (ex.method == "PATCH") return json_reply("{}");
    HttpReply reply = json_reply("[" + kStory + "]");
    if (next) reply.headers.emplace_back("x-pagination-next", "http://x/next");
    return reply;
  });
  TaigaIssues client("127.0.0.1:" + std::to_string(server.port()), kToken, "7");
  struct Case {
    std::string state;
    bool mine;
    IssueSort sort;
    std::optional<std::string> cursor;
    std::string target;
  };
  for (const auto& c : std::vector<Case>{
           {"open", false, IssueSort::UpdatedDesc, std::nullopt,
            "/api/v1/userstories?project=7&order_by=-modified_date&page_size=100&page=1&status__is_archived=false&status__is_closed=false"},
           {"closed", true, IssueSort::CreatedAsc, "+3",
            "/api/v1/userstories?project=7&order_by=created_date&page_size=100&page=3&status__is_closed=true&assigned_to=55"},
           {"-4", false, IssueSort::UpdatedAsc, std::nullopt,
            "/api/v1/userstories?project=7&order_by=modified_date&page_size=100&page=1&status=-4"},
           {"all", false, IssueSort::CreatedDesc, std::nullopt,
            "/api/v1/userstories?project=7&order_by=-created_date&page_size=100&page=1"},
       }) {
    auto page = client.list_issues(c.state, c.mine, c.sort, c.cursor);
    bool found = false;
    for (const auto& ex : server.exchanges()) found = found || ex.target == c.target;
    EXPECT_TRUE(found) << c.target;
    EXPECT_EQ(page.next_cursor, std::to_string(page_from_cursor(c.cursor) + 1));
    EXPECT_EQ(codec::encode(page.supported_states).back(), Json::parse(R"({"id":"4","label":"Done"})"));
  }
  next = false;
  EXPECT_FALSE(client.list_issues("open", false, IssueSort::UpdatedDesc, std::nullopt).next_cursor);

  // The comment goes with the story's version; the newest entry with a comment is the answer.
  auto comment = client.add_comment("12", "hi");
  EXPECT_EQ(codec::encode(comment), Json::parse(R"({"id":"h1","author":"ada","body":"older","created_at":"t1"})"));
  bool patched = false;
  for (const auto& ex : server.exchanges())
    if (ex.method == "PATCH") patched = patched || ex.body == R"({"comment":"hi","version":4})";
  EXPECT_TRUE(patched);
  history = R"([{"id":"h1","user":null,"comment":"","created_at":"t1"}])";
  EXPECT_EQ(failure([&] { client.add_comment("12", "x"); }).text, "Comment was added but not found in history");

  client.assign_to_me("12");
  auto last = server.exchanges().back();
  EXPECT_EQ(last.method, "PATCH");
  EXPECT_EQ(last.target, "/api/v1/userstories/901");
  EXPECT_EQ(last.body, R"({"assigned_to":55,"version":4})");
  EXPECT_EQ(codec::encode(client.list_all_statuses()), Json::parse(R"([{"id":"3","label":"New"},{"id":"4","label":"Done"}])"));
  expect_no_secret_logged(kToken);
}

}  // namespace
}  // namespace vornelith::issues
