#pragma once
// What the tests of the Linear, Taiga and Trello clients share: the shared HTTP client admitting
// plain http to 127.0.0.1, the trackers' fixed addresses aimed at one fake, and a failure read as
// (code, display text).

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "http/client.hpp"
#include "common/codec.hpp"
#include "issues/endpoints.hpp"
#include "support/http_server.hpp"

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

// A REST fake on 127.0.0.1 answering by "METHOD /path" (the query left aside); 404 elsewhere.
class RouteFake {
 public:
  RouteFake()
      : server_([this](const testing::HttpExchange& ex) {
          std::string path = ex.target.substr(0, ex.target.find('?'));
          std::lock_guard lock(mutex_);
          auto it = replies_.find(ex.method + " " + path);
          return it == replies_.end() ? testing::HttpReply{404, {}, "no route " + path} : it->second;
        }) {}

  void on(const std::string& route, testing::HttpReply reply) {
    std::lock_guard lock(mutex_);
    replies_[route] = std::move(reply);
  }
  void json(const std::string& route, const codec::Json& body) { on(route, {200, {}, body.dump()}); }
  std::string url(std::string_view path = "") const { return server_.url(path); }
  uint16_t port() const { return server_.port(); }
  std::vector<testing::HttpExchange> exchanges() const { return server_.exchanges(); }
  // "METHOD /path" of every request, in order.
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& ex : exchanges()) out.push_back(ex.method + " " + ex.target.substr(0, ex.target.find('?')));
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, testing::HttpReply> replies_;
  testing::LoopbackHttpServer server_;
};

}  // namespace vornelith::issues::testing_support
