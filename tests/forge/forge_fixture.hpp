#pragma once
// What the forge clients' tests share: the shared HTTP client admitting plain http to fakes on
// 127.0.0.1, the public GitHub API and the Bitbucket API origin aimed at one REST fake (answering
// by "METHOD /path", every request recorded), log lines captured, and an operation's failure read
// as (code, text).

#include <gtest/gtest.h>

#include <string>

#include "common/log.hpp"
#include "forge/client.hpp"
#include "issues/endpoints.hpp"
#include "issues/provider_fixture.hpp"
#include "issues/tracker_fixture.hpp"

namespace vornelith::forge {

using issues::json_reply;
using issues::testing_support::RouteFake;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

class ForgeTest : public issues::TrackerTest {
 protected:
  static constexpr const char* kToken = "tok-s3cret-42";

  ForgeTest() : endpoints_(aimed_at(fake_)) {}

  static issues::TrackerEndpoints aimed_at(const RouteFake& fake) {
    issues::TrackerEndpoints e;
    // The fake is "the public host": its repositories are served at the root, as the public API.
    e.github_public_host = "127.0.0.1:" + std::to_string(fake.port());
    e.github_api = fake.url();
    e.github_graphql = fake.url("/graphql");
    e.bitbucket_api = fake.url();
    return e;
  }

  // "127.0.0.1:<port>" of the fake, as the host of a remote.
  std::string host() const { return "127.0.0.1:" + std::to_string(fake_.port()); }

  ForgeClient client(ForgeType type, std::string owner = "o", std::string repo = "r",
                     std::optional<std::string> username = std::nullopt, bool is_oauth = false) const {
    return ForgeClient::make({type, host(), std::move(owner), std::move(repo)}, kToken, username, is_oauth);
  }

  // The targets (path and query) of every request, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& ex : fake_.exchanges()) out.push_back(ex.target);
    return out;
  }

  // Every captured line and the given texts are free of the token.
  void expect_no_token(const std::vector<std::string>& texts = {}) const {
    expect_no_secret_logged(kToken);
    for (const auto& t : texts) EXPECT_EQ(t.find(kToken), std::string::npos) << t;
  }

  RouteFake fake_;
  issues::ScopedTrackerEndpoints endpoints_;
};

// Keeps a logger at debug level while it lives.
class DebugLevel {
 public:
  explicit DebugLevel(const std::string& logger) : logger_(log::get(logger)), previous_(logger_->level()) {
    logger_->set_level(spdlog::level::debug);
  }
  ~DebugLevel() { logger_->set_level(previous_); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum previous_;
};

}  // namespace vornelith::forge
