#pragma once
// A real web remote server on an ephemeral 127.0.0.1 port with the fixture interface and a
// command table of the test's own.

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "commands/remote_dispatch.hpp"
#include "common/runtime.hpp"
#include "web_remote/client.hpp"
#include "web_remote/server.hpp"

namespace vornelith::testing {

// Generated at build time from tests/web_remote/fixture_ui.
const web_remote::SpaAssets& fixture_assets();

inline constexpr const char* kUser = "alice";
inline constexpr const char* kPassword = "s3cret:pw!";  // the Basic value then ends in "=="
inline constexpr const char* kTokenKey = "per-installation test key";

class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture();
  ~ServerFixture() override;

  web_remote::ServerOptions options();
  void start(web_remote::ServerOptions o);
  void start() { start(options()); }
  uint16_t port() const { return server_->port(); }
  std::string token() const;
  // A WebSocket client that has authenticated.
  std::unique_ptr<WsClient> authed_client();

  std::shared_ptr<runtime::Runtime> runtime_ = std::make_shared<runtime::Runtime>(2, 4);
  state::AppState app_;
  commands::CommandTable table_;
  std::shared_ptr<web_remote::WebRemoteServer> server_;
  // Released by the test to let the "slow" command finish.
  std::promise<void> release_slow_;
  std::shared_future<void> slow_gate_ = release_slow_.get_future().share();
};

}  // namespace vornelith::testing
