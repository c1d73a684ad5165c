#include "app/telemetry.hpp"

#include <boost/asio/post.hpp>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "product/builtin_config.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "db/runtime_settings.hpp"
#include "events/events.hpp"
#include "http/client.hpp"
#include "state/database_slot.hpp"

namespace vornelith::app::telemetry {
namespace {

auto logger() { return log::get("vornelith::app::telemetry"); }

}  // namespace

TelemetryConfig builtin_config() {
  return {std::string(product::kAnalyticsHost), std::string(product::kAnalyticsApiKey)};
}

TelemetryConfig configured(const db::Database& db, TelemetryConfig defaults) {
  if (auto v = db::get_setting(db, kHostSetting); v && !v->empty()) defaults.host = *v;
  if (auto v = db::get_setting(db, kApiKeySetting); v && !v->empty()) defaults.api_key = *v;
  return defaults;
}

codec::Json capture_body(const TelemetryConfig& config, const std::string& distinct_id, const std::string& error_type,
                         const std::string& message, const std::string& machine_id) {
  return {{"api_key", config.api_key},
          {"event", "error_occurred"},
          {"distinct_id", distinct_id},
          {"properties",
           {{"error_type", error_type},
            {"error_message", message},
            {"error_source", "backend"},
            {"app_version", std::string(product::kVersion)},
            {"os", "linux"},
            {"arch", "x86_64"},
            {"machine_id", machine_id}}}};
}

void send_capture(const TelemetryConfig& config, const std::optional<std::filesystem::path>& data_dir,
                  const std::string& error_type, const std::string& message, const std::string& machine_id) {
  if (config.host.empty()) return;
  std::optional<std::string> identity = data_dir ? load_identity(*data_dir) : std::nullopt;
  const std::string distinct_id = identity && !identity->empty() ? *identity : machine_id;
  const std::string url = config.host + "/capture/";
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = capture_body(config, distinct_id, error_type, message, machine_id).dump();
  std::unique_ptr<http::Client> client;
  try {
    http::ClientConfig client_config;
    client_config.total_timeout = std::chrono::seconds(5);
    client_config.connect_timeout = std::chrono::seconds(5);
    client_config.allow_plain_http_to_loopback = config.allow_plain_http_to_loopback;
    client = std::make_unique<http::Client>(client_config);
  } catch (const std::exception& e) {
    logger()->warn("posthog: build client failed: {}", e.what());
    return;
  }
  try {
    http::Response response = client->send(request);
    if (!response.ok()) logger()->warn("posthog: capture returned {}", response.status);
  } catch (const std::exception& e) {
    logger()->warn("posthog: capture POST to {} failed: {}", url, e.what());
  }
}

void install_error_reporter(state::AppState& app, TelemetryConfig defaults) {
  std::weak_ptr<runtime::Runtime> weak_runtime = app.runtime;
  std::weak_ptr<state::DatabaseSlot> weak_database = app.database_slot;
  const std::optional<std::filesystem::path> dir = app.data_dir;
  app.events->set_error_reporter([defaults, weak_runtime, weak_database, dir](const std::string& type,
                                                                              const std::string& message) {
    auto runtime = weak_runtime.lock();
    if (!runtime) return;
    boost::asio::post(runtime->blocking(), [defaults, weak_database, dir, type, message] {
      TelemetryConfig config = defaults;
      if (auto slot = weak_database.lock()) {
        std::shared_lock lock(slot->mutex);
        try {
          if (slot->database) config = configured(*slot->database, defaults);
        } catch (const std::exception& e) {
          logger()->warn("posthog: reading the analytics settings failed: {}", e.what());
        }
      }
      send_capture(config, dir, type, message, events::anonymous_machine_id());
    });
  });
}

}  // namespace vornelith::app::telemetry
