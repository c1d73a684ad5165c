// ForgeClient: the provider it builds from a ForgeInfo and an account, and several operations of
// one client running at once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/hash.hpp"
#include "forge_fixture.hpp"

namespace vornelith::forge {
namespace {

using codec::Json;

// Checks which provider ForgeClient::make builds, which credential header an account produces, and
// that one const client can serve several threads. Two of the tests register canned routes on the
// fixture's fake, run operations through a client aimed at it and then read the recorded requests
// back; the third aims at a port where nothing listens. A route has to be registered before the
// operation that asks for it.
class ForgeClientTest : public ForgeTest {};

TEST_F(ForgeClientTest, TheForgeTypeChoosesTheProviderAndTheAccountDecidesItsHeaders) {
  ForgeInfo info{ForgeType::GitHub, host(), "o", "r"};
  EXPECT_EQ(ForgeClient::make(info, kToken, std::nullopt, true).forge_type(), ForgeType::GitHub);
  info.forge_type = ForgeType::GitLab;
  EXPECT_EQ(ForgeClient::make(info, kToken, std::nullopt, true).forge_type(), ForgeType::GitLab);
  info.forge_type = ForgeType::Bitbucket;
  EXPECT_EQ(ForgeClient::make(info, kToken, std::nullopt, false).forge_type(), ForgeType::Bitbucket);

  // One fake can serve all three providers because their paths differ: the root for GitHub,
  // /api/v4 for GitLab and /2.0 for Bitbucket.
  fake_.json("GET /user", {{"login", "gh"}});
  fake_.json("GET /api/v4/user", {{"username", "gl"}});
  fake_.json("GET /2.0/user", {{"username", "bb"}});
  struct Case {
    ForgeType type;
    std::optional<std::string> username;
    bool is_oauth;
    const char* header;
    std::string value;
  };
  // In these rows a username changes the header only for Bitbucket without OAuth, where "ana:"
  // plus the token is sent as Basic; with OAuth the same username is ignored. GitLab changes the
  // header's name instead.
  const std::vector<Case> cases = {
      {ForgeType::GitHub, "ana", true, "Authorization", std::string("Bearer ") + kToken},
      {ForgeType::GitLab, "ana", false, "PRIVATE-TOKEN", kToken},
      {ForgeType::GitLab, std::nullopt, true, "Authorization", std::string("Bearer ") + kToken},
      {ForgeType::Bitbucket, std::nullopt, false, "Authorization", std::string("Bearer ") + kToken},
      {ForgeType::Bitbucket, "ana", false, "Authorization", "Basic " + base64_encode(std::string("ana:") + kToken)},
      {ForgeType::Bitbucket, "ana", true, "Authorization", std::string("Bearer ") + kToken},
  };
  for (const auto& c : cases) {
    auto forge = client(c.type, "o", "r", c.username, c.is_oauth);
    forge.get_authenticated_username();
    EXPECT_EQ(fake_.exchanges().back().header(c.header), c.value) << forge_type_name(c.type);
  }
}

TEST_F(ForgeClientTest, GitLabReadsOnAClosedPortAreSentOnce) {
  auto dead = ForgeClient::make({ForgeType::GitLab, "127.0.0.1:" + std::to_string(testing::unused_loopback_port()), "o", "r"},
                                kToken, std::nullopt, false);
  // A retry line logged at debug level must be let through, or its absence below would prove
  // nothing.
  DebugLevel debug("vornelith::http");
  auto f = failure([&] { dead.list_pull_requests(PullRequestState::All); });
  EXPECT_TRUE(f.text.starts_with("GitLab API request failed: ")) << f.text;
  EXPECT_FALSE(logs_.contains("transient error"));
  expect_no_token({f.text});
}

TEST_F(ForgeClientTest, OperationsOfOneClientRunAtOnce) {
  const std::string mr = "/api/v4/projects/o%2Fr/merge_requests/1";
  fake_.json("GET " + mr, {{"iid", 1}, {"web_url", "u"}, {"title", "T"}, {"state", "opened"}, {"source_branch", "f"},
                           {"target_branch", "m"}, {"sha", "s"}, {"author", {{"username", "a"}}}});
  fake_.json("GET " + mr + "/changes", {{"changes", Json::array()}});
  fake_.json("GET " + mr + "/approvals", {{"approved_by", Json::array()}});
  fake_.json("GET " + mr + "/diffs", Json::array());
  fake_.json("GET /api/v4/user", {{"username", "me"}});
  const auto forge = client(ForgeType::GitLab);
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (forge.get_pull_request_detail(1).head_sha == "s") ++done;
    });
    threads.emplace_back([&] {
      if (forge.list_pull_request_files(1).empty()) ++done;
    });
    threads.emplace_back([&] {
      if (forge.get_authenticated_username() == "me") ++done;
    });
  }
  // The threads hold forge and done by reference, so they are joined before done is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 9);
  // Each round sends five requests: three for the detail (merge request, changes, approvals), one
  // for the files and one for the user, so 3 * 5 = 15.
  EXPECT_EQ(fake_.exchanges().size(), 15u);
}

}  // namespace
}  // namespace vornelith::forge
