// GitHub and GitLab issue creation: bodies in key order, GitHub's issue templates and the
// description kept when no template is chosen.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "issues/github.hpp"
#include "issues/gitlab.hpp"
#include "tracker_fixture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

// Checks the JSON that issue creation posts: an input is decoded from text, the client runs
// against a loopback server, and the last POST body is compared, mostly as raw text so that key
// order counts. The GitHub test also serves a template directory and one form file, and a flag
// turns the directory listing into a failure between cases. The GitLab test makes a single call
// whose input mixes text and number forms of its fields.
CreateIssueInput input(const std::string& json) { return codec::from_json_text<CreateIssueInput>(json); }

class CreateOpsTest : public TrackerTest {};

TEST_F(CreateOpsTest, GitHubTemplatesAndTheDescription) {
  bool listing_fails = false;
  std::string raw;  // the fake's own address, once it listens
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    if (ex.target == "/repos/o/r/contents/.github/ISSUE_TEMPLATE") {
      if (listing_fails) return json_reply("no", 500);
      // config.yml and notes.md are there to be passed over, which leaves feature.yaml as template
      // 0.
      return json_reply(R"([{"name":"config.yml","download_url":")" + raw + R"(/raw/config.yml"},
                            {"name":"notes.md","download_url":")" + raw + R"(/raw/notes.md"},
                            {"name":"feature.yaml","download_url":")" + raw + R"(/raw/feature.yaml"}])");
    }
    if (ex.target == "/raw/feature.yaml")
      return HttpReply{200, {}, "name: Feature\nlabels: [enhancement, enhancement]\nbody:\n  - type: textarea\n    id: what\n    attributes:\n      label: What\n"};
    return json_reply(R"({"number": 8, "html_url": "https://github.com/o/r/issues/8", "title": "T", "state": "open",
                          "labels": [], "created_at": "c", "updated_at": "u"})", 201);
  });
  // The handler reads this string by reference, so it must be set before the first listing
  // request; otherwise the download addresses would have no host.
  raw = server.url();
  TrackerEndpoints endpoints;
  endpoints.github_api = server.url();
  ScopedTrackerEndpoints scoped(endpoints);
  GitHubIssues client(GitHubIssuesConfig{"github.com", "o", "r", "ghp-create"});

  // Template lookups are recorded too, so the newest POST is searched from the back. With none
  // sent the result is an empty string, which matches no expected body.
  auto last_body = [&] {
    auto all = server.exchanges();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->method == "POST") return it->body;
    return std::string();
  };
  struct Case {
    std::string input;
    bool listing_fails;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           // No template asked: a non-empty description is the body.
           {R"({"title":"T","description":"D","fields":{"labels":["bug"],"assignees":["ada"],"milestone":"5"}})", false,
            R"({"title":"T","body":"D","labels":["bug"],"assignees":["ada"],"milestone":5})"},
           {R"({"title":"T","description":""})", false, R"({"title":"T"})"},
           // A template asked for but none found (an index past the end, a name of none, a failed
           // listing): the description is kept.
           {R"({"title":"T","description":"D","fields":{"issue_type":"5"}})", false, R"({"title":"T","body":"D"})"},
           {R"({"title":"T","description":"D","fields":{"issue_type":"Nope"}})", false, R"({"title":"T","body":"D"})"},
           {R"({"title":"T","description":"D","fields":{"issue_type":"0"}})", true, R"({"title":"T","body":"D"})"},
       }) {
    // Set before the call, because the handler reads the flag when the listing is requested.
    listing_fails = c.listing_fails;
    EXPECT_EQ(codec::encode(client.create_issue(input(c.input))), Json::parse(R"({"id":"8","url":"https://github.com/o/r/issues/8"})"));
    // Compared as text: the milestone "5" goes out as the number 5, and an empty description
    // leaves out the body key.
    EXPECT_EQ(last_body(), c.body) << c.input;
  }
  EXPECT_EQ(server.exchanges().back().header("Content-Type"), "application/json");

  // A template by name (or index "+0"): description, an empty line, the answers; its labels first.
  listing_fails = false;
  // Both selectors reach the same template, by its name and by position 0; a leading plus sign is
  // accepted.
  for (const char* selector : {"Feature", "+0"}) {
    client.create_issue(input(std::string(R"({"title":"T","description":"D","fields":{"issue_type":")") + selector +
                              R"(","labels":["bug","enhancement"]}})"));
    Json body = Json::parse(last_body());
    EXPECT_EQ(body["body"].get<std::string>().rfind("D\n\n", 0), 0u) << body.dump();
    // The template's labels come first with their repetition kept. Of the input's bug and
    // enhancement, bug is appended and enhancement is dropped because it is already there.
    EXPECT_EQ(body["labels"], Json::parse(R"(["enhancement","enhancement","bug"])"));
  }
  for (const auto& ex : server.exchanges()) {
    EXPECT_NE(ex.target, "/raw/config.yml");
    if (ex.target == "/raw/feature.yaml") {
      // The download address comes out of a listing, so the token must not be sent along with it.
      EXPECT_EQ(ex.header("Authorization"), std::nullopt);
    }
  }
}

TEST_F(CreateOpsTest, GitLabBodyInOrder) {
  LoopbackHttpServer server([&](const HttpExchange&) { return json_reply(R"({"iid": 3, "web_url": "w", "title": "t", "state": "opened", "labels": [], "created_at": "c", "updated_at": "u"})", 201); });
  GitLabIssues client(GitLabIssuesConfig{"127.0.0.1:" + std::to_string(server.port()), "g", "p", "glpat-c", false, false});
  auto created = client.create_issue(input(
      R"({"title":"T","description":"","fields":{"labels":["a","b"],"assignees":["x","+4"],"milestone":2,"due_date":"d","weight":"1","issue_type":"incident"}})"));
  EXPECT_EQ(created.id, "3");
  // Group and project make up one path segment, so the slash between them is sent as %2F.
  EXPECT_EQ(server.exchanges().back().target, "/api/v4/projects/g%2Fp/issues");
  // Unlike GitHub's body, an empty description is sent. Labels are joined with a comma, the weight
  // "1" becomes a number, and of the assignees x and +4 just the numeric one is kept, as 4.
  EXPECT_EQ(server.exchanges().back().body,
            R"({"title":"T","description":"","labels":"a,b","assignee_ids":[4],"milestone_id":2,"due_date":"d","weight":1,"issue_type":"incident"})");
}

}  // namespace
}  // namespace vornelith::issues
