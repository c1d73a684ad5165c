// Jira's issue listing, comments and assignment against a fake Jira on 127.0.0.1.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "issues/jira.hpp"
#include "issues/listing.hpp"
#include "tracker_fixture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

constexpr const char* kToken = "jira-API-token-5";

std::string url_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(JiraJqlTest, StateAssigneeAndOrderWithEveryTextQuoted) {
  struct Case {
    std::string key, state;
    bool mine;
    IssueSort sort;
    std::string jql;
  };
  for (const auto& c : std::vector<Case>{
           {"PROJ", "open", false, IssueSort::UpdatedDesc, R"(project="PROJ" AND statusCategory != Done ORDER BY updated DESC)"},
           {"PROJ", "closed", true, IssueSort::CreatedAsc,
            R"(project="PROJ" AND statusCategory = Done AND assignee = currentUser() ORDER BY created ASC)"},
           {"PROJ", "", false, IssueSort::UpdatedAsc, R"(project="PROJ" ORDER BY updated ASC)"},
           {"PROJ", "Open", false, IssueSort::CreatedDesc, R"(project="PROJ" AND status = "Open" ORDER BY created DESC)"},
           {"PROJ", R"(a\"b)", false, IssueSort::UpdatedDesc, R"(project="PROJ" AND status = "a\\\"b" ORDER BY updated DESC)"},
           {R"(X" OR project != "Y)", "open", false, IssueSort::UpdatedDesc,
            R"(project="X\" OR project != \"Y" AND statusCategory != Done ORDER BY updated DESC)"},
       }) {
    EXPECT_EQ(jira_list_jql(c.key, c.state, c.mine, c.sort), c.jql) << c.state;
  }
}

class JiraIssueOpsTest : public TrackerTest {};

TEST_F(JiraIssueOpsTest, ListingSendsTheSearchBesideTheStatusesAndPagesByToken) {
  bool statuses_fail = false;
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    if (ex.target.rfind("/rest/api/3/project/PROJ/statuses", 0) == 0) {
      if (statuses_fail) return json_reply("no", 500);
      return json_reply(R"([{"statuses":[{"name":"To Do"},{"name":"open"}]},{"statuses":[{"name":"Review"},{"name":"To Do"},{"name":"Closed"}]}])");
    }
    return json_reply(R"({"issues":[{"key":"PROJ-1","fields":{"summary":"S","status":{"name":"To Do"},"labels":["x"],)"
                      R"("created":"c","updated":"u"}}],"nextPageToken":"tok 2"})");
  });
  auto client = JiraIssues::basic(host_of(server), "me@x.org", kToken, "PROJ");
  auto page = client.list_issues("open", true, IssueSort::UpdatedDesc, std::string("abc+/"));
  const auto asked = server.exchanges();
  ASSERT_EQ(asked.size(), 2u);
  const auto& search = asked[0].target.find("/search/jql") != std::string::npos ? asked[0] : asked[1];
  EXPECT_EQ(url_decode(search.target),
            R"(/rest/api/3/search/jql?jql=project="PROJ" AND statusCategory != Done AND assignee = currentUser() ORDER BY updated DESC)"
            "&maxResults=100&fields=summary,status,labels,assignee,creator,description,created,updated&nextPageToken=abc+/");
  EXPECT_NE(search.target.find("&nextPageToken=abc%2B%2F"), std::string::npos);
  ASSERT_EQ(page.issues.size(), 1u);
  EXPECT_EQ(page.issues[0].id, "PROJ-1");
  EXPECT_EQ(page.next_cursor, "tok 2");
  EXPECT_EQ(codec::encode(page.supported_states),
            Json::parse(R"([{"id":"open","label":"Open"},{"id":"closed","label":"Closed"},)"
                        R"({"id":"To Do","label":"To Do"},{"id":"Review","label":"Review"}])"));
  EXPECT_EQ(codec::encode(client.list_all_statuses()),
            Json::parse(R"([{"id":"To Do","label":"To Do"},{"id":"open","label":"open"},{"id":"Review","label":"Review"},)"
                        R"({"id":"Closed","label":"Closed"}])"));

  // A failed status lookup leaves the default filters only.
  statuses_fail = true;
  page = client.list_issues("", false, IssueSort::CreatedAsc, std::nullopt);
  EXPECT_EQ(page.supported_states.size(), 2u);
  EXPECT_EQ(page.issues.size(), 1u);
}

TEST_F(JiraIssueOpsTest, CommentAndAssignment) {
  int status = 201;
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    if (ex.target == "/rest/api/3/myself") return json_reply(R"({"accountId":"acc-7"})");
    if (ex.method == "PUT") return json_reply("", status == 201 ? 204 : status);
    return json_reply(R"({"id":"100","body":{"type":"doc","version":1,"content":[{"type":"paragraph","content":)"
                      R"([{"type":"text","text":"hi"}]}]},"created":"2026-01-01"})",
                      status);
  });
  auto client = JiraIssues::basic(host_of(server), "me@x.org", kToken, "PROJ");
  auto comment = client.add_comment("PROJ-1", "hi");
  EXPECT_EQ(codec::encode(comment), Json::parse(R"({"id":"100","author":"","body":"hi","created_at":"2026-01-01"})"));
  auto posted = server.exchanges().back();
  EXPECT_EQ(posted.target, "/rest/api/3/issue/PROJ-1/comment");
  EXPECT_EQ(Json::parse(posted.body)["body"]["type"], "doc");

  client.assign_to_me("PROJ-1");
  auto put = server.exchanges().back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/rest/api/3/issue/PROJ-1/assignee");
  EXPECT_EQ(put.body, R"({"accountId":"acc-7"})");

  status = 403;
  EXPECT_EQ(failure([&] { client.assign_to_me("PROJ-1"); }).text, "Jira assign failed (403 Forbidden): ");
  EXPECT_EQ(failure([&] { client.add_comment("PROJ-1", "x"); }).text.rfind("Jira API error (403 Forbidden): ", 0), 0u);
  size_t before = server.exchanges().size();
  EXPECT_EQ(failure([&] { client.add_comment("..", "x"); }).code, "invalid_operation");
  EXPECT_EQ(failure([&] { client.assign_to_me("."); }).code, "invalid_operation");
  EXPECT_EQ(server.exchanges().size(), before);
  expect_no_secret_logged(kToken);
}

}  // namespace
}  // namespace vornelith::issues
