#include "app/clerk_bridge.hpp"

#include "common/codec.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/secrets.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "events/events.hpp"
#include "product/builtin_config.hpp"
#include "quillon/bridge.hpp"
#include "state/database_slot.hpp"

namespace vornelith::app {

std::string publishable_key(state::AppState& app, std::chrono::milliseconds wait) {
  auto slot = app.database_slot;
  auto read = [&]() -> std::optional<std::string> {
    std::shared_lock lock(slot->mutex);
    if (!slot->database) return std::nullopt;
    auto value = db::get_setting(*slot->database, kPublishableKeySetting);
    return value && !value->empty() ? value : std::optional<std::string>(std::string(product::kClerkPublishableKey));
  };
  try {
    if (auto key = read()) return *key;
    app.startup_gate->wait_app_ready(wait);
    if (auto key = read()) return *key;
  } catch (const std::exception& e) {
    log::get("vornelith::app")->warn("Reading the sign-in key setting failed: {}", e.what());
  }
  return std::string(product::kClerkPublishableKey);
}

std::shared_ptr<quillon::ClerkBridge> make_clerk_bridge(state::AppState& app, ClerkBridgeWaits waits) {
  const auto file = app.data_dir.value_or(paths::data_dir()) / quillon::kClerkStoreFileName;
  quillon::BridgeOptions options;
  options.publishable_key = [app, waits]() mutable { return publishable_key(app, waits.database); };
  options.store = std::make_shared<quillon::FileStore>(
      file, [wait = waits.vault] { return secrets::wait_for_default_vault(wait); });
  std::weak_ptr<events::EventHub> hub = app.events;
  options.send_event = [hub](const codec::Json& payload) {
    if (auto h = hub.lock()) events::emit_local_event(*h, quillon::kAuthEventName, payload);
  };
  return std::make_shared<quillon::ClerkBridge>(std::move(options));
}

}  // namespace vornelith::app
