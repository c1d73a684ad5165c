#include "commands/convex.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/error.hpp"
#include "common/log.hpp"
#include "convex_client/auth_payload.hpp"
#include "convex_client/crypto.hpp"
#include "db/credentials.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "cloud_device/convex_device.hpp"
#include "events/events.hpp"
#include "ruzorivuv/device.hpp"
#include "state/convex_slot.hpp"
#include "state/database_slot.hpp"

namespace vornelith::commands {

namespace {

auto logger() { return log::get("vornelith::commands::sessions"); }

Json get_convex_device_id(state::AppState& app) {
  std::shared_lock lock(app.database_slot->mutex);
  const db::Database* database = app.database_slot->database ? &*app.database_slot->database : nullptr;
  std::optional<std::string> id = ruzorivuv::device::local_device_id_from_db(database);
  return id ? Json(*id) : Json(nullptr);
}

void configure_convex(state::AppState& app, std::string device_id) {
  std::string deployment_url;
  {
    std::shared_lock lock(app.convex->mutex);
    deployment_url = app.convex->deployment_url;
  }
  cloud_device::configure_convex_connection_for_state(app, deployment_url, device_id);
  events::emit_local_event(*app.events, "convex:device_id", Json(device_id));
  cloud_device::register_device_key(app, device_id);
  logger()->info("Convex connection established: {}", deployment_url);
}

std::string get_convex_status(state::AppState& app) {
  std::shared_lock lock(app.convex->mutex);
  if (!app.convex->connection) return "disconnected";
  return "connected:" + app.convex->connection->deployment_url();
}

// The credential's JSON text, checked before it is kept sealed for the next configure_convex and
// for the migration tool. Null clears it, from the held connection too: a signed-out account's
// credential goes out no more. Neither the text nor its fields reach a log, an event or an error
// text.
void set_convex_auth_payload(state::AppState& app, std::optional<std::string> payload) {
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) throw Error::internal("Database not initialized");
    const db::Database& db = *app.database_slot->database;
    if (payload) {
      try {
        convex_client::ConvexAuthPayload::from_json(*payload);
      } catch (const convex_client::InvalidAuthPayload& e) {
        convex_client::crypto::wipe(*payload);
        throw Error::serialization(e.what());
      }
      db::set_sealed_setting(db, cloud_device::kConvexAuthPayloadSetting, *payload);
      convex_client::crypto::wipe(*payload);
      return;
    }
    db::delete_setting(db, cloud_device::kConvexAuthPayloadSetting);
  }
  std::unique_lock lock(app.convex->mutex);
  if (app.convex->connection) app.convex->connection->clear_auth_payload();
}

}  // namespace

void register_convex_commands(CommandTable& table) {
  table.add("get_convex_device_id", get_convex_device_id, Reach::DesktopOnly);
  table.add("configure_convex", configure_convex, {"device_id"}, Reach::DesktopOnly);
  table.add("get_convex_status", get_convex_status, Reach::DesktopOnly);
  table.add("set_convex_auth_payload", set_convex_auth_payload, {"payload"}, Reach::DesktopOnly);
}

}  // namespace vornelith::commands
