#include "app/init.hpp"

#include "shell/window.hpp"

#include "agents/command_resolution.hpp"
#include "app/background_tick.hpp"
#include "app/startup_tasks.hpp"
#include "app/web_remote_start.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "accounts/forge_accounts.hpp"
#include "environment/git_credentials.hpp"
#include "environment/git_runs.hpp"
#include "file_sync/file_sync.hpp"
#include "pty/pty_manager.hpp"
#include "session_services/session_git_records.hpp"
#include "settings/shared_settings.hpp"
#include "sharing/guest.hpp"
#include "sharing/host.hpp"
#include "state/convex_slot.hpp"

// The rest of initialisation is in init_store.cpp (data directory, database, settings) and
// init_services.cpp (session manager, tool server, agents).
namespace vornelith::app {
namespace {

auto logger() { return log::get("vornelith::app"); }

}  // namespace

void initialize_app(state::AppState& app, const InitOptions& options) {
  AppInit init = initialize();
  app.data_dir = init.data_dir;
  // This program's git runs carry its mark; what an earlier one's left running (a kill cut them
  // off) ends first, before any step of this one works on the stores.
  environment::git_runs::set_record_dir(init.data_dir / "git-runs");
  environment::git_runs::end_leftovers();
  settings::AppConfig config;
  {
    std::unique_lock lock(app.settings->mutex);
    std::shared_lock from(init.settings->mutex);
    app.settings->config = init.settings->config;
    config = app.settings->config;
  }
  // The cloud backend configure_convex connects to.
  {
    std::unique_lock lock(app.convex->mutex);
    app.convex->deployment_url = config.cloud.deployment_url;
  }
  app.set_database(*init.database);
  // The git door takes a session's layout from these records, never from links its agent can
  // rewrite.
  session_services::install_session_git_records(app);
  // Every fetch and push of a project's repository and store asks this for the bound account's
  // credentials; the session manager shares the same lookup.
  *app.project_git_auth = accounts::forge_accounts::project_git_auth_lookup(app.database_slot);
  // The account-linking page (and any other address the back end opens) goes to the browser.
  *app.open_url = [](const std::string& url) { shell::open_external_url(url); };
  const db::Database db = app.database();
  try {
    db::get_or_create_device_id(db);
  } catch (...) {
    logger()->warn("Failed to eagerly resolve device_id on startup: {}", to_error(std::current_exception()).display());
  }
  // Every session starts with its local domain inactive: nothing routes to it yet.
  db::reset_all_domain_active(db);
  register_agents(app, db, options.resolve ? options.resolve : [](const std::string& name) {
    return agents::resolve_command(name);
  });
  start_agent_tool_registration(app, init.data_dir, tool_server_port(options));
  start_session_manager(app, init.data_dir);
  // Before any terminal of a session starts: a rebase an earlier run left cut short is settled.
  startup_tasks::settle_interrupted_rebases(app);
  // Sharing keeps its state in memory: both managers start empty, on the settings' relay (the
  // system's certificate authorities and SSL_CERT_FILE's).
  const sharing::RelayConfig relay{config.sharing.relay_url, std::nullopt};
  if (!app.sharing) {
    sharing::SharingOptions sharing_options;
    sharing_options.relay = relay;
    app.sharing = std::make_shared<sharing::SharingManager>(sharing_options);
  }
  if (!app.guest_sessions)
    app.guest_sessions = std::make_shared<sharing::GuestSessionManager>(sharing::GuestOptions{.relay = relay});
  if (app.pty_manager) app.pty_manager->set_app_handle(app);
  if (app.file_sync) {
    app.file_sync->set_data_dir(init.data_dir);
    app.file_sync->set_app_handle(app.events);
  }
  start_session_idle_watcher(app);
  start_tool_server(app, tool_server_port(options));
  maybe_auto_start_web_remote(app, options.web_remote_address);
  startup_tasks::start_one_shot_tasks(app);
  if (!options.background_tick_off) start_background_tick(app, options.background_tick);
  if (options.local_domains) options.local_domains(app);
  mark_app_ready(app);
  logger()->info("App initialized successfully");
}

void mark_app_ready(state::AppState& app) { app.startup_gate->mark_app_ready(); }

void wait_for_startup_ready(state::AppState& app, std::chrono::milliseconds timeout) {
  if (!app.startup_gate->wait_app_ready(timeout)) throw Error::internal("Vornelith startup did not finish in time");
}

}  // namespace vornelith::app
