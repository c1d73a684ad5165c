// The GitLab client against a fake speaking GitLab's REST v4 shapes: the project path and token
// headers, merge requests, their joined detail, files, pipelines' jobs and job traces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forge/gitlab.hpp"
#include "forge_fixture.hpp"

namespace vornelith::forge {
namespace {

using codec::Json;

// Drives the GitLab client against a fake server: a test registers replies by method and path,
// calls the client, then compares the returned records with the requests the fake recorded. The
// recorded exchanges pile up over a test, so indexes, counts and targets().back() depend on the
// order of the calls. Registering a route again replaces its reply, which is how one test walks
// through several answers. The two plain tests at the end feed JSON text straight to the error
// reader and the project mapping and send nothing.
class GitLabForgeTest : public ForgeTest {
 protected:
  // is_oauth chooses between the two token headers; the other arguments are fixed so that the
  // project path is o%2Fr.
  ForgeClient gitlab(bool is_oauth = false) const { return client(ForgeType::GitLab, "o", "r", "ignored", is_oauth); }
  static constexpr const char* kMr = "/api/v4/projects/o%2Fr/merge_requests";

  // Leaves out "draft", "sha" and "author", so a test that parses this also shows that a listed
  // merge request can do without them.
  static Json mr(int64_t iid, const char* state = "opened") {
    return {{"iid", iid},           {"web_url", "https://gl/mr/" + std::to_string(iid)}, {"title", "T"},
            {"state", state},       {"source_branch", "feat"},                         {"target_branch", "main"}};
  }
};

TEST_F(GitLabForgeTest, TheProjectIsOneSegmentAndTheTokenHeaderFollowsTheAccountKind) {
  fake_.json("GET /api/v4/projects/group%2Fsub%2Fapp/merge_requests/7", mr(7));
  auto nested = client(ForgeType::GitLab, "group", "sub/app");
  EXPECT_EQ(nested.get_pull_request(7).number, 7);
  EXPECT_EQ(targets().back(), "/api/v4/projects/group%2Fsub%2Fapp/merge_requests/7");
  // Checked on the client itself, with no request: the space becomes %20, the slash between owner
  // and name %2F and the question mark %3F, which would otherwise start a query.
  EXPECT_EQ(GitLabForge("h", "a b", "c?d", "t", false).project_path(), "a%20b%2Fc%3Fd");

  fake_.json("GET /api/v4/user", {{"username", "ana"}});
  EXPECT_EQ(gitlab(false).get_authenticated_username(), "ana");
  EXPECT_EQ(gitlab(true).get_authenticated_username(), "ana");
  // Exchange 0 is the nested project's read, so 1 is the lookup with a plain token and 2 the one
  // with OAuth. Both the presence of one header and the absence of the other are checked, as
  // sending both would pass a one-sided test.
  const auto ex = fake_.exchanges();
  EXPECT_EQ(ex[1].header("PRIVATE-TOKEN"), kToken);
  EXPECT_FALSE(ex[1].header("Authorization"));
  EXPECT_EQ(ex[2].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(ex[2].header("PRIVATE-TOKEN"));

  // A dot segment in any part of the path sends nothing.
  for (const auto& path : {std::pair{"group", "../admin"}, std::pair{"..", "r"}, std::pair{"g", "sub/."}}) {
    // The three pairs put the dots at the start of the repository, in place of the owner and at
    // the end of a nested path. The error comes from the client's own check, before a request is
    // made.
    auto f = failure([&] { client(ForgeType::GitLab, path.first, path.second).get_pull_request(1); });
    EXPECT_EQ(f.code, "forge");
    EXPECT_TRUE(f.text.starts_with("Invalid project path: ")) << f.text;
  }
  // Three are the nested read and the two user lookups; a fourth would mean that a refused path
  // had reached the server.
  EXPECT_EQ(fake_.exchanges().size(), 3u);
}

TEST_F(GitLabForgeTest, ListingSendsGitLabsStateWordsAndFailuresKeepTheirTexts) {
  // The route is registered without a query and still answers requests that carry one. The second
  // entry is built in a lambda because mr() has no parameter for the draft flag.
  fake_.json(std::string("GET ") + kMr, Json::array({mr(2), [] {
                                                        Json j = mr(1, "merged");
                                                        j["draft"] = true;
                                                        return j;
                                                      }()}));
  // The fake does not filter, so the merged entry comes back from an Open listing too. What counts
  // is the query sent and that the state stays GitLab's own word, "opened" and not "open".
  auto open = gitlab().list_pull_requests(PullRequestState::Open);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].state, "opened");
  EXPECT_FALSE(open[0].draft);
  EXPECT_TRUE(open[1].draft);
  EXPECT_EQ(targets().back(), std::string(kMr) + "?state=opened&per_page=100&order_by=updated_at&sort=desc");
  // The result is dropped; the call is made for its query, where just the state word may differ
  // from the one above.
  gitlab().list_pull_requests(PullRequestState::Closed);
  EXPECT_EQ(targets().back(), std::string(kMr) + "?state=closed&per_page=100&order_by=updated_at&sort=desc");

  // A 200 with an empty body is a parse failure, not an empty merge request.
  fake_.on(std::string("GET ") + kMr + "/3", {200, {}, ""});
  EXPECT_EQ(failure([&] { gitlab().get_pull_request(3); }).text,
            "Failed to parse GitLab response: error decoding response body");
  // A body that is not JSON is left out of the message, and the text is made from the status
  // instead.
  fake_.on(std::string("GET ") + kMr + "/4", {404, {}, "<html>gone</html>"});
  EXPECT_EQ(failure([&] { gitlab().get_pull_request(4); }).text, "GitLab error: not found (404)");
  // A server that echoes the token gets it masked.
  fake_.on(std::string("GET ") + kMr + "/5", {403, {}, std::string("{\"message\":\"token ") + kToken + " lacks scope\"}"});
  // The 403 gives the code "provider_auth", and the token is masked inside the server's own
  // message while the rest of that message is kept.
  auto f = failure([&] { gitlab().get_pull_request(5); });
  EXPECT_EQ(f.code, "provider_auth");
  EXPECT_EQ(f.text, "GitLab error: token *** lacks scope (403)");
  expect_no_token({f.text});
}

TEST_F(GitLabForgeTest, DetailJoinsChangesAndApprovalsAndAbsorbsTheirFailures) {
  // changes_count says 99 while the changes reply below lists two files, so the expected 2 shows
  // that the list is what gets counted.
  fake_.json(std::string("GET ") + kMr + "/8",
             {{"iid", 8},
              {"web_url", "https://gl/mr/8"},
              {"title", "T"},
              {"state", "opened"},
              {"source_branch", "feat"},
              {"target_branch", "main"},
              {"sha", "abc"},
              {"author", {{"username", "author"}}},
              {"labels", {"a", "b"}},
              {"reviewers", Json::array({{{"username", "amy"}, {"avatar_url", "https://av/amy"}}, {{"username", "bob"}}})},
              {"changes_count", "99"},
              {"has_conflicts", true}});
  // The hunk header counts as neither side, so the first diff gives two additions and one
  // deletion. In the second, "+++ b" is taken for a file header and just "+n" counts, which makes
  // 3 and 1 in all.
  fake_.json(std::string("GET ") + kMr + "/8/changes",
             {{"changes", Json::array({{{"old_path", "a"}, {"new_path", "a"}, {"new_file", false}, {"renamed_file", false},
                                        {"deleted_file", false}, {"diff", "@@ -1 +1,2 @@\n-x\n+y\n+z\n"}},
                                       {{"old_path", "b"}, {"new_path", "b"}, {"new_file", true}, {"renamed_file", false},
                                        {"deleted_file", false}, {"diff", "+++ b\n+n\r\n"}}})}});
  // amy is a requested reviewer and has approved; zoe approved without being asked and must not be
  // added to the reviewers.
  fake_.json(std::string("GET ") + kMr + "/8/approvals",
             {{"approved_by", Json::array({{{"user", {{"username", "amy"}}}}, {{"user", {{"username", "zoe"}}}}})}});
  auto d = gitlab().get_pull_request_detail(8);
  EXPECT_EQ(d.additions, 3);
  EXPECT_EQ(d.deletions, 1);
  EXPECT_EQ(d.changed_files, 2);
  // has_conflicts is true, so mergeable is its opposite.
  EXPECT_EQ(d.mergeable, false);
  EXPECT_EQ(d.head_sha, "abc");
  EXPECT_EQ(d.labels, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(d.reviewers.size(), 2u);
  EXPECT_EQ(codec::to_json_text(d.reviewers[0]), R"({"username":"amy","state":"approved","avatar_url":"https://av/amy"})");
  // bob is missing from the approvals and so stays pending.
  EXPECT_EQ(d.reviewers[1].state, "pending");
  // The targets are sorted before the comparison, so the test does not depend on the order in
  // which the three requests arrive.
  std::vector<std::string> paths;
  for (const auto& ex : fake_.exchanges()) paths.push_back(ex.target);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{std::string(kMr) + "/8/approvals", std::string(kMr) + "/8/changes",
                                             std::string(kMr) + "/8?include_diverged_commits_count=true"}));

  // One side request is now refused and the other answers with a string where a list belongs.
  // Neither may fail the detail: amy falls back to pending, the counts to zero, and the main
  // reply's fields stay.
  fake_.on(std::string("GET ") + kMr + "/8/approvals", {403, {}, "{\"message\":\"403 Forbidden\"}"});
  fake_.on(std::string("GET ") + kMr + "/8/changes", json_reply("{\"changes\":\"no\"}"));
  auto quiet = gitlab().get_pull_request_detail(8);
  EXPECT_EQ(quiet.reviewers[0].state, "pending");
  EXPECT_EQ(quiet.additions + quiet.deletions + quiet.changed_files, 0);
  EXPECT_EQ(quiet.title, "T");
}

TEST_F(GitLabForgeTest, FilesTakeTheirStatusInOrderAndCountTheirLines) {
  // The three flags come in the order added, renamed, deleted, which is also the order in which
  // the status is decided.
  auto diff = [](const char* old_path, const char* new_path, bool added, bool renamed, bool deleted, const char* text) {
    return Json{{"old_path", old_path}, {"new_path", new_path}, {"new_file", added},
                {"renamed_file", renamed}, {"deleted_file", deleted}, {"diff", text}};
  };
  // The first entry is both added and renamed, and added wins. The second is flagged as renamed
  // with equal paths, so it has no previous path. In the third, "--- q" is skipped as a header but
  // the bare "-" at the end counts, giving two deletions. In the last, "++" has one plus too few
  // for a header and counts as an addition.
  fake_.json(std::string("GET ") + kMr + "/6/diffs",
             Json::array({diff("x", "y", true, true, false, "+a\n"), diff("z", "z", false, true, false, ""),
                          diff("p", "q", false, true, false, "-a\n--- q\n-"), diff("d", "d", false, false, true, "-gone"),
                          diff("m", "m", false, false, false, " ctx\n++\n")}));
  std::vector<std::string> rows;
  for (const auto& f : gitlab().list_pull_request_files(6)) rows.push_back(codec::to_json_text(f));
  // previous_path follows the paths and not the status: "y" is reported as added and still names
  // "x", since its two paths differ.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"({"path":"y","status":"added","additions":1,"deletions":0,"patch":"+a\n","previous_path":"x"})",
                      R"({"path":"z","status":"renamed","additions":0,"deletions":0,"patch":"","previous_path":null})",
                      R"({"path":"q","status":"renamed","additions":0,"deletions":2,"patch":"-a\n--- q\n-","previous_path":"p"})",
                      R"({"path":"d","status":"removed","additions":0,"deletions":1,"patch":"-gone","previous_path":null})",
                      R"({"path":"m","status":"modified","additions":1,"deletions":0,"patch":" ctx\n++\n","previous_path":null})"}));
  EXPECT_EQ(targets().back(), std::string(kMr) + "/6/diffs");
}

TEST_F(GitLabForgeTest, ChecksAreTheNewestPipelinesJobsAndLogsAreTheirTraces) {
  // With no pipeline there are no jobs to ask for, so the pipelines request must still be the last
  // one recorded.
  fake_.json("GET /api/v4/projects/o%2Fr/pipelines", Json::array());
  EXPECT_TRUE(gitlab().list_checks("none").empty());
  EXPECT_EQ(targets().back(), "/api/v4/projects/o%2Fr/pipelines?sha=none&per_page=1&order_by=id&sort=desc");

  // The pipeline's own status and link do not show up in the result; its id 41 leads to the jobs,
  // and those become the checks.
  fake_.json("GET /api/v4/projects/o%2Fr/pipelines", Json::array({{{"id", 41}, {"status", "failed"}, {"web_url", "u"}}}));
  Json jobs = Json::array();
  // Pairs GitLab's job word with the neutral one. Five different waiting or running words fall
  // together as "pending", and "canceled" and "manual" count as neither success nor failure.
  const std::vector<std::pair<const char*, const char*>> words = {
      {"success", "success"}, {"failed", "failure"},  {"running", "pending"}, {"pending", "pending"},
      {"created", "pending"}, {"preparing", "pending"}, {"waiting_for_resource", "pending"},
      {"canceled", "neutral"}, {"manual", "neutral"}};
  // Ids start at 100 as numbers and come back as text, "100" for the first job, which is the form
  // get_check_log takes below.
  for (size_t i = 0; i < words.size(); ++i)
    jobs.push_back({{"id", 100 + i}, {"name", words[i].first}, {"status", words[i].first}, {"web_url", "https://ci/j"}});
  fake_.json("GET /api/v4/projects/o%2Fr/pipelines/41/jobs", jobs);
  auto checks = gitlab().list_checks("abc");
  ASSERT_EQ(checks.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(checks[i].status, words[i].second) << words[i].first;
  EXPECT_EQ(codec::to_json_text(checks[0]),
            R"({"id":"100","name":"success","status":"success","url":"https://ci/j","description":null})");
  EXPECT_EQ(targets().back(), "/api/v4/projects/o%2Fr/pipelines/41/jobs?per_page=100");

  // The trace is returned byte for byte, so the carriage return must survive.
  fake_.on("GET /api/v4/projects/o%2Fr/jobs/100/trace", {200, {}, "ok\r\n"});
  EXPECT_EQ(gitlab().get_check_log("100"), "ok\r\n");
  // A missing trace is an error, not an empty log.
  fake_.on("GET /api/v4/projects/o%2Fr/jobs/101/trace", {404, {}, ""});
  EXPECT_EQ(failure([&] { gitlab().get_check_log("101"); }).text, "GitLab error: not found (404)");
}

TEST(GitLabFriendlyError, ReadsMessagesFieldListsAndErrors) {
  struct Case {
    const char* body;
    const char* text;
  };
  // Field lists are flattened to one "field text" pair per entry. A list holding a number yields
  // nothing, so "error" is used next. A message that is an array gives no text either, and with no
  // "error" beside it the whole body is returned, as is a body that is not JSON.
  for (const Case& c : {Case{R"({"message":{"name":["A","B"],"path":["C"]}})", "name A; name B; path C"},
                        Case{R"({"message":"plain"})", "plain"},
                        Case{R"({"message":{"name":[1]},"error":"e"})", "e"},
                        Case{R"({"message":["x"]})", R"({"message":["x"]})"},
                        Case{R"({"error":"only"})", "only"},
                        Case{"oops", "oops"}})
    EXPECT_EQ(gitlab_friendly_error(c.body), c.text) << c.body;
}

TEST(GitLabProjectMapping, OnlyPublicIsNotPrivateAndTheBranchDefaults) {
  // A null branch leaves the key out, which differs from an empty branch. The JSON is written out
  // and parsed again so that the real decoder runs before the mapping.
  auto map = [](const char* visibility, const char* branch) {
    Json j = {{"path_with_namespace", "g/p"}, {"name", "p"}, {"http_url_to_repo", "https://h/g/p.git"},
              {"visibility", visibility}, {"last_activity_at", "t"}, {"namespace", {{"path", "g"}}}};
    if (branch) j["default_branch"] = branch;
    return codec::from_json_text<GitLabProject>(j.dump()).into_forge_repo();
  };
  EXPECT_FALSE(map("public", nullptr).private_);
  // The comparison is exact: "Public" with a capital is treated as private, like any other word
  // that is not "public".
  EXPECT_TRUE(map("Public", nullptr).private_);
  EXPECT_TRUE(map("internal", nullptr).private_);
  EXPECT_EQ(map("public", nullptr).default_branch, "main");
  // The default "main" stands in for a missing key; a branch that is present but empty is kept
  // empty.
  EXPECT_EQ(map("public", "").default_branch, "");
  EXPECT_EQ(map("public", nullptr).owner, "g");
}

}  // namespace
}  // namespace vornelith::forge
