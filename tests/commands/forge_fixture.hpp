#pragma once
// What the forge command tests share: a command fixture with a real database, the shared HTTP
// client admitting plain http to fakes on 127.0.0.1, the fixed provider addresses aimed at a fake,
// captured log lines (no credential may reach one), and stored accounts.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "support/command_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing {

class ForgeCommandTest : public CommandTest {
 protected:
  ForgeCommandTest() {
    http::ClientConfig config;
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
    secrets::set_default_vault(std::make_shared<secrets::Vault>(tmp_ / "vault.key"));
  }
  ~ForgeCommandTest() override {
    secrets::set_default_vault(nullptr);
    http::set_api_client(nullptr);
  }

  // "127.0.0.1:<port>" of a fake, as a stored host.
  static std::string host_of(const LoopbackHttpServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

  struct Failure {
    std::string code;
    std::string text;  // as the interface shows it
  };
  static Failure failure(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return {std::string(e.code_name()), e.display()};
    }
    return {"(none)", ""};
  }
  Failure call_failure(const std::string& name, const codec::Json& args) {
    return failure([&] { call(name, args); });
  }

  void add_account(const std::string& id, const std::string& host, const std::string& type, const std::string& token,
                   std::optional<std::string> label = std::nullopt, std::optional<std::string> username = std::nullopt,
                   std::optional<std::string> refresh = std::nullopt, std::optional<std::string> password = std::nullopt) {
    db::create_forge_token(app_.database(), {id, host, type, token, label, username, refresh, password});
  }

  // No captured log line holds the secret.
  void expect_not_logged(const std::string& secret) const {
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  LogCapture logs_;
};

inline HttpReply json_reply(std::string body, int status = 200) {
  return HttpReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

}  // namespace vornelith::testing
