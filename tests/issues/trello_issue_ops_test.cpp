// Trello's card listing, comments and assignment against a fake Trello on 127.0.0.1.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "issues/trello.hpp"
#include "tracker_fixture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

constexpr const char* kToken = "trello-TOKEN-4";

// The id doubles as shortLink, so the expected ids hold whichever of the two is used. Name and url
// are the same on each card, which leaves list, member and date to tell them apart.
std::string card(const std::string& id, const std::string& list, const std::string& member, const std::string& when) {
  return Json{{"id", id}, {"name", "n"}, {"url", "u"}, {"shortLink", id}, {"labels", Json::array()},
              {"idMembers", Json::array({member})}, {"idList", list}, {"closed", false}, {"dateLastActivity", when}}
      .dump();
}

class TrelloIssueOpsTest : public TrackerTest {};

TEST_F(TrelloIssueOpsTest, ListingFiltersSortsLocallyAndOffersTheOpenLists) {
  // The handler captures both switches by reference, so the test changes the answers between calls
  // without a new server.
  bool lists_fail = false;
  int status = 200;
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    // The query carries credentials and parameters, so routing looks at the path before the
    // question mark.
    std::string path = ex.target.substr(0, ex.target.find('?'));
    if (path == "/1/members/me") return json_reply(R"({"id": "m-me"})");
    if (path == "/1/boards/B1/lists")
      return lists_fail ? json_reply("down", 500)
                        : json_reply(R"([{"id":"L1","name":"Doing","closed":false},{"id":"L0","name":"Old","closed":true}])");
    if (path == "/1/boards/B1/cards")
      return json_reply("[" + card("c1", "L1", "m-me", "2026-01-01") + "," + card("c2", "L2", "m-x", "2026-03-01") + "," +
                        card("c3", "L1", "m-me", "2026-02-01") + "]");
    if (path == "/1/cards/c1/actions/comments")
      return json_reply(R"({"id":"a1","type":"commentCard","data":{"text":"hi"},"memberCreator":{"fullName":"Ada","username":""},"date":"d"})", status);
    return json_reply("", status);
  });
  TrackerEndpoints endpoints;
  endpoints.trello_api = server.url("/1");
  ScopedTrackerEndpoints scoped(endpoints);
  TrelloIssues client("KEY", kToken, "B1");

  auto ids = [](const IssueListPage& page) {
    std::vector<std::string> out;
    for (const auto& i : page.issues) out.push_back(i.id);
    return out;
  };
  auto page = client.list_issues("open", false, IssueSort::UpdatedDesc, std::string("ignored"));
  // Newest activity first: c2 from March, c3 from February, c1 from January.
  EXPECT_EQ(ids(page), (std::vector<std::string>{"c2", "c3", "c1"}));
  EXPECT_FALSE(page.next_cursor);
  // The two fixed states come first, followed by the board's open lists. L0 is closed and is not
  // offered.
  EXPECT_EQ(codec::encode(page.supported_states),
            Json::parse(R"([{"id":"open","label":"All Open"},{"id":"closed","label":"All Closed"},{"id":"L1","label":"Doing"}])"));
  // The fake returns the same three cards for any filter, so the narrowing happens in the client:
  // c2 is in L2 and belongs to another member. The cards carry no creation date, and the last
  // activity puts c1 before c3.
  EXPECT_EQ(ids(client.list_issues("L1", true, IssueSort::CreatedAsc, std::nullopt)), (std::vector<std::string>{"c1", "c3"}));
  // Neither "open" nor a list id has asked for archived cards so far. The empty state below does,
  // and the flag then turns true.
  bool all = false;
  for (const auto& ex : server.exchanges()) all = all || ex.target.find("/cards?filter=all&") != std::string::npos;
  EXPECT_FALSE(all);
  client.list_issues("", false, IssueSort::UpdatedDesc, std::nullopt);
  for (const auto& ex : server.exchanges()) all = all || ex.target.find("/cards?filter=all&") != std::string::npos;
  EXPECT_TRUE(all);
  lists_fail = true;
  // A listing survives the failed list request and offers just the two fixed states, whereas
  // list_all_statuses passes the failure on.
  EXPECT_EQ(client.list_issues("closed", false, IssueSort::UpdatedDesc, std::nullopt).supported_states.size(), 2u);
  EXPECT_EQ(failure([&] { client.list_all_statuses(); }).text.rfind("Trello API error (500 Internal Server Error)", 0), 0u);

  EXPECT_EQ(codec::encode(client.add_comment("c1", "hi")), Json::parse(R"({"id":"a1","author":"Ada","body":"hi","created_at":"d"})"));
  EXPECT_EQ(server.exchanges().back().body, R"({"text":"hi"})");
  client.assign_to_me("c1");
  // The value m-me comes from the /members/me answer, since the caller names no member.
  auto assign = server.exchanges().back();
  EXPECT_EQ(assign.method, "POST");
  EXPECT_EQ(assign.target.rfind("/1/cards/c1/idMembers?value=m-me&key=KEY&token=", 0), 0u) << assign.target;
  // The member lookup does not use this switch and still answers 200, so the failure belongs to
  // the assignment. Its body is empty, hence nothing after the colon.
  status = 400;
  auto f = failure([&] { client.assign_to_me("c1"); });
  EXPECT_EQ(f.text, "Trello assign failed (400 Bad Request): ");
  // Checked last, so the log lines of the failed calls are included.
  expect_no_secret_logged(kToken);
}

}  // namespace
}  // namespace vornelith::issues
