#pragma once
// What the tests of the Linear, Taiga and Trello clients share: the shared HTTP client admitting
// plain http to 127.0.0.1, the trackers' fixed addresses aimed at one fake, and a failure read as
// (code, display text).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"

namespace vornelith::issues::testing_support {

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    http::ClientConfig config;
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
  }
  ~ProviderTest() override { http::set_api_client(nullptr); }

  // The Error `fn` throws as (code, display text); ("(none)", "") when it throws none.
  static std::pair<std::string, std::string> failure(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return {std::string(e.code_name()), e.what()};
    }
    return {"(none)", ""};
  }
};

}  // namespace vornelith::issues::testing_support
