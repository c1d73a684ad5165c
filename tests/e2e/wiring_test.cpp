// Every seam in the tree that an area's tests may fill, and who fills it in the shipped program.
// A feature that works only because its tests fill a seam is a dead road for the user: each seam
// here is either filled by start-up (and the start-up test below shows it is), or its empty value
// is the real road, or it is still open, naming what fills it. A change that adds a seam adds its
// row here.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/init.hpp"
#include "common/paths.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "db/project_entities.hpp"
#include "domain/session_services.hpp"
#include "domain/ssl.hpp"
#include "domain/trust.hpp"
#include "mcp/tool_services.hpp"
#include "session/session_manager.hpp"
#include "sharing/config.hpp"
#include "sharing/guest.hpp"
#include "sharing/host.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

enum class Filled {
  StartUp,      // start-up must fill it: checked on the state the program's start-up built
  EmptyIsReal,  // left empty, the real road is taken; tests put fakes or observers there
  Open,         // no real routine in the tree yet: the road is dead until `by` lands
};

// What a check gets: the state start-up built, in a private HOME, with a project bound to an
// account ("tok-1" for git.e2e.test) and one without.
struct Started {
  state::AppState& app;
  std::string bound;
  std::string plain;
};

struct Seam {
  const char* name;
  Filled filled;
  const char* by;  // what fills it, or which end-to-end test shows it filled in the started program
  std::function<void(Started&)> check;  // none: shown by the end-to-end test that `by` names
};

const std::vector<Seam>& seams() {
  static const std::vector<Seam> table = {
      // Filled by start-up.
      {"AppState::project_git_auth (the projects' git credentials lookup)", Filled::StartUp,
       "app::initialize_app: domain::forge_accounts::project_git_auth_lookup",
       [](Started& s) {
         ASSERT_TRUE(*s.app.project_git_auth) << "start-up left the credentials lookup empty";
         auto auth = domain::git_provider::resolve_project_git_auth(s.app, s.bound);
         ASSERT_TRUE(auth);
         EXPECT_EQ(auth->token, "tok-1");
         EXPECT_EQ(auth->host, "git.e2e.test");
         EXPECT_FALSE(domain::git_provider::resolve_project_git_auth(s.app, s.plain));
       }},
      {"SessionManager::set_git_auth_lookup", Filled::StartUp, "app::initialize_app shares AppState::project_git_auth",
       [](Started& s) {
         auto auth = s.app.session_service()->resolve_project_git_auth(s.bound);
         ASSERT_TRUE(auth);
         EXPECT_EQ(auth->token, "tok-1");
       }},
      {"secrets::set_default_vault", Filled::StartUp, "app::initialize_app, the data directory's key",
       [](Started&) { EXPECT_NO_THROW(secrets::default_vault()); }},
      {"AppState::data_dir", Filled::StartUp, "app::initialize_app",
       [](Started& s) { EXPECT_EQ(s.app.data_dir, paths::data_dir()); }},
      {"AppState::session_manager / session_service", Filled::StartUp, "app::initialize_app",
       [](Started& s) {
         EXPECT_NE(s.app.session_service(), nullptr);
         std::shared_lock lock(s.app.session_manager->mutex);
         EXPECT_NE(s.app.session_manager->manager, nullptr);
       }},
      {"InitOptions::local_domains (certificate manager, DNS server, reverse proxy)", Filled::StartUp,
       "app::initialize_app: domain::local_domains::start_local_domains",
       [](Started& s) {
         {
           std::shared_lock lock(s.app.certificate_manager->mutex);
           ASSERT_TRUE(s.app.certificate_manager->manager);
           EXPECT_TRUE(s.app.certificate_manager->manager->is_ca_installed());
         }
         std::shared_lock dns(s.app.dns_server->mutex);
         std::shared_lock proxy(s.app.reverse_proxy->mutex);
         EXPECT_TRUE(s.app.dns_server->server);
         EXPECT_TRUE(s.app.reverse_proxy->proxy);
       }},
      {"AppState::tool_server", Filled::StartUp, "app::initialize_app; AgentRoad reaches it in the program", nullptr},
      {"agents::title_gen::TitleRunOptions::confine, git_messages::ConfineRun (a sandboxed session's one-shot runs)",
       Filled::StartUp,
       "commands::generate_checkpoint_title_for_state and git_messages' proposals: sandboxed_launch::confine_run; "
       "SandboxRoad shows a proposal run confined in the program",
       nullptr},
      {"AppState::web_remote server (auto-start)", Filled::StartUp,
       "maybe_auto_start_web_remote; every end-to-end test drives the program through it", nullptr},
      {"AppState::convex (the cloud deployment address; the connection itself made by configure_convex)",
       Filled::StartUp, "the state's construction: the build's VORNELITH_CONVEX_URL",
       [](Started& s) {
         std::shared_lock lock(s.app.convex->mutex);
         EXPECT_EQ(s.app.convex->deployment_url, convex_client::default_deployment_url());
         EXPECT_FALSE(s.app.convex->connection);
       }},
      {"AppState::sharing, AppState::guest_sessions (the sharing managers on the build's relay)", Filled::StartUp,
       "app::initialize_app: sharing::builtin_relay_config",
       [](Started& s) {
         ASSERT_NE(s.app.sharing, nullptr);
         ASSERT_NE(s.app.guest_sessions, nullptr);
         EXPECT_EQ(s.app.sharing->options().relay.url, sharing::builtin_relay_config().url);
         EXPECT_FALSE(s.app.sharing->options().pause);
       }},
      {"shell::WindowOptions::clerk_bridge and its quillon::BridgeOptions (key, store, event sender)", Filled::StartUp,
       "app::run_windowed: app::make_clerk_bridge; a window alone reaches it, so app's ClerkBridgeWiring drives the "
       "bridge start-up makes, and SignIn shows the web remote reaches none of it",
       nullptr},
      {"AppState::pty_manager, AppState::file_sync, AppState::runtime", Filled::StartUp,
       "the program's main before initialize_app; MainRoad's pty_spawn and checkpoints", nullptr},
      // The empty value is the real road.
      {"mcp::ToolServices::issue_tracker", Filled::EmptyIsReal, "domain::issue_tracker::resolve_issue_tracker",
       [](Started& s) { EXPECT_FALSE(mcp::tool_services(s.app)->issue_tracker); }},
      {"mcp::ToolServices::repo_git_clock", Filled::EmptyIsReal, "the steady clock",
       [](Started& s) { EXPECT_FALSE(mcp::tool_services(s.app)->repo_git_clock); }},
      {"AwesomeMcpCache::clock", Filled::EmptyIsReal, "the steady clock",
       [](Started& s) { EXPECT_FALSE(s.app.awesome_mcp_cache->clock); }},
      {"sharing::HostLinkContext::write_terminal, sharing::SharingOptions::pause", Filled::EmptyIsReal,
       "domain::pty_runtime::pty_write (the session's agent terminal); the nominal reconnect pauses", nullptr},
      {"domain::session_workspace::set_materializer", Filled::EmptyIsReal, "the store's materialization", nullptr},
      {"ruzorivuv sync points observer", Filled::EmptyIsReal, "no observer", nullptr},
      {"http::set_api_client", Filled::EmptyIsReal, "the real HTTP client", nullptr},
      {"issues::set_tracker_endpoints, catalogue endpoints", Filled::EmptyIsReal, "the providers' own hosts", nullptr},
      {"SessionManager clock and fork writer", Filled::EmptyIsReal, "the steady clock, the store's fork", nullptr},
      {"git_operations PromoteHooks, wip_sweep SweepHooks, base-update line and replay hooks", Filled::EmptyIsReal,
       "no hook", nullptr},
      {"environment resolver limits, state_dir ScopedFault", Filled::EmptyIsReal, "the defaults, no fault", nullptr},
      {"domain::trust::set_paths, domain::local_domains::set_server_ports", Filled::EmptyIsReal,
       "the system's own programs and places; ports 5453, 443 and 8443",
       [](Started&) {
         EXPECT_EQ(domain::trust::current_paths().pkexec, "/usr/bin/pkexec");
         EXPECT_EQ(domain::trust::current_paths().shell, "/bin/sh");
         EXPECT_EQ(domain::local_domains::server_ports().dns, 5453);
         EXPECT_EQ(domain::local_domains::server_ports().proxy.primary, 443);
       }},
      {"InitOptions::resolve", Filled::EmptyIsReal, "agents::resolve_command (PATH)", nullptr},
      {"mcp::ToolServices::forge (the tool services' forge link)", Filled::EmptyIsReal,
       "domain::git_provider::resolve_forge_client (the project's account on the forge clients)",
       [](Started& s) { EXPECT_FALSE(mcp::tool_services(s.app)->forge); }},
      {"migrate::ToolOptions::conversions (the migration tool's per-session conversions)", Filled::StartUp,
       "migrate::run_command_line, the tool's main, fills it with LegacyConversions; the migration tool's program "
       "tests and the start-up run's test of the commands run the built tool",
       nullptr},
      {"session::pull_requests::set_forge_client_factory", Filled::EmptyIsReal,
       "forge::ForgeClient::make (the pull-request services' clients of the resolved forge and account)", nullptr},
      {"AppState::open_url (the browser for the account-linking page)", Filled::StartUp,
       "app::initialize_app: shell::open_external_url",
       [](Started& s) { EXPECT_TRUE(*s.app.open_url) << "start-up left the browser opener empty"; }},
      {"account_health::set_cooldown_clock, resolve_forge_client_with's clock", Filled::EmptyIsReal,
       "the steady clock", nullptr},
      // Open: no real routine in the tree yet.
      {"AppState::pending_auth_ticket (the sign-in flow)", Filled::Open,
       "the sign-in (take_pending_auth_ticket is not in the command table yet)", nullptr},
  };
  return table;
}

// The program's own start-up routine, in a private HOME: every seam it must fill is filled and
// works, and the seams whose empty value is the real road are left empty.
TEST(Wiring, StartUpFillsItsSeams) {
  HermeticHome home;
  state::AppState app;
  app::initialize_app(app, {.resolve = [](const std::string&) { return std::nullopt; }, .tool_server_port = 0});
  const auto db = app.database();
  db::create_forge_token(
      db, {.id = "acct-1", .hostname = "git.e2e.test", .forge_type = "github", .token = "tok-1", .label = {},
           .username = {}, .refresh_token = {}, .password = {}});
  Started started{app, db::create_project(db, {.name = "bound", .path = (home.home() / "bound").string()}).id,
                  db::create_project(db, {.name = "plain", .path = (home.home() / "plain").string()}).id};
  db::update_project_forge_token(db, started.bound, "acct-1");

  for (const auto& seam : seams()) {
    SCOPED_TRACE(seam.name);
    EXPECT_STRNE(seam.by, "");
    if (seam.check) seam.check(started);
  }
}

}  // namespace
}  // namespace vornelith::testing::e2e
