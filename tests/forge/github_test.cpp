// The GitHub client against a fake speaking GitHub's REST shapes: the frame, pull requests,
// their detail, files and checks, the user and check logs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forge/github.hpp"
#include "forge_fixture.hpp"

namespace vornelith::forge {
namespace {

using codec::Json;

// Drives the GitHub client through whole operations and checks both sides of each: the request the
// fake recorded and the value or failure the caller gets. The tests register a route, call through
// a client made for the fake's host, and compare mapped records, often as JSON text so that field
// names and order are pinned too. Two plain tests at the end call the error-text and repository
// mappings directly, without a server. Registering a route again replaces its answer, which lets
// one test move from success to failure.
class GitHubForgeTest : public ForgeTest {
 protected:
  ForgeClient github() const { return client(ForgeType::GitHub); }

  static Json pr(int64_t number, const char* head, std::optional<bool> draft = std::nullopt) {
    Json j = {{"number", number}, {"html_url", "https://gh/pr/" + std::to_string(number)}, {"title", "T"},
              {"state", "open"},  {"head", {{"ref", head}}},                               {"base", {{"ref", "main"}}}};
    // Without a value the key is left out altogether, which is a different input from a draft of
    // null.
    if (draft) j["draft"] = *draft;
    return j;
  }
};

TEST_F(GitHubForgeTest, EveryRequestCarriesTheThreeHeadersInOrderAndTheBaseFollowsTheHost) {
  fake_.json("GET /user", {{"login", "ana"}});
  EXPECT_EQ(github().get_authenticated_username(), "ana");
  const auto exchanges = fake_.exchanges();
  // This reference points into the local copy of the exchanges, so that copy has to stay alive
  // while the headers are read.
  const auto& headers = exchanges.at(0).headers;
  std::vector<std::pair<std::string, std::string>> ours;
  // Headers added by the HTTP library are skipped, but anything starting with X-GitHub is kept, so
  // an extra header of that family would make the comparison fail. The vector keeps the order in
  // which the headers arrived.
  for (const auto& [name, value] : headers)
    if (name == "Authorization" || name == "Accept" || name == "User-Agent" || name.starts_with("X-GitHub"))
      ours.emplace_back(name, value);
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"Authorization", std::string("Bearer ") + kToken},
                                                                   {"Accept", "application/vnd.github+json"},
                                                                   {"User-Agent", "Vornelith"}}));

  issues::TrackerEndpoints endpoints = issues::tracker_endpoints();
  // The fixture names the fake's address as the public host, so this host gets the configured API
  // origin with no /api/v3 suffix.
  EXPECT_EQ(GitHubForge(host(), "o", "r", "t").base_url(), endpoints.github_api);
  {
    // Default endpoints are needed here because under the fixture's own ones github.com is not the
    // public host. The block keeps them to these two checks.
    issues::ScopedTrackerEndpoints public_ones(issues::TrackerEndpoints{});
    EXPECT_EQ(GitHubForge("github.com", "o", "r", "t").base_url(), "https://api.github.com");
    // The public host compares byte for byte: capitals make it an Enterprise host.
    EXPECT_EQ(GitHubForge("GitHub.com", "o", "r", "t").base_url(), "https://GitHub.com/api/v3");
  }
  // A host other than the public one keeps its port and gets /api/v3 appended.
  EXPECT_EQ(GitHubForge("ghe.corp:8443", "o", "r", "t").base_url(), "https://ghe.corp:8443/api/v3");
  // A host that is a loopback fake is reached over plain http (tests only).
  EXPECT_EQ(GitHubForge("127.0.0.1:1", "o", "r", "t").base_url(), "http://127.0.0.1:1/api/v3");
}

TEST_F(GitHubForgeTest, ListingAndReadingMapPullRequestsAndFailInTheProvidersTexts) {
  // The three records cover a draft that is true, absent and null; the last two must both read as
  // false.
  fake_.json("GET /repos/o/r/pulls", Json::array({pr(2, "feat", true), pr(1, "fix"), [] {
                                                    Json j = pr(3, "nulled");
                                                    j["draft"] = nullptr;
                                                    return j;
                                                  }()}));
  // The fake matches on method and path alone, so it returns these open records although closed
  // ones were asked for. That the filter was sent is proved by the recorded target below.
  auto prs = github().list_pull_requests(PullRequestState::Closed);
  ASSERT_EQ(prs.size(), 3u);
  EXPECT_EQ(codec::to_json_text(prs[0]),
            R"({"number":2,"url":"https://gh/pr/2","title":"T","state":"open","draft":true,"head_branch":"feat","base_branch":"main"})");
  EXPECT_FALSE(prs[1].draft);
  EXPECT_FALSE(prs[2].draft);
  EXPECT_EQ(targets().back(), "/repos/o/r/pulls?state=closed&per_page=100&sort=updated&direction=desc");

  fake_.json("GET /repos/o/r/pulls/9", pr(9, "x"));
  EXPECT_EQ(github().get_pull_request(9).head_branch, "x");

  // The body is HTML, not JSON, so the failure has to come from the status alone, and none of the
  // page may reach the text.
  fake_.on("GET /repos/o/r/pulls/10", {401, {{"Content-Type", "text/html"}}, "<html>sign in</html>"});
  auto [code, text] = failure([&] { github().get_pull_request(10); });
  EXPECT_EQ(code, "provider_auth");
  EXPECT_EQ(text, "GitHub error: authentication failed (401)");

  // A record lacking a required object and a successful reply with an empty body end in the same
  // decoding failure; neither may yield a half-filled pull request.
  Json headless = pr(11, "x");
  headless.erase("head");
  fake_.json("GET /repos/o/r/pulls/11", headless);
  fake_.on("GET /repos/o/r/pulls/12", {204, {}, ""});
  for (int n : {11, 12}) {
    auto f = failure([&] { github().get_pull_request(n); });
    EXPECT_EQ(f.code, "forge");
    EXPECT_EQ(f.text, "Failed to parse GitHub response: error decoding response body");
  }
  expect_no_token();
}

TEST_F(GitHubForgeTest, DetailJoinsItsReviewsAndAPlainCommentNeverHidesAVerdict) {
  // The keys deletions and changed_files are left out on purpose: the detail must report 0 for
  // them.
  fake_.json("GET /repos/o/r/pulls/5",
             {{"number", 5},
              {"html_url", "https://gh/pr/5"},
              {"title", "Add"},
              {"body", "why"},
              {"state", "open"},
              {"head", {{"ref", "feat"}, {"sha", "abc"}}},
              {"base", {{"ref", "main"}}},
              {"user", {{"login", "author"}, {"avatar_url", "https://av/a"}}},
              {"additions", 3},
              {"mergeable", true},
              {"labels", Json::array({{{"name", "bug"}}, {{"name", "ui"}}})},
              {"requested_reviewers", Json::array({{{"login", "zed"}}, {{"login", "amy"}}, {{"login", "cat"}}})}});
  auto review = [](const char* login, const char* state) {
    return Json{{"user", {{"login", login}, {"avatar_url", std::string("https://av/") + login}}}, {"state", state}};
  };
  // A later verdict replaces an earlier one, so dan goes from approved to changes_requested and
  // eve to dismissed. A comment replaces only the pending state: amy stays approved after
  // commenting, while cat, who was requested and only commented, becomes commented.
  fake_.json("GET /repos/o/r/pulls/5/reviews",
             Json::array({review("amy", "APPROVED"), review("amy", "COMMENTED"), review("bob", "COMMENTED"),
                          review("bob", "APPROVED"), review("cat", "COMMENTED"), review("dan", "APPROVED"),
                          review("dan", "CHANGES_REQUESTED"), review("eve", "APPROVED"), review("eve", "DISMISSED")}));
  auto d = github().get_pull_request_detail(5);
  EXPECT_EQ(d.head_sha, "abc");
  EXPECT_EQ(d.author, "author");
  EXPECT_EQ(d.author_avatar_url, "https://av/a");
  EXPECT_EQ(d.description, "why");
  EXPECT_EQ(d.additions, 3);
  EXPECT_EQ(d.deletions, 0);
  EXPECT_EQ(d.changed_files, 0);
  EXPECT_EQ(d.mergeable, true);
  EXPECT_EQ(d.labels, (std::vector<std::string>{"bug", "ui"}));
  std::vector<std::pair<std::string, std::string>> reviewers;
  // Requested reviewers come first in their own order (zed, amy, cat), followed by those known
  // only from reviews (bob, dan, eve). A review for amy updates her existing entry and adds no
  // second one.
  for (const auto& r : d.reviewers) reviewers.emplace_back(r.username, r.state);
  // In the order each login first appeared.
  EXPECT_EQ(reviewers, (std::vector<std::pair<std::string, std::string>>{{"zed", "pending"},
                                                                        {"amy", "approved"},
                                                                        {"cat", "commented"},
                                                                        {"bob", "approved"},
                                                                        {"dan", "changes_requested"},
                                                                        {"eve", "dismissed"}}));
  // The requested reviewer record carried no avatar, so this one was filled in from her review.
  EXPECT_EQ(d.reviewers[1].avatar_url, "https://av/amy");

  // Reviews that cannot be read leave the requested reviewers pending.
  for (HttpReply reply : {HttpReply{404, {}, "{\"message\":\"Not Found\"}"}, json_reply("{\"not\":\"an array\"}")}) {
    fake_.on("GET /repos/o/r/pulls/5/reviews", reply);
    auto quiet = github().get_pull_request_detail(5);
    ASSERT_EQ(quiet.reviewers.size(), 3u);
    for (const auto& r : quiet.reviewers) EXPECT_EQ(r.state, "pending");
  }
  // Unlike the reviews, the pull request itself is essential, so its 404 fails the whole
  // operation.
  fake_.on("GET /repos/o/r/pulls/5", {404, {}, ""});
  EXPECT_EQ(failure([&] { github().get_pull_request_detail(5); }).text, "GitHub error: not found (404)");
}

TEST_F(GitHubForgeTest, FilesUserAndChecksMapTheirRecords) {
  Json files = Json::array();
  // The fake sends 150 records whatever per_page says, so the 100 expected below shows that the
  // client itself cuts the list.
  for (int i = 0; i < 150; ++i)
    files.push_back({{"filename", "f" + std::to_string(i)}, {"status", "modified"}, {"additions", i}, {"deletions", 1}});
  files[0]["status"] = "renamed";
  files[0]["previous_filename"] = "old";
  files[0]["patch"] = "@@ -1 +1 @@";
  fake_.json("GET /repos/o/r/pulls/4/files", files);
  auto out = github().list_pull_request_files(4);
  ASSERT_EQ(out.size(), 100u);
  EXPECT_EQ(codec::to_json_text(out[0]),
            R"({"path":"f0","status":"renamed","additions":0,"deletions":1,"patch":"@@ -1 +1 @@","previous_path":"old"})");
  EXPECT_EQ(targets().back(), "/repos/o/r/pulls/4/files?per_page=100");

  fake_.json("GET /user", {{"name", "no login"}});
  EXPECT_EQ(failure([&] { github().get_authenticated_username(); }).text,
            "Failed to parse GitHub response: error decoding response body");

  // A null conclusion or output leaves its key out of the record, whereas an empty object is sent
  // as it is. Run 2 uses that to give an output without a title, which must produce no
  // description.
  auto run = [](int id, const char* status, Json conclusion, Json output) {
    Json j = {{"id", id}, {"name", "job" + std::to_string(id)}, {"status", status}, {"html_url", "https://ci/" + std::to_string(id)}};
    if (!conclusion.is_null()) j["conclusion"] = conclusion;
    if (!output.is_null()) j["output"] = output;
    return j;
  };
  // The conclusion counts only once a run is completed: run 1 claims success while in progress and
  // still reads pending. Completed without a conclusion becomes neutral, and other conclusions
  // such as timed_out pass through unchanged.
  fake_.json("GET /repos/o/r/commits/abc/check-runs",
             {{"check_runs", Json::array({run(1, "in_progress", "success", {{"title", "Building"}}),
                                          run(2, "completed", nullptr, Json::object()),
                                          run(3, "completed", "failure", {{"title", "2 failed"}}),
                                          run(4, "completed", "timed_out", nullptr), run(5, "queued", nullptr, nullptr)})}});
  std::vector<std::string> words;
  auto checks = github().list_checks("abc");
  for (const auto& c : checks) words.push_back(c.status);
  EXPECT_EQ(words, (std::vector<std::string>{"pending", "neutral", "failure", "timed_out", "pending"}));
  // The numeric id 3 comes out as the string "3", and the output's title becomes the description.
  EXPECT_EQ(codec::to_json_text(checks[2]),
            R"({"id":"3","name":"job3","status":"failure","url":"https://ci/3","description":"2 failed"})");
  EXPECT_FALSE(checks[1].description);
  EXPECT_EQ(targets().back(), "/repos/o/r/commits/abc/check-runs?per_page=100");
}

TEST_F(GitHubForgeTest, ALogRedirectedToAnotherOriginIsReadWithoutTheToken) {
  // A second server on its own port is a different origin, which is what makes the redirect below
  // cross origins.
  LoopbackHttpServer storage([](const HttpExchange&) { return HttpReply{200, {}, "step 1\nstep 2\n"}; });
  fake_.on("GET /repos/o/r/actions/jobs/77/logs", {302, {{"Location", storage.url("/blob/77")}}, ""});
  EXPECT_EQ(github().get_check_log("77"), "step 1\nstep 2\n");
  ASSERT_EQ(storage.exchanges().size(), 1u);
  // Following the redirect must drop the credential, while the first request to the API still has
  // to carry it.
  EXPECT_FALSE(storage.exchanges()[0].header("Authorization"));
  EXPECT_EQ(fake_.exchanges().at(0).header("Authorization"), std::string("Bearer ") + kToken);

  std::string long_log;
  // With 250 lines and a limit of 200, the first 50 are dropped, so the kept text starts at 51.
  // The cut text also loses its final newline, while the short log above kept its own.
  for (int i = 1; i <= 250; ++i) long_log += std::to_string(i) + "\n";
  fake_.on("GET /repos/o/r/actions/jobs/78/logs", {200, {}, long_log});
  std::string cut = github().get_check_log("78");
  EXPECT_TRUE(cut.starts_with("[... truncated, showing last 200 of 250 lines ...]\n51\n")) << cut.substr(0, 80);
  EXPECT_TRUE(cut.ends_with("\n250"));
}

TEST_F(GitHubForgeTest, ValuesFromOutsideStayOneSegmentAndDotSegmentsSendNothing) {
  // Slash, space, question mark and hash are percent-encoded, so "../x" travels as the single
  // segment "..%2Fx" and the sha cannot open a query or fragment.
  fake_.json("GET /repos/o%20w/..%2Fx/commits/a%3Fb%23c/check-runs", {{"check_runs", Json::array()}});
  EXPECT_TRUE(client(ForgeType::GitHub, "o w", "../x").list_checks("a?b#c").empty());
  EXPECT_EQ(targets(), (std::vector<std::string>{"/repos/o%20w/..%2Fx/commits/a%3Fb%23c/check-runs?per_page=100"}));

  struct Case {
    std::string owner, repo, sha;
  };
  // Encoding would leave "." and ".." unchanged, and URL handling may resolve them as path steps,
  // so each position has to refuse them before a request is made.
  for (const Case& c : {Case{"..", "r", "s"}, Case{"o", ".", "s"}, Case{"o", "r", ".."}}) {
    auto f = failure([&] { client(ForgeType::GitHub, c.owner, c.repo).list_checks(c.sha); });
    EXPECT_EQ(f.code, "forge");
    EXPECT_TRUE(f.text.starts_with("Invalid ")) << f.text;
  }
  auto f = failure([&] { github().get_check_log(".."); });
  EXPECT_EQ(f.text, "Invalid check id: ..");
  // The one request is the encoded listing from the start of the test; the four refused calls
  // added none.
  EXPECT_EQ(fake_.exchanges().size(), 1u);
}

TEST_F(GitHubForgeTest, ARefusedConnectionFailsAtOnceInTheTransportText) {
  auto dead = ForgeClient::make({ForgeType::GitHub, "127.0.0.1:" + std::to_string(testing::unused_loopback_port()), "o", "r"},
                                kToken, std::nullopt, false);
  // Debug lines must be captured here, otherwise the missing retry message below would say nothing
  // about whether the read was repeated.
  DebugLevel debug("vornelith::http");
  auto f = failure([&] { dead.get_pull_request(1); });
  EXPECT_EQ(f.code, "forge");
  EXPECT_TRUE(f.text.starts_with("GitHub API request failed: ")) << f.text;
  EXPECT_FALSE(logs_.contains("transient error"));
  expect_no_token({f.text});
}

TEST(GitHubFriendlyError, JoinsElementMessagesElseTheMessageElseTheBody) {
  struct Case {
    const char* body;
    const char* text;
  };
  // Messages inside errors win over the top-level one and are joined with "; ", so a and b give
  // "a; b". Elements without a message are skipped, and if none has one the top message is used. A
  // body that offers neither, including an array, plain text or nothing, comes back unchanged.
  for (const Case& c : {Case{R"({"message":"top","errors":[{"message":"first"},{"code":"x"}]})", "first"},
                        Case{R"({"message":"top"})", "top"},
                        Case{R"({"message":"top","errors":[{"code":"x"}]})", "top"},
                        Case{R"({"errors":[{"message":"a"},{"message":"b"}]})", "a; b"},
                        Case{"not json", "not json"},
                        Case{R"({"other":1})", R"({"other":1})"},
                        Case{"[1,2]", "[1,2]"},
                        Case{"", ""}})
    EXPECT_EQ(github_friendly_error(c.body), c.text) << c.body;
}

TEST(GitHubRepoMapping, DefaultsTheBranchAndKeepsWhatWasSent) {
  // Both description and default_branch are null, but they are treated differently: the
  // description stays null in the result, while the branch becomes main. The owner object is
  // reduced to its login.
  auto repo = codec::from_json_text<GitHubRepo>(
      R"({"full_name":"o/r","name":"r","clone_url":"https://h/o/r.git","description":null,"default_branch":null,)"
      R"("private":true,"updated_at":"2026-01-01T00:00:00Z","owner":{"login":"o"}})");
  // The conversion is called on an rvalue, so repo must not be used after this line.
  EXPECT_EQ(codec::to_json_text(std::move(repo).into_forge_repo()),
            R"({"full_name":"o/r","owner":"o","name":"r","clone_url":"https://h/o/r.git","description":null,)"
            R"("default_branch":"main","private":true,"updated_at":"2026-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace vornelith::forge
