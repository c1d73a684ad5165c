// Every seam in the tree that an area's tests may fill, and who fills it in the shipped program.
// A feature that works only because its tests fill a seam is a dead road for the user: each seam
// here is either filled by start-up (and the start-up test below shows it is), or its empty value
// is the real road, or it is still open, naming what fills it. A change that adds a seam adds its
// row here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/clerk_bridge.hpp"
#include "app/init.hpp"
#include "commands/command_table.hpp"
#include "common/fs.hpp"
#include "common/paths.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/runtime_settings.hpp"
#include "environment/git_credentials.hpp"
#include "environment/git_runs.hpp"
#include "environment/tool_manager_env.hpp"
#include "sandbox/manager.hpp"
#include "session_services/session_services.hpp"
#include "local_domains/ssl.hpp"
#include "local_domains/trust.hpp"
#include "e2e/seam_scan.hpp"
#include "library_sources/cache.hpp"
#include "mcp/tool_services.hpp"
#include "settings/config_file.hpp"
#include "session/session_manager.hpp"
#include "sharing/guest.hpp"
#include "sharing/host.hpp"
#include "state/app_state.hpp"
#include "state/awesome_mcp_cache.hpp"
#include "state/convex_slot.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

enum class Filled {
  StartUp,      // start-up must fill it: checked on the state the program's start-up built
  EmptyIsReal,  // left empty, the real road is taken; tests put fakes or observers there
  Open,         // no real routine in the tree yet: the road is dead until `by` lands
};

// What the user set before the start: config.yaml's service addresses and the sign-in key's row.
constexpr const char* kRelayUrl = "wss://relay.e2e.test/ws";
constexpr const char* kBackendUrl = "https://backend.e2e.test";
constexpr const char* kSignInKey = "pk_test_c2lnbmluLmUyZS50ZXN0JA";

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
      {"state::AppState::project_git_auth (the projects' git credentials lookup)", Filled::StartUp,
       "app::initialize_app: accounts::forge_accounts::project_git_auth_lookup",
       [](Started& s) {
         ASSERT_TRUE(*s.app.project_git_auth) << "start-up left the credentials lookup empty";
         auto auth = session_services::git_provider::resolve_project_git_auth(s.app, s.bound);
         ASSERT_TRUE(auth);
         EXPECT_EQ(auth->token, "tok-1");
         EXPECT_EQ(auth->host, "git.e2e.test");
         EXPECT_FALSE(session_services::git_provider::resolve_project_git_auth(s.app, s.plain));
       }},
      {"git_door::set_session_records (the sessions' recorded git layout and log, the walls of a sandboxed "
       "session's path-based steps)",
       Filled::StartUp,
       "app::initialize_app: session_services::install_session_git_records; GitDoorRoad's links written back and "
       "named in the session's log; ConfinedStepsRoad's restores, WIP saves and checkpoints under the session's walls",
       nullptr},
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
      {"environment::git_runs::set_record_dir (the record of the program's git runs)", Filled::StartUp,
       "app::initialize_app: <data dir>/git-runs; StoreMaintenanceRoad's killed repack ends at the next start",
       [](Started&) {
         const auto mark = environment::git_runs::run_mark();
         ASSERT_TRUE(mark.has_value());
         EXPECT_TRUE(std::filesystem::exists(paths::data_dir() / "git-runs" / (std::to_string(::getpid()) + ".json")));
         // Where its libgit2 writes record the locks they take.
         EXPECT_TRUE(std::filesystem::is_directory(paths::data_dir() / "git-runs" / ("locks-" + mark->second)));
       }},
      {"AppState::session_manager / session_service", Filled::StartUp, "app::initialize_app",
       [](Started& s) {
         EXPECT_NE(s.app.session_service(), nullptr);
         std::shared_lock lock(s.app.session_manager->mutex);
         EXPECT_NE(s.app.session_manager->manager, nullptr);
       }},
      {"app::InitOptions::local_domains (certificate manager, DNS server, reverse proxy)", Filled::StartUp,
       "app::initialize_app: local_domains::start_local_domains",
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
       Filled::StartUp, "app::initialize_app: config.yaml's cloud.deployment_url; DesktopRoads' cloud backend case connects to it",
       [](Started& s) {
         std::shared_lock lock(s.app.convex->mutex);
         EXPECT_EQ(s.app.convex->deployment_url, kBackendUrl);
         EXPECT_FALSE(s.app.convex->connection);
       }},
      {"AppState::sharing, AppState::guest_sessions (the sharing managers on the settings' relay)", Filled::StartUp,
       "app::initialize_app: config.yaml's sharing.relay_url; DesktopRoads' sharing case shares through it",
       [](Started& s) {
         ASSERT_NE(s.app.sharing, nullptr);
         ASSERT_NE(s.app.guest_sessions, nullptr);
         EXPECT_EQ(s.app.sharing->options().relay.url, kRelayUrl);
         EXPECT_FALSE(s.app.sharing->options().pause);
       }},
      {"shell::WindowOptions::clerk_bridge and its quillon::BridgeOptions::publishable_key, store, quillon::BridgeOptions::send_event", Filled::StartUp,
       "app::run_windowed: app::make_clerk_bridge on the settings row clerk_publishable_key; a window alone reaches "
       "it, so DesktopRoads' sign-in case drives the bridge start-up makes, and SignIn shows the web remote reaches "
       "none of it",
       [](Started& s) { EXPECT_EQ(app::publishable_key(s.app, std::chrono::milliseconds(0)), kSignInKey); }},
      {"sandbox::setup::set_build_launcher_sha256 (the launcher's hash the build recorded)", Filled::StartUp,
       "the program's main, from the source the build generates of its launcher; StoreHooksRoad's refused launcher "
       "shows the started program holding it",
       nullptr},
      {"AppState::pty_manager, AppState::file_sync, AppState::runtime", Filled::StartUp,
       "the program's main before initialize_app; MainRoad's pty_spawn and checkpoints", nullptr},
      // The empty value is the real road.
      {"mcp::ToolServices::issue_tracker", Filled::EmptyIsReal, "issue_tracker::resolve_issue_tracker",
       [](Started& s) { EXPECT_FALSE(mcp::tool_services(s.app)->issue_tracker); }},
      {"library_sources::LibrarySourceManager::Options::admitted_addresses (the library tool's test switch, "
       "library_sources::kAdmittedAddressVariable)",
       Filled::EmptyIsReal,
       "none let through: every internal address refused to the registries' requests and the clones; "
       "LibrarySourceRoad starts the program with the switch naming its stand-in host",
       [](Started& s) {
         auto manager = mcp::library_source_manager(s.app);
         ASSERT_TRUE(manager);
         EXPECT_TRUE(manager->client().config().public_addresses_only);
         EXPECT_TRUE(manager->client().config().admitted_addresses.empty());
       }},
      {"library_sources::LibrarySourceManager::Options::cache_limit, clone_bound and free_floor (the library "
       "cache's test settings, library_sources::kCacheLimitVariable, kCloneBoundVariable, kFreeFloorVariable)",
       Filled::EmptyIsReal,
       "the cache's 2 GiB, one clone's 1 GiB and 1 GiB of free disk; LibraryCacheRoad starts the program with "
       "small ones",
       [](Started& s) {
         auto manager = mcp::library_source_manager(s.app);
         ASSERT_TRUE(manager);
         EXPECT_EQ(manager->options().cache_limit, library_sources::kCacheLimitBytes);
         EXPECT_EQ(manager->options().clone_bound, library_sources::kMaxCloneBytes);
         EXPECT_EQ(manager->options().free_floor, library_sources::kFreeDiskFloor);
       }},
      {"mcp::ToolServices::repo_git_clock", Filled::EmptyIsReal, "the steady clock",
       [](Started& s) { EXPECT_FALSE(mcp::tool_services(s.app)->repo_git_clock); }},
      {"state::AwesomeMcpCache::clock", Filled::EmptyIsReal, "the steady clock",
       [](Started& s) { EXPECT_FALSE(s.app.awesome_mcp_cache->clock); }},
      {"sharing::HostLinkContext::write_terminal, sharing::SharingOptions::pause", Filled::EmptyIsReal,
       "pty_runtime::pty_write (the session's agent terminal); the nominal reconnect pauses", nullptr},
      {"session_services::session_workspace::set_materializer", Filled::EmptyIsReal, "the store's materialization", nullptr},
      {"ruzorivuv::sync_points::ScopedObserver (the sync points observer)", Filled::EmptyIsReal, "no observer", nullptr},
      {"http::set_api_client", Filled::EmptyIsReal, "the real HTTP client", nullptr},
      {"issues::set_tracker_endpoints, issues::ScopedTrackerEndpoints, awesome_mcp::set_catalogue_endpoints, "
       "skills::set_skills_endpoints", Filled::EmptyIsReal, "the providers' and catalogues' own hosts", nullptr},
      {"SessionManager clock and fork writer", Filled::EmptyIsReal, "the steady clock, the store's fork", nullptr},
      {"git_operations::PromoteHooks::before_push, wip_sweep::SweepHooks::after_reachable_set, "
       "base_update::set_before_line_update_hook, base_update::set_after_replay_hook", Filled::EmptyIsReal, "no hook", nullptr},
      {"base_update::set_resolver_limits, fault::ScopedFault (the store's state directory faults)", Filled::EmptyIsReal,
       "the defaults, no fault", nullptr},
      {"local_domains::trust::set_paths, local_domains::set_server_ports", Filled::EmptyIsReal,
       "the system's own programs and places; ports 5453, 443 and 8443",
       [](Started&) {
         EXPECT_EQ(local_domains::trust::current_paths().pkexec, "/usr/bin/pkexec");
         EXPECT_EQ(local_domains::trust::current_paths().shell, "/bin/sh");
         EXPECT_EQ(local_domains::server_ports().dns, 5453);
         EXPECT_EQ(local_domains::server_ports().proxy.primary, 443);
       }},
      {"app::InitOptions::resolve", Filled::EmptyIsReal, "agents::resolve_command (PATH)", nullptr},
      {"mcp::ToolServices::forge (the tool services' forge link)", Filled::EmptyIsReal,
       "accounts::git_provider::resolve_forge_client (the project's account on the forge clients)",
       [](Started& s) { EXPECT_FALSE(mcp::tool_services(s.app)->forge); }},
      {"migrate::ToolOptions::conversions (the migration tool's per-session conversions)", Filled::StartUp,
       "migrate::run_command_line, the tool's main, fills it with LegacyConversions; the migration tool's program "
       "tests and the start-up run's test of the commands run the built tool",
       nullptr},
      {"session::pull_requests::set_forge_client_factory", Filled::EmptyIsReal,
       "forge::ForgeClient::make (the pull-request services' clients of the resolved forge and account)", nullptr},
      {"state::AppState::open_url (the browser for the account-linking page)", Filled::StartUp,
       "app::initialize_app: shell::open_external_url",
       [](Started& s) { EXPECT_TRUE(*s.app.open_url) << "start-up left the browser opener empty"; }},
      {"account_health::set_cooldown_clock, resolve_forge_client_with's clock", Filled::EmptyIsReal,
       "the steady clock", nullptr},
      {"sign_in_copies::set_pacing_clock (the pauses between a session's sign-in renewals)", Filled::EmptyIsReal,
       "the steady clock", nullptr},
      {"AppState::pending_auth_ticket (the sign-in flow's ticket)", Filled::StartUp,
       "app's deep-link handler stores the sign-in link's ticket; the desktop command take_pending_auth_ticket "
       "takes it",
       [](Started&) { EXPECT_NE(commands::command_table().find("take_pending_auth_ticket"), nullptr); }},
      // Found by the seam scan (seam_scan.hpp says what counts).
      {"title_gen::TitleRunOptions::clock, vornelith::ProcessOptions::clock, git_cli::Options::clock, "
       "version_manager::VersionManagerResolver::Options::clock, "
       "version_manager::VersionManagerResolver::Options::command_clock",
       Filled::EmptyIsReal, "the steady clock", nullptr},
      {"app::TickOptions::probe, app::TickOptions::forge_clients", Filled::EmptyIsReal,
       "app::probe_network of the probe address; forge::ForgeClient::make", nullptr},
      {"environment::IgnoreWalkHooks::keep_ignored", Filled::EmptyIsReal,
       "ignored entries dropped; the workspace walk passes its own rule", nullptr},
      {"http::RetryOptions::sleep", Filled::EmptyIsReal, "std::this_thread::sleep_for", nullptr},
      {"vornelith::ProcessOptions::on_start", Filled::EmptyIsReal,
       "nobody told of the started process; a sandboxed session's one-shot runs pass theirs to the forced checkout's "
       "hold (sandboxed_launch::track_one_shot)",
       nullptr},
      {"vornelith::ProcessOptions::stop_when", Filled::EmptyIsReal,
       "no bound but the time-out; a library clone passes its bound of disk and files, or the disk's floor "
       "(library_sources::fetch_library_checkout)",
       nullptr},
      {"issues::ScopedProviderBuilder", Filled::EmptyIsReal, "issues::build_provider's one case per tracker", nullptr},
      {"mcp::ServerOptions::call_tool", Filled::EmptyIsReal, "mcp::dispatch_tool_call", nullptr},
      {"mcp::ServerOptions::reap_own_holder, mcp::ServerOptions::conflict_message", Filled::StartUp,
       "app::initialize_app: port_guard's reaping and conflict text for the tool server's port; AgentRoad reaches the "
       "server it starts",
       nullptr},
      {"pty::PtyManagerOptions::now, pty::PtyManagerOptions::sleep, pty::PtyManagerOptions::detector_clock, "
       "pty::PtyManagerOptions::recording_clock, pty::PtyManagerOptions::recording_rewrite",
       Filled::EmptyIsReal, "the steady and system clocks, sleep_for, the recording tape's own rewrite", nullptr},
      {"record_time::ScopedClock", Filled::EmptyIsReal, "the system clock", nullptr},
      {"semantic_diff::ScopedBudget", Filled::EmptyIsReal,
       "no test seam: each diff stage sets its own thread's budget in the program too", nullptr},
      {"sandbox::SandboxManager::Options::detect, proxy::ProxyOptions::resolve", Filled::EmptyIsReal,
       "the launcher's probe (sandbox::probe_launcher), else sandbox::detect_capability; the system's resolver", nullptr},
      {"shell::WindowOptions::dispatch, shell::WindowOptions::open_external, shell::WindowOptions::may_navigate",
       Filled::EmptyIsReal, "shell::desktop_dispatch, the default browser, is_app_page (the window fills the defaults)",
       nullptr},
      {"shell::WindowOptions::on_closed, shell::WindowOptions::on_close_request, shell::WindowOptions::on_exit_request",
       Filled::StartUp, "app::run_windowed: the program's exit and restart requests and the tray's close rule", nullptr},
      {"state::ClipboardSlot::open", Filled::StartUp,
       "the window (shell) opens the GTK clipboard while it lives; headless there is no clipboard to read "
       "(\"clipboard init failed: no clipboard is attached\")",
       nullptr},
      {"state::BaseUpdateRunRegistry::clock, state::BaseUpdateRunRegistry::device_id", Filled::EmptyIsReal,
       "the system clock and the store's device id", nullptr},
      {"web_remote::ServerOptions::dispatch", Filled::StartUp,
       "commands::launch_web_remote: commands::remote_dispatcher; every end-to-end test drives it", nullptr},
  };
  return table;
}

std::vector<std::string> row_names() {
  std::vector<std::string> names;
  for (const auto& seam : seams()) names.emplace_back(seam.name);
  return names;
}

// Every seam in src/ has its row: a change that adds a setter, a scoped override or a function
// member of AppState or of an options record adds its row above (seam_scan.hpp gives the rule).
TEST(Wiring, EverySeamOfTheTreeHasARow) {
  const auto found = scan_seams(VORNELITH_SOURCE_DIR "/src");
  ASSERT_GT(found.size(), 40u) << "the scan found too few seams to be reading the tree";
  for (const auto& missing : seams_without_rows(found, row_names())) ADD_FAILURE() << missing;
}

// The scan itself, on a small tree: each kind of seam is found with its key, what is no seam is
// not, and a seam added without a row is named.
TEST(Wiring, TheSeamScanNamesASeamWithoutARow) {
  TempDir dir;
  dir.write("src/net/client.hpp", R"hpp(#pragma once
// set_ignored(int) in a comment is no seam; nor is "set_quoted(x)".
namespace vornelith::net {
struct Request { int x; };
void set_default_client(std::shared_ptr<int> client);
void set_body(Request& request, std::string body);   // sets an argument
inline void set_limit(int limit) { (void)limit; }
using Hook = std::function<void()>;
using Clock = std::function<int()>;
class ScopedClient {
 public:
  explicit ScopedClient(int) {}
  void set_member(int);
};
struct FetchOptions {
  std::function<void(int)> sleep;
  Hook after_send{};
  std::chrono::seconds timeout{5};
  Clock::time_point since;
  void set_retry(std::function<void()> f);
};
struct Plain { std::function<void()> not_an_option; };
}  // namespace vornelith::net
)hpp");
  dir.write("src/state/app_state.hpp", R"hpp(#pragma once
namespace vornelith::state {
struct AppState {
  std::shared_ptr<std::function<void(const std::string& url)>> open_url =
      std::make_shared<std::function<void(const std::string& url)>>();
  int count = 0;
};
}  // namespace vornelith::state
)hpp");
  std::vector<std::string> keys;
  for (const auto& seam : scan_seams(dir / "src")) keys.push_back(seam.key + " @ " + seam.where);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "net::set_default_client @ net/client.hpp:5",
                      "net::set_limit @ net/client.hpp:7",
                      "net::ScopedClient @ net/client.hpp:10",
                      "net::FetchOptions::sleep @ net/client.hpp:16",
                      "net::FetchOptions::after_send @ net/client.hpp:17",
                      "state::AppState::open_url @ state/app_state.hpp:4",
                  }));
  const std::vector<std::string> rows = {"net::set_default_client, net::set_limit", "net::ScopedClient",
                                         "net::FetchOptions::sleep", "state::AppState::open_url (the browser)"};
  EXPECT_EQ(seams_without_rows(scan_seams(dir / "src"), rows),
            std::vector<std::string>{"net/client.hpp:17: function member `net::FetchOptions::after_send` has no row in "
                                     "the wiring table"});
  // A key is named only as a whole word.
  EXPECT_FALSE(row_names_seam("net::set_limits", "net::set_limit"));
  EXPECT_TRUE(row_names_seam("vornelith::net::set_limit (x)", "net::set_limit"));
}

// The program's own start-up routine, in a private HOME: every seam it must fill is filled and
// works, and the seams whose empty value is the real road are left empty.
TEST(Wiring, StartUpFillsItsSeams) {
  HermeticHome home;
  fs::create_private_dirs(settings::config_path().parent_path());
  fs::atomic_write(settings::config_path(), std::string("sharing:\n  relay_url: ") + kRelayUrl +
                                                "\ncloud:\n  deployment_url: " + kBackendUrl + "\n");
  {
    fs::create_private_dirs(paths::data_dir());
    auto before = db::Database::open(paths::data_dir() / db::kDatabaseFileName);  // an earlier run's
    before.migrate();
    db::set_setting(before, app::kPublishableKeySetting, kSignInKey);
  }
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
