#include "web_remote/server_fixture.hpp"

#include "common/codec.hpp"
#include "events/events.hpp"

namespace vornelith::testing {

using codec::Json;

ServerFixture::ServerFixture() {
  app_.runtime = runtime_;
  table_.add("nothing", [](state::AppState&) { return Json(nullptr); });
  table_.add("fail", [](state::AppState&) -> Json { throw Error::not_found("Session not found: s1"); });
  table_.add("need_text", [](state::AppState&, std::string project_id) { return project_id; }, {"project_id"});
  table_.add("slow", [gate = slow_gate_](state::AppState&) -> Json {
    gate.wait();
    return "slow";
  });
  table_.add("emit", [](state::AppState& app, std::string name, Json payload) {
    events::emit_event(*app.events, name, payload);
  }, {"name", "payload"});
  table_.add("get_portable_config", [](state::AppState&) {
    return Json::parse(R"({"appearance":{"theme_id":"vornelith-dark"},)"
                       R"("web_remote":{"enabled":true,"port":9800,"username":"alice","password":"s3cret:pw!"},)"
                       R"("conflicts":{"automation":"full"}})");
  });
  table_.add("window_zoom", [](state::AppState&) { return Json(1.0); }, commands::Reach::DesktopOnly);
}

ServerFixture::~ServerFixture() {
  release_slow_ = {};  // a "slow" command still waiting gets a broken promise and ends
  server_.reset();
  runtime_->shutdown();
}

web_remote::ServerOptions ServerFixture::options() {
  web_remote::ServerOptions o;
  o.app = app_;
  o.port = 0;
  o.username = kUser;
  o.password = kPassword;
  o.bind_address = "127.0.0.1";
  o.assets = &fixture_assets();
  o.dispatch = [this](state::AppState& app, const std::string& command, Json params) -> web_remote::DispatchOutcome {
    // "echo" answers the parameters as the dispatcher rewrites them, to show what reaches a command.
    if (command == "echo") return commands::camel_to_snake_keys(std::move(params));
    return commands::remote_dispatch(table_, app, command, std::move(params));
  };
  o.token_key = kTokenKey;
  o.throttle.free_attempts = 1000;  // tests that refuse on purpose are not slowed down
  return o;
}

void ServerFixture::start(web_remote::ServerOptions o) { server_ = web_remote::WebRemoteServer::start(std::move(o)); }

std::string ServerFixture::token() const { return web_remote::make_session_token(kTokenKey, kUser, kPassword); }

std::unique_ptr<WsClient> ServerFixture::authed_client() {
  auto c = std::make_unique<WsClient>(port());
  EXPECT_EQ(c->authenticate(token()), R"({"type":"auth","status":"ok"})");
  return c;
}

}  // namespace vornelith::testing
