#include "app/init.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/secrets.hpp"
#include "db/agent_configs.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "settings/config_file.hpp"
#include "settings/shared_settings.hpp"

// Start-up's reads: the data directory, the database and the settings (the first run's copied out
// of the database), and the tool server's port.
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

}  // namespace vornelith::app
