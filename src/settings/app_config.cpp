#include "settings/app_config.hpp"

#include <exception>

#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace vornelith::settings {

std::string default_theme_id() { return std::string(kDefaultThemeId); }
std::string default_theme_registry_url() { return std::string(kDefaultThemeRegistryUrl); }
std::string default_tray_icon_style() { return std::string(kDefaultTrayIconStyle); }
std::string default_sharing_relay_url() { return VORNELITH_SHARING_RELAY_URL; }
std::string default_cloud_deployment_url() { return VORNELITH_CONVEX_URL; }

std::string default_clone_directory() {
  std::filesystem::path home;
  try {
    home = paths::home_dir();
  } catch (const std::exception&) {
    home = "~";  // a relative stand-in, never expanded
  }
  return utf8::to_valid((home / ".vornelith" / "repos").string());
}

}  // namespace vornelith::settings

namespace vornelith::codec {

namespace {

settings::ConflictAutomation automation_from_text(const std::string& text, const Json& node) {
  using E = settings::ConflictAutomation;
  if (auto value = enum_from_name<E>(text)) return *value;
  std::vector<std::string_view> names;
  for (const auto& [value, name] : kEnumNames<E>) names.push_back(name);
  throw DecodeError("unknown variant `" + text + "`, " + one_of(names), &node);
}

}  // namespace

settings::ConflictAutomation Codec<settings::ConflictAutomation>::decode(const Json& v) {
  if (v.is_object()) {
    if (v.size() != 1) invalid_type(v, expected());
    auto it = v.begin();
    if (!it.value().is_null()) invalid_type(it.value(), "unit variant");
    return automation_from_text(it.key(), v);
  }
  const std::string* text = v.is_string() ? &v.get_ref<const std::string&>() : plain_scalar_text(v);
  if (!text) invalid_type(v, expected());
  return automation_from_text(*text, v);
}

}  // namespace vornelith::codec
