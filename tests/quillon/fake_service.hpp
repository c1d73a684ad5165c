#pragma once
// A fake sign-in service on 127.0.0.1: the three calls' shapes with the client and environment
// fixtures, every request recorded; each path's answer may be replaced. Test keys name it with its
// "http://" scheme, and the program's HTTP client is switched to let plain loopback through.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/hash.hpp"
#include "http/client.hpp"
#include "quillon/clerk.hpp"
#include "quillon/models/record.hpp"
#include "quillon/document_cases.hpp"
#include "support/http_server.hpp"

namespace vornelith::quillon::testing {

using vornelith::testing::HttpExchange;
using vornelith::testing::HttpReply;
using vornelith::testing::LoopbackHttpServer;

inline HttpReply json_reply(const std::string& body, int status = 200) {
  return {status, {{"Content-Type", "application/json; charset=utf-8"}}, body};
}

inline std::string dev_browser_body() {
  return R"({"id":"dvb_1","instance_id":"ins_1","token":"dvbtoken","created_at":"2026-01-01","updated_at":"2026-01-01"})";
}

// The client fixture wrapped as the client endpoint answers it.
inline std::string wrapped_client_body(const Json& client) {
  return codec::dump(Json{{"response", client}, {"client", nullptr}});
}

class FakeService {
 public:
  FakeService()
      : server_([this](const HttpExchange& e) { return answer(e); }) {
    http::ClientConfig config;
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
  }
  ~FakeService() { http::set_api_client(nullptr); }

  // Replaces the answer of a path ("/v1/client"); the fixtures answer otherwise.
  void on(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  void reset(const std::string& path) {
    std::lock_guard lock(mutex_);
    replies_.erase(path);
  }
  std::vector<HttpExchange> requests() const { return server_.exchanges(); }
  std::vector<HttpExchange> requests_to(const std::string& path) const {
    std::vector<HttpExchange> out;
    for (auto& e : server_.exchanges())
      if (e.target.substr(0, e.target.find('?')) == path) out.push_back(e);
    return out;
  }
  std::string url(std::string_view path = "") const { return server_.url(path); }
  // A development key ("pk_test_") or a production one naming this server.
  std::string key(bool production = false) const {
    return std::string(production ? "pk_live_" : "pk_test_") + base64url_encode(url() + "$");
  }

 private:
  HttpReply answer(const HttpExchange& e) {
    const std::string path = e.target.substr(0, e.target.find('?'));
    {
      std::lock_guard lock(mutex_);
      if (auto it = replies_.find(path); it != replies_.end()) return it->second;
    }
    if (path == "/v1/environment") return json_reply(fixture_text("environment.json"));
    if (path == "/v1/client") return json_reply(wrapped_client_body(fixture_tree("client.json")));
    if (path == "/v1/dev_browser") return json_reply(dev_browser_body());
    return {404, {{"Content-Type", "text/plain"}}, "no such path"};
  }

  mutable std::mutex mutex_;
  std::map<std::string, HttpReply> replies_;
  LoopbackHttpServer server_;
};

// A native client of the fake, as the bridge makes it, over `store` (a fresh memory store when
// null).
inline ClerkFapiConfiguration native_config(const FakeService& fake, std::shared_ptr<Store> store = nullptr,
                                            bool native = true, bool production = false) {
  return ClerkFapiConfiguration::new_with_store(fake.key(production), std::nullopt, std::nullopt, std::move(store),
                                                std::nullopt, native);
}

}  // namespace vornelith::quillon::testing
