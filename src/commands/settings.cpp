#include "commands/settings.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/paths.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "events/events.hpp"
#include "events/telemetry_identity.hpp"
#include "settings/shared_settings.hpp"
#include "state/database_slot.hpp"

namespace vornelith::commands {

namespace {

// The payload of "settings:app_setting_changed".
struct AppSettingChangedPayload {
  std::string key;
  std::string value;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("key", &AppSettingChangedPayload::key),
                           field("value", &AppSettingChangedPayload::value));
  }
};

// Both hold the database slot's read lock while they work, the change event included.
Json get_app_setting(state::AppState& app, std::string key) {
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  std::optional<std::string> value = db::get_setting(*app.database_slot->database, key);
  return value ? Json(*value) : Json(nullptr);
}

void set_app_setting(state::AppState& app, std::string key, std::string value) {
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  db::set_setting(*app.database_slot->database, key, value);
  events::emit_event(*app.events, "settings:app_setting_changed", AppSettingChangedPayload{key, value});
}

Json get_network_status(state::AppState& app) { return app.online->load(); }

Json get_portable_config(state::AppState& app) {
  return codec::encode(settings::read_settings(*app.settings));
}

void update_portable_config(state::AppState& app, settings::AppConfig config) {
  // Saved first; only then does the new document replace the old one and the change go out,
  // both before the lock is released.
  settings::update_settings(
      *app.settings, [&](settings::AppConfig& current) { current = std::move(config); },
      [&] { events::emit_event(*app.events, "settings:portable_config_updated", Json(nullptr)); });
}

Json set_ui_zoom(state::AppState& app, double zoom) {
  double factor = ui_zoom_factor(zoom);
  std::shared_ptr<state::DesktopWindows> windows;
  {
    std::lock_guard lock(app.windows->mutex);
    windows = app.windows->windows;
  }
  bool found = false;
  try {
    found = windows && windows->set_zoom("main", factor);
  } catch (const std::exception& e) {
    throw Error::internal(std::string("Failed to set UI zoom: ") + e.what());
  }
  if (!found) throw Error::internal("Main window not available");
  return factor;
}

Json take_pending_auth_ticket(state::AppState& app) {
  std::lock_guard lock(app.pending_auth_ticket->mutex);
  std::optional<std::string> ticket = std::exchange(app.pending_auth_ticket->ticket, std::nullopt);
  return ticket ? Json(*ticket) : Json(nullptr);
}

void reset_clerk_store(state::AppState&) {
  std::filesystem::path dir;
  try {
    dir = paths::data_dir();
  } catch (const std::exception& e) {
    throw Error::internal(std::string("Failed to resolve app data dir: ") + e.what());
  }
  std::error_code ec;
  std::filesystem::remove(dir / "clerk-store", ec);  // a missing file is no error
  if (ec) throw Error::internal("Failed to delete clerk-store: " + ec.message());
}

// Both texts trimmed; either blank clears the identity. The error reports' identity file follows.
void set_current_user_identity(state::AppState& app, std::string user_id, std::string display_name) {
  const std::string id = events::trim_identity_text(user_id);
  const std::string name = events::trim_identity_text(display_name);
  const bool signed_in = !id.empty() && !name.empty();
  {
    std::unique_lock lock(app.current_user_identity->mutex);
    if (signed_in) {
      app.current_user_identity->identity = state::CurrentUserIdentity{id, name};
    } else {
      app.current_user_identity->identity.reset();
    }
  }
  if (app.data_dir) events::persist_identity(*app.data_dir, signed_in ? id : std::string());
}

}  // namespace

double ui_zoom_factor(double requested) {
  if (!std::isfinite(requested)) return 1.0;
  return std::clamp(requested, kMinUiZoom, kMaxUiZoom);
}

void register_settings_commands(CommandTable& table) {
  table.add("get_app_setting", get_app_setting, {"key"});
  table.add("set_app_setting", set_app_setting, {"key", "value"});
  table.add("get_network_status", get_network_status);
  table.add("get_portable_config", get_portable_config);
  table.add("update_portable_config", update_portable_config, {"config"}, Reach::DesktopOnly);
  table.add("set_ui_zoom", set_ui_zoom, {"zoom"}, Reach::DesktopOnly);
  table.add("take_pending_auth_ticket", take_pending_auth_ticket, Reach::DesktopOnly);
  table.add("reset_clerk_store", reset_clerk_store, Reach::DesktopOnly);
  table.add("set_current_user_identity", set_current_user_identity, {"user_id", "display_name"}, Reach::DesktopOnly);
  table.answer_at_once("get_network_status");
  table.answer_at_once("take_pending_auth_ticket");
}

}  // namespace vornelith::commands
