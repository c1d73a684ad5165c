#include "commands/themes.hpp"

#include <optional>
#include <string>
#include <vector>

#include "events/events.hpp"
#include "http/client.hpp"
#include "settings/themes.hpp"

namespace vornelith::commands {

namespace {

using settings::ThemeContribution;

Json search_registry_themes(state::AppState&, const Json& args) {
  return codec::encode(settings::search_registry_themes(*http::api_client(), arg<std::string>(args, "query"),
                                                        arg<std::optional<std::string>>(args, "registry_url")));
}

Json get_extension_detail(state::AppState&, const Json& args) {
  return codec::encode(settings::get_extension_detail(*http::api_client(), arg<std::string>(args, "namespace"),
                                                      arg<std::string>(args, "name"),
                                                      arg<std::optional<std::string>>(args, "registry_url")));
}

Json fetch_extension_readme(state::AppState&, const Json& args) {
  return settings::fetch_extension_readme(*http::api_client(), arg<std::string>(args, "readme_url"));
}

Json install_theme_extension(state::AppState& app, const Json& args) {
  auto installed = settings::install_theme_extension(*http::api_client(), arg<std::string>(args, "download_url"),
                                                     arg<std::string>(args, "extension_id"),
                                                     arg<std::vector<ThemeContribution>>(args, "themes"));
  events::emit_event(*app.events, "themes:changed", Json(nullptr));
  return codec::encode(installed);
}

Json uninstall_theme_extension(state::AppState& app, const Json& args) {
  settings::uninstall_theme_extension(arg<std::string>(args, "extension_id"));
  events::emit_event(*app.events, "themes:changed", Json(nullptr));
  return nullptr;
}

Json load_theme_json(state::AppState&, const Json& args) {
  return settings::load_theme_json(arg<std::string>(args, "theme_id"));
}

}  // namespace

void register_theme_commands(CommandTable& table) {
  table.add("search_registry_themes", search_registry_themes);
  table.add("get_extension_detail", get_extension_detail);
  table.add("fetch_extension_readme", fetch_extension_readme);
  table.add("install_theme_extension", install_theme_extension);
  table.add("uninstall_theme_extension", uninstall_theme_extension);
  table.add("load_theme_json", load_theme_json);
}

}  // namespace vornelith::commands
