// Linear's issue listing, comments and assignment against a fake GraphQL endpoint on 127.0.0.1.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "issues/linear.hpp"
#include "issues/listing.hpp"
#include "tracker_fixture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

// Pins down the GraphQL text built for issue listings, then drives one client through listing,
// commenting, assignment and refused attachment calls. The fake server picks each reply by looking
// for marker words in the query, and the test afterwards reads the recorded exchanges for headers
// and variables. The client is given a key and a team but no URL, so client_for has to put the
// fake's address in place first. Later steps rely on earlier ones, because the exchange list keeps
// growing and its last entry is taken to be the latest request.
constexpr const char* kKey = "lin_api_KEY3";

class LinearIssueOpsTest : public TrackerTest {
 protected:
  // The server must already be running, since its URL goes into the endpoints before the client is
  // built.
  LinearIssues client_for(const LoopbackHttpServer& server) {
    TrackerEndpoints endpoints;
    endpoints.linear_graphql = server.url("/graphql");
    endpoints_.emplace(endpoints);
    return LinearIssues(kKey, "ENG");
  }
  // Optional because the URL is known only once a test has started its server; as a fixture member
  // it stays in force until the test body has ended.
  std::optional<ScopedTrackerEndpoints> endpoints_;
};

TEST(LinearQueryTest, FiltersOrderAndCursor) {
  std::string open = linear_list_query("open", true, IssueSort::CreatedAsc, true);
  EXPECT_NE(open.find("query($teamKey: String!, $after: String) {"), std::string::npos);
  EXPECT_NE(open.find("state: { type: { nin: [\"completed\", \"canceled\"] } }"), std::string::npos);
  EXPECT_NE(open.find("assignee: { isMe: { eq: true } }"), std::string::npos);
  // Matches line breaks and indentation too, so a change in the query's layout fails here.
  EXPECT_NE(open.find("orderBy: createdAt\n    after: $after\n    first: 100"), std::string::npos);
  // The raw literal holds four characters: a, backslash, quote, b. The backslash must come out
  // doubled and the quote escaped, or the name would end the GraphQL string early.
  std::string named = linear_list_query(R"(a\"b)", false, IssueSort::UpdatedDesc, false);
  EXPECT_NE(named.find(R"(state: { name: { eq: "a\\\"b" } })"), std::string::npos) << named;
  // Without a cursor the variable must be neither declared nor used; one search covers both
  // places.
  EXPECT_EQ(named.find("$after"), std::string::npos);
  EXPECT_EQ(named.find("isMe"), std::string::npos);
  EXPECT_EQ(linear_list_query("", false, IssueSort::UpdatedAsc, false).find("state:"), std::string::npos);
  EXPECT_NE(linear_list_query("closed", false, IssueSort::UpdatedAsc, false).find("state: { type: { in: ["),
            std::string::npos);
}

TEST_F(LinearIssueOpsTest, ListingCommentAndAssignment) {
  // Captured by reference, so flipping it later changes the reply of the server that is already
  // running.
  bool comment_ok = true;
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    Json request = Json::parse(ex.body);
    std::string query = request["query"];
    // The first matching marker decides the reply; the assignment mutation matches none of them
    // and reaches the final return.
    if (query.find("states") != std::string::npos)
      return json_reply(R"({"data":{"team":{"states":{"nodes":[{"name":"Todo"},{"name":"Open"},{"name":"Done"}]}}}})");
    if (query.find("issues(") != std::string::npos)
      return json_reply(R"({"data":{"issues":{"nodes":[{"identifier":"ENG-1","url":"u","title":"t","state":{"name":"Todo","type":"unstarted"},)"
                        R"("labels":{"nodes":[]},"createdAt":"c","updatedAt":"u"}],"pageInfo":{"hasNextPage":true,"endCursor":"cur2"}}}})");
    if (query.find("commentCreate") != std::string::npos)
      return json_reply(std::string(R"({"data":{"commentCreate":{"success":)") + (comment_ok ? "true" : "false") +
                        R"(,"comment":{"id":"c1","body":"hi","user":null,"createdAt":"t"}}}})");
    if (query.find("viewer") != std::string::npos) return json_reply(R"({"data":{"viewer":{"id":"me-9"}}})");
    return json_reply(R"({"data":{"issueUpdate":{"success":false}}})");
  });
  auto client = client_for(server);
  auto page = client.list_issues("open", false, IssueSort::UpdatedDesc, std::string("cur1"));
  EXPECT_EQ(page.issues.size(), 1u);
  // The reply says hasNextPage is true, so its endCursor is handed on as the next cursor.
  EXPECT_EQ(page.next_cursor, "cur2");
  EXPECT_EQ(codec::encode(page.supported_sorts), Json::parse(R"(["updated_desc","created_desc"])"));
  EXPECT_EQ(codec::encode(page.supported_states),
            Json::parse(R"([{"id":"open","label":"Open"},{"id":"closed","label":"Closed"},{"id":"Todo","label":"Todo"},)"
                        R"({"id":"Done","label":"Done"}])"));
  // Listing also fetches the workflow states, so the cursor is checked just on the request that
  // holds the issues query.
  for (const auto& ex : server.exchanges()) {
    EXPECT_EQ(ex.header("Authorization"), kKey);
    Json request = Json::parse(ex.body);
    if (request["query"].get<std::string>().find("issues(") != std::string::npos) {
      EXPECT_EQ(request["variables"], Json::parse(R"({"teamKey":"ENG","after":"cur1"})"));
    }
  }

  // The reply has a null user, which must give an empty author instead of a decoding failure.
  EXPECT_EQ(codec::encode(client.add_comment("ENG-1", "hi")),
            Json::parse(R"({"id":"c1","author":"","body":"hi","created_at":"t"})"));
  EXPECT_EQ(Json::parse(server.exchanges().back().body)["variables"], Json::parse(R"({"issueId":"ENG-1","body":"hi"})"));
  comment_ok = false;
  EXPECT_EQ(failure([&] { client.add_comment("ENG-1", "hi"); }).text, "Linear comment creation failed");
  EXPECT_EQ(failure([&] { client.assign_to_me("ENG-1"); }).text, "Linear issue assignment failed");
  // The id me-9 occurs only in the viewer reply, so finding it here proves the lookup ran before
  // the mutation.
  EXPECT_EQ(Json::parse(server.exchanges().back().body)["variables"],
            Json::parse(R"({"issueId":"ENG-1","assigneeId":"me-9"})"));
  // Linear keeps no attachments: refused before anything is sent.
  size_t before = server.exchanges().size();
  EXPECT_EQ(failure([&] { client.upload_attachment("ENG-1", "a", "text/plain", "x"); }).text,
            "Upload attachment not supported by this tracker");
  EXPECT_EQ(failure([&] { client.delete_attachment("ENG-1", "a"); }).text, "Delete attachment not supported by this tracker");
  EXPECT_EQ(server.exchanges().size(), before);
  // Placed last so that the successful and the failing calls above are all covered.
  expect_no_secret_logged(kKey);
}

}  // namespace
}  // namespace vornelith::issues
