// Opening pull requests, review verdicts and merges on the three providers, against fakes that
// record every request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forge_fixture.hpp"

namespace vornelith::forge {
namespace {

using codec::Json;

// Calls the create, verdict and merge methods of the three provider clients and compares the
// requests the fake recorded, mostly as exact body text, so key order matters too. Replies are
// registered per route before the call, and last() reads the newest exchange, so each check has to
// follow its call before another request goes out. Failures are checked by code and text. The
// merge tests also count requests, since removing a branch on GitHub takes extra ones.
class PullWritesTest : public ForgeTest {
 protected:
  ForgeClient github() const { return client(ForgeType::GitHub); }
  ForgeClient gitlab() const { return client(ForgeType::GitLab, "g", "app"); }
  ForgeClient bitbucket() const { return client(ForgeType::Bitbucket, "team", "repo", "ana"); }
  static constexpr const char* kGlMrs = "/api/v4/projects/g%2Fapp/merge_requests";
  static constexpr const char* kBbPulls = "/2.0/repositories/team/repo/pullrequests";

  // head_repo is passed through as given: an object names the repository the branch lives in, and
  // null stands for a fork that has been deleted.
  static Json gh_pr(const char* head, Json head_repo) {
    return {{"number", 5},  {"html_url", "u"}, {"title", "T"}, {"state", "open"}, {"draft", true},
            {"head", {{"ref", head}, {"repo", std::move(head_repo)}}}, {"base", {{"ref", "main"}}}};
  }
  // Copies the newest exchange into a member, so the returned reference stays valid after the
  // call; the next call overwrites it. At least one request must have been recorded, since back()
  // on an empty list is undefined.
  const testing::HttpExchange& last() const {
    last_ = fake_.exchanges().back();
    return last_;
  }
  mutable testing::HttpExchange last_;
};

TEST_F(PullWritesTest, CreationCarriesTheDraftAsEachProviderKeepsIt) {
  const CreatePullRequest draft{"T", "", "feat", "main", true};
  // GitHub takes the draft as a flag of its own. The head repository is null in this reply, and
  // the pull request must still parse.
  fake_.json("POST /repos/o/r/pulls", gh_pr("feat", nullptr));
  EXPECT_TRUE(github().create_pull_request(draft).draft);
  EXPECT_EQ(last().body, R"({"title":"T","body":"","head":"feat","base":"main","draft":true})");

  // The request to GitLab has no draft field; the title's "Draft: " prefix carries it.
  fake_.json(std::string("POST ") + kGlMrs, {{"iid", 6}, {"web_url", "w"}, {"title", "Draft: T"}, {"state", "opened"},
                                             {"draft", true}, {"source_branch", "feat"}, {"target_branch", "main"}});
  EXPECT_EQ(gitlab().create_pull_request(draft).number, 6);
  EXPECT_EQ(last().body, R"({"title":"Draft: T","description":"","source_branch":"feat","target_branch":"main"})");
  // The prefix is added without looking at the title, so one that already starts with it gets a
  // second.
  gitlab().create_pull_request({"Draft: T", "d", "feat", "main", true});
  EXPECT_EQ(Json::parse(last().body)["title"], "Draft: Draft: T");

  fake_.json(std::string("POST ") + kBbPulls,
             {{"id", 7}, {"title", "T"}, {"state", "OPEN"}, {"source", {{"branch", {{"name", "feat"}}}}},
              {"destination", {{"branch", {{"name", "main"}}}}}, {"links", {{"html", {{"href", "h"}}}}}});
  // The body sent to Bitbucket does not mention the draft, and the result reports false even
  // though a draft was asked for. The state "OPEN" comes back in lower case.
  auto bb = bitbucket().create_pull_request(draft);
  EXPECT_FALSE(bb.draft);
  EXPECT_EQ(bb.state, "open");
  EXPECT_EQ(last().body,
            R"({"title":"T","description":"","source":{"branch":{"name":"feat"}},"destination":{"branch":{"name":"main"}}})");

  // The message alone reaches the user; the entries under "errors" are not added.
  fake_.on("POST /repos/o/r/pulls", {422, {}, R"({"message":"Validation Failed","errors":[{"message":"exists"}]})"});
  EXPECT_EQ(failure([&] { github().create_pull_request(draft); }).text, "GitHub error: Validation Failed (422)");
}

TEST_F(PullWritesTest, VerdictsPostTheEventOrTheHeadedComment) {
  fake_.json("POST /repos/o/r/pulls/5/reviews", {{"id", 1}});
  // An approval has no "body" key at all, while a request for changes sends one even when the text
  // is empty.
  github().approve_pull_request(5);
  EXPECT_EQ(last().body, R"({"event":"APPROVE"})");
  github().request_changes(5, "");
  EXPECT_EQ(last().body, R"({"event":"REQUEST_CHANGES","body":""})");

  fake_.json(std::string("POST ") + kGlMrs + "/5/approve", {});
  fake_.json(std::string("POST ") + kGlMrs + "/5/notes", {});
  // Approving on GitLab is a post to its own route with nothing in it.
  gitlab().approve_pull_request(5);
  EXPECT_EQ(last().body, "");
  // A request for changes becomes an ordinary note here, under a bold heading. With an empty text
  // the heading and its blank line remain, so the note still says what it is.
  gitlab().request_changes(5, "");
  EXPECT_EQ(Json::parse(last().body)["body"], "**Changes Requested**\n\n");

  fake_.json(std::string("POST ") + kBbPulls + "/5/approve", {});
  fake_.json(std::string("POST ") + kBbPulls + "/5/comments", {});
  bitbucket().approve_pull_request(5);
  EXPECT_EQ(last().body, "");
  bitbucket().request_changes(5, "fix it");
  EXPECT_EQ(last().body, R"({"content":{"raw":"**Changes Requested**\n\nfix it"}})");

  // A 403 on a verdict has the code "provider_auth". Refused merges, tested further down, keep
  // "forge" for the same status.
  fake_.on("POST /repos/o/r/pulls/5/reviews", {403, {}, R"({"message":"nope"})"});
  auto refused = failure([&] { github().approve_pull_request(5); });
  EXPECT_EQ(refused.code, "provider_auth");
  EXPECT_EQ(refused.text, "GitHub error: nope (403)");
}

TEST_F(PullWritesTest, MergeChoicesTravelAsEachProviderAsksForThem) {
  fake_.on("PUT /repos/o/r/pulls/5/merge", {200, {}, "{}"});
  fake_.on(std::string("PUT ") + kGlMrs + "/5/merge", {200, {}, "{}"});
  fake_.on(std::string("POST ") + kBbPulls + "/5/merge", {200, {}, "{}"});
  // An empty optional means the caller did not choose, and then nothing about that choice may be
  // sent; false is a choice and goes out explicitly. Each row holds what the three providers
  // should receive for one pair.
  struct Case {
    std::optional<bool> squash, remove;
    const char* github_body;
    const char* gitlab_target;
    const char* bitbucket_body;
  };
  // In the second row GitHub's body names the squash alone, GitLab gets both choices in its query,
  // and Bitbucket gets both in its body. A squash of false turns into "merge" on GitHub and
  // "merge_commit" on Bitbucket.
  const std::vector<Case> cases = {
      {{}, {}, "", "", ""},
      {true, false, R"({"merge_method":"squash"})", "?should_remove_source_branch=false&squash=true",
       R"({"close_source_branch":false,"merge_strategy":"squash"})"},
      {false, {}, R"({"merge_method":"merge"})", "?squash=false", R"({"merge_strategy":"merge_commit"})"},
      {{}, true, "", "?should_remove_source_branch=true", R"({"close_source_branch":true})"},
  };
  for (const auto& c : cases) {
    // Removal on GitHub is a request of its own, looked at below.
    github().merge_pull_request(5, c.squash, c.remove == true ? std::nullopt : c.remove);
    EXPECT_EQ(last().body, c.github_body);
    // A PUT without a body must still state its length as zero.
    if (std::string(c.github_body).empty()) {
      EXPECT_EQ(last().header("Content-Length"), "0");
    }
    // GitLab's choices travel in the query, so the body is empty in every row.
    gitlab().merge_pull_request(5, c.squash, c.remove);
    EXPECT_EQ(last().target, std::string(kGlMrs) + "/5/merge" + c.gitlab_target);
    EXPECT_EQ(last().body, "");
    bitbucket().merge_pull_request(5, c.squash, c.remove);
    EXPECT_EQ(last().body, c.bitbucket_body);
  }
}

TEST_F(PullWritesTest, RefusedMergesReadAsTheFriendlyTextAndStayForgeErrors) {
  fake_.on("PUT /repos/o/r/pulls/5/merge", {403, {}, R"({"message":"Pull Request is not mergeable"})"});
  // A 403 here means the merge was refused, not that the token failed, so the code stays "forge"
  // and the provider's message stands alone without prefix or status.
  auto refused = failure([&] { github().merge_pull_request(5, {}, {}); });
  EXPECT_EQ(refused.code, "forge");
  EXPECT_EQ(refused.text, "Pull Request is not mergeable");
  // An empty refusal still says what happened.
  fake_.on("PUT /repos/o/r/pulls/5/merge", {409, {}, ""});
  EXPECT_EQ(failure([&] { github().merge_pull_request(5, {}, {}); }).text, "GitHub error: request failed (409)");
  fake_.on(std::string("POST ") + kBbPulls + "/5/merge", {401, {}, ""});
  // Even a 401 keeps the code "forge" on a merge; with no body to quote, the text is made from the
  // status.
  refused = failure([&] { bitbucket().merge_pull_request(5, {}, {}); });
  EXPECT_EQ(refused.code, "forge");
  EXPECT_EQ(refused.text, "Bitbucket error: authentication failed (401)");
  // Bitbucket nests its message under "error", and it is shown alone like GitHub's.
  fake_.on(std::string("POST ") + kBbPulls + "/5/merge", {400, {}, R"({"error":{"message":"conflicts"}})"});
  EXPECT_EQ(failure([&] { bitbucket().merge_pull_request(5, {}, {}); }).text, "conflicts");
  // This GitLab refusal keeps the prefix and the status, so the 405 appears twice: once from the
  // message and once from the client.
  fake_.on(std::string("PUT ") + kGlMrs + "/5/merge", {405, {}, R"({"message":"405 Method Not Allowed"})"});
  EXPECT_EQ(failure([&] { gitlab().merge_pull_request(5, {}, {}); }).text,
            "GitLab error: 405 Method Not Allowed (405)");
}

TEST_F(PullWritesTest, GitHubRemovesTheHeadBranchOnlyWhenItLivesInThisRepository) {
  fake_.on("PUT /repos/o/r/pulls/5/merge", {200, {}, "{}"});
  // The slash in "feat/#1" stays a path separator while the hash becomes %23; unescaped, the hash
  // would cut off the rest of the URL.
  fake_.on("DELETE /repos/o/r/git/refs/heads/feat/%231", {422, {}, R"({"message":"Reference does not exist"})"});
  // The full name is "O/R" while the client was made for o/r, so the repositories must be compared
  // without regard to case.
  fake_.json("GET /repos/o/r/pulls/5", gh_pr("feat/#1", {{"full_name", "O/R"}}));
  github().merge_pull_request(5, {}, true);  // a 422 on the removal leaves the merge done
  // The merge comes first and the read of the head branch after it, so nothing is deleted unless
  // the merge went through.
  EXPECT_EQ(fake_.routes(), (std::vector<std::string>{"PUT /repos/o/r/pulls/5/merge", "GET /repos/o/r/pulls/5",
                                                      "DELETE /repos/o/r/git/refs/heads/feat/%231"}));
  EXPECT_EQ(targets().back(), "/repos/o/r/git/refs/heads/feat/%231");

  // A fork's "develop", a deleted fork, or no removal asked: nothing is deleted here.
  for (Json head_repo : {Json{{"full_name", "someone/r"}}, Json(nullptr)}) {
    fake_.json("GET /repos/o/r/pulls/5", gh_pr("develop", head_repo));
    const size_t before = fake_.exchanges().size();
    github().merge_pull_request(5, {}, true);
    // The two requests are the merge and the read that finds the head is not in this repository.
    EXPECT_EQ(fake_.exchanges().size(), before + 2);
    EXPECT_EQ(fake_.routes().back(), "GET /repos/o/r/pulls/5");
  }
  const size_t before = fake_.exchanges().size();
  // When removal is declined even the read is left out, and the merge is the only request.
  github().merge_pull_request(5, {}, false);
  EXPECT_EQ(fake_.exchanges().size(), before + 1);
  // A failed read skips the removal and the merge still succeeds.
  fake_.on("GET /repos/o/r/pulls/5", {500, {}, ""});
  github().merge_pull_request(5, {}, true);
  EXPECT_EQ(fake_.routes().back(), "GET /repos/o/r/pulls/5");
  expect_no_token();
}

}  // namespace
}  // namespace vornelith::forge
