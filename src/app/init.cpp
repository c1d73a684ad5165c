#include "app/init.hpp"

#include "shell/window.hpp"

#include <charconv>

#include <boost/asio/post.hpp>
#include <cstdlib>

#include "agents/agent_pool.hpp"
#include "agents/command_resolution.hpp"
#include "common/port_guard.hpp"
#include "app/background_tick.hpp"
#include "app/startup_tasks.hpp"
#include "app/web_remote_start.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/runtime.hpp"
#include "common/secrets.hpp"
#include "db/agent_configs.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "agent_setup/agent_mcp_config.hpp"
#include "accounts/forge_accounts.hpp"
#include "environment/git_credentials.hpp"
#include "environment/tool_manager_env.hpp"
#include "file_sync/file_sync.hpp"
#include "mcp/server.hpp"
#include "mcp/token.hpp"
#include "pty/pty_manager.hpp"
#include "settings/shared_settings.hpp"
#include "sharing/guest.hpp"
#include "sharing/host.hpp"
#include "session/picker_api.hpp"
#include "session/session_manager.hpp"
#include "settings/config_file.hpp"
#include "state/convex_slot.hpp"

namespace vornelith::app {
namespace {

auto logger() { return log::get("vornelith::app"); }

// Unsigned 32-bit decimal, one leading "+" allowed.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_f64(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> setting(const db::Database& db, std::string_view key) {
  try {
    return db::get_setting(db, key);
  } catch (...) {
    return std::nullopt;
  }
}

void copy_git_keybindings(const std::string& text, settings::KeybindingsConfig& keys) {
  codec::Json doc = codec::Json::parse(text, nullptr, false);
  if (!doc.is_object()) return;
  auto text_key = [&](const char* member, std::string& target) {
    auto it = doc.find(member);
    if (it != doc.end() && it->is_string()) target = it->get<std::string>();
  };
  auto list_key = [&](const char* member, std::vector<std::string>& target) {
    auto it = doc.find(member);
    if (it == doc.end() || !it->is_array()) return;
    target.clear();
    for (const auto& element : *it)
      if (element.is_string()) target.push_back(element.get<std::string>());
  };
  text_key("prevChange", keys.prev_change);
  text_key("nextChange", keys.next_change);
  text_key("visualMode", keys.visual_mode);
  text_key("escape", keys.escape);
  list_key("up", keys.up);
  list_key("down", keys.down);
  list_key("left", keys.left);
  list_key("right", keys.right);
  list_key("yank", keys.yank);
  text_key("chatScrollUp", keys.chat_scroll_up);
  text_key("chatScrollDown", keys.chat_scroll_down);
  text_key("newSession", keys.new_session);
}

void load_or_migrate_settings(const db::Database& db, settings::SharedSettings& shared) {
  std::filesystem::path file;
  try {
    file = settings::config_path();
  } catch (...) {
    logger()->warn("Could not determine config path, using defaults: {}", to_error(std::current_exception()).display());
    return;
  }
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    try {
      settings::load_settings(shared);
    } catch (...) {
      logger()->warn("Failed to load config file, using defaults: {}", to_error(std::current_exception()).display());
    }
    return;
  }
  logger()->info("Config file not found, migrating portable settings from database...");
  settings::AppConfig config = portable_settings(db);
  try {
    settings::save_config(config);
    logger()->info("Migrated portable settings to \"{}\"", file.string());
  } catch (...) {
    logger()->warn("Failed to write config file: {}", to_error(std::current_exception()).display());
  }
  std::unique_lock lock(shared.mutex);
  shared.config = std::move(config);
}

}  // namespace

void start_session_manager(state::AppState& app, const std::filesystem::path& data_dir) {
  auto manager = std::make_shared<session::SessionManager>(app.agent_pool, app.database_slot,
                                                           app.version_manager_resolver, app.processes, data_dir);
  manager->set_app_handle(app.events);
  manager->set_git_auth_lookup(app.project_git_auth);
  try {
    manager->load_sessions_from_db();
  } catch (const std::exception& e) {
    logger()->warn("Failed to load sessions from database: {}", e.what());
  }
  {
    std::unique_lock lock(app.session_manager->mutex);
    app.session_manager->manager = std::make_shared<session::PickerSessionManager>(manager);
  }
  app.set_session_service(std::move(manager));
}

bool start_tool_server(state::AppState& app, uint16_t port) {
  mcp::ServerOptions options;
  options.app = app;
  options.port = port;
  options.reap_own_holder = [](uint16_t p) { return port_guard::try_reap_own_port_holder(p, port_guard::PortProtocol::Tcp); };
  options.conflict_message = [](uint16_t p) {
    return port_guard::port_conflict_message(mcp::kServiceName, p, port_guard::PortProtocol::Tcp);
  };
  std::shared_ptr<mcp::McpHttpServer> server = mcp::McpHttpServer::start(std::move(options));
  if (!server) return false;
  mcp::replace_server(app, std::move(server));
  return true;
}

void stop_tool_server(state::AppState& app) { mcp::clear_server(app); }

uint16_t tool_server_port(const InitOptions& options) {
  if (options.tool_server_port != kToolServerPort) return options.tool_server_port;
  // Tests that run the program beside others (which hold the fixed port) give it a port of its own.
  const char* test_port = std::getenv("VORNELITH_TEST_TOOL_SERVER_PORT");
  if (auto port = test_port ? parse_u32(test_port) : std::nullopt; port && *port > 0 && *port <= 65535)
    return static_cast<uint16_t>(*port);
  return kToolServerPort;
}

settings::AppConfig portable_settings(const db::Database& db) {
  settings::AppConfig config;
  auto& look = config.appearance;
  if (auto v = setting(db, "mono_font")) look.mono_font = *v;
  if (auto v = setting(db, "code_font_size"); v && parse_u32(*v)) look.code_font_size = *parse_u32(*v);
  if (auto v = setting(db, "code_font_weight"); v && parse_u32(*v)) look.code_font_weight = *parse_u32(*v);
  if (auto v = setting(db, "code_line_height"); v && parse_f64(*v)) look.code_line_height = *parse_f64(*v);
  if (auto v = setting(db, "global_modifier_key")) config.keybindings.modifier_key = *v;
  if (auto v = setting(db, "git_keybindings")) copy_git_keybindings(*v, config.keybindings);
  std::vector<db::AgentConfig> agents;
  try {
    agents = db::list_agent_configs(db);
  } catch (...) {
  }
  for (const auto& agent : agents) {
    bool has_color = agent.color && !agent.color->empty();
    bool has_letter = agent.display_letter && !agent.display_letter->empty();
    if (!has_color && !has_letter) continue;
    config.agents.try_emplace(agent.agent_type,
                              settings::AgentDisplayConfig{agent.color.value_or(""), agent.display_letter.value_or("")});
  }
  return config;
}

AppInit initialize() {
  AppInit init;
  init.data_dir = paths::data_dir();
  fs::create_private_dirs(init.data_dir);
  secrets::set_default_vault(std::make_shared<secrets::Vault>(init.data_dir / secrets::kKeyFileName));
  init.database = db::Database::open(init.data_dir / db::kDatabaseFileName);
  init.database->migrate();
  load_or_migrate_settings(*init.database, *init.settings);
  return init;
}

std::optional<std::string> agent_program(std::string_view agent_type) {
  if (agent_type == "claude-code") return "claude";
  if (agent_type == "codex") return "codex";
  if (agent_type == "opencode") return "opencode";
  if (agent_type == "gemini-cli") return "gemini";
  return std::nullopt;
}

void register_agents(state::AppState& app, const db::Database& db, const CommandResolver& resolve) {
  for (const auto& config : db::list_agent_configs(db)) {
    auto program = agent_program(config.agent_type);
    std::error_code ec;
    if (!program || (!config.executable_path.empty() && std::filesystem::is_regular_file(config.executable_path, ec))) {
      app.agent_pool->register_agent(config.id, config.agent_type);
      continue;
    }
    auto found = resolve(*program);
    if (!found) {
      logger()->warn("Agent {} ({}) executable not found at {} and not available on PATH; marking unavailable",
                     config.id, config.agent_type, config.executable_path);
      continue;
    }
    if (*found != config.executable_path) {
      logger()->info("Refreshed executable path for {}: {} -> {}", config.agent_type, config.executable_path, *found);
      db::UpdateAgentConfig update;
      update.executable_path = *found;
      try {
        db::update_agent_config(db, config.id, update);
      } catch (...) {
        logger()->warn("Failed to update executable path for {}: {}", config.id,
                       to_error(std::current_exception()).display());
      }
    }
    app.agent_pool->register_agent(config.id, config.agent_type);
  }
}

void start_agent_tool_registration(state::AppState& app, const std::filesystem::path& data_dir, uint16_t port) {
  agent_setup::AgentMcpContext context;
  context.port = port;
  try {
    context.token = mcp::installation_token(data_dir);
  } catch (const std::exception& e) {
    logger()->warn("Agents cannot be told the tool server: {}", e.what());
    return;
  }
  auto settings = std::make_shared<agent_setup::AgentMcpConfig>(std::move(context));
  app.agent_tool_settings = settings;
  std::vector<agents::AgentProgram> programs;
  try {
    for (const auto& config : db::list_agent_configs(app.database()))
      programs.push_back({config.agent_type, config.executable_path, config.auto_approve_tools});
  } catch (...) {
    return;
  }
  // The agent programs may take a while; nobody waits for them.
  auto rt = app.runtime.lock();
  if (!rt) return;
  boost::asio::post(rt->blocking(), [settings, programs = std::move(programs)] {
    settings->ensure_user_mcp_configs(programs);
  });
}

void initialize_app(state::AppState& app, const InitOptions& options) {
  AppInit init = initialize();
  app.data_dir = init.data_dir;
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
