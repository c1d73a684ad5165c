#pragma once
// What the tracker clients' tests share: the shared HTTP client admitting plain http to fakes on
// 127.0.0.1, the fixed addresses aimed at a fake, log lines captured (a token must reach none of
// them), and the Error an operation throws.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace vornelith::issues {

class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() {
    http::ClientConfig config;
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
  }
  ~TrackerTest() override { http::set_api_client(nullptr); }

  // "127.0.0.1:<port>" of a fake, as a stored host.
  static std::string host_of(const testing::LoopbackHttpServer& server) {
    return "127.0.0.1:" + std::to_string(server.port());
  }

  struct Failure {
    std::string code;
    std::string text;
  };
  static Failure failure(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return {std::string(e.code_name()), e.message()};
    }
    return {"(none)", ""};
  }

  // No captured log line holds the secret.
  void expect_no_secret_logged(const std::string& secret) const {
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  testing::LogCapture logs_;
};

// Answers JSON with status 200.
inline testing::HttpReply json_reply(std::string body, int status = 200) {
  return testing::HttpReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

}  // namespace vornelith::issues
