#include "commands/themes.hpp"

#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "events/events.hpp"
#include "http/client.hpp"
#include "settings/themes.hpp"

namespace vornelith::commands {

namespace {

using settings::ThemeContribution;

Json search_registry_themes(state::AppState&, std::string query, std::optional<std::string> registry_url) {
  return codec::encode(settings::search_registry_themes(*http::api_client(), query, registry_url));
}

Json get_extension_detail(state::AppState&, std::string extension_namespace, std::string name,
                          std::optional<std::string> registry_url) {
  return codec::encode(
      settings::get_extension_detail(*http::api_client(), extension_namespace, name, registry_url));
}

Json fetch_extension_readme(state::AppState&, std::string readme_url) {
  return settings::fetch_extension_readme(*http::api_client(), readme_url);
}

Json install_theme_extension(state::AppState& app, std::string download_url, std::string extension_id,
                             std::vector<ThemeContribution> themes) {
  auto installed = settings::install_theme_extension(*http::api_client(), download_url, extension_id, themes);
  events::emit_event(*app.events, "themes:changed", Json(nullptr));
  return codec::encode(installed);
}

void uninstall_theme_extension(state::AppState& app, std::string extension_id) {
  settings::uninstall_theme_extension(extension_id);
  events::emit_event(*app.events, "themes:changed", Json(nullptr));
}

Json load_theme_json(state::AppState&, std::string theme_id) {
  return settings::load_theme_json(theme_id);
}

}  // namespace

void register_theme_commands(CommandTable& table) {
  table.add("search_registry_themes", search_registry_themes, {"query", "registry_url"});
  table.add("get_extension_detail", get_extension_detail, {"namespace", "name", "registry_url"});
  table.add("fetch_extension_readme", fetch_extension_readme, {"readme_url"});
  table.add("install_theme_extension", install_theme_extension, {"download_url", "extension_id", "themes"});
  table.add("uninstall_theme_extension", uninstall_theme_extension, {"extension_id"});
  table.add("load_theme_json", load_theme_json, {"theme_id"});
}

}  // namespace vornelith::commands
