#pragma once
// Error telemetry: each failure reported with emit_error is also sent to the analytics service as
// an "error_occurred" event, under the signed-in user's id when one is stored (the identity file)
// or else the anonymous machine id. Without an analytics address nothing is sent. The address and
// key are the settings "analytics_host" and "analytics_api_key", the built-in values by default.

#include <filesystem>
#include <optional>
#include <string>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "events/telemetry_identity.hpp"
#include "state/app_state.hpp"

namespace vornelith::app::telemetry {

// The identity file's helpers live with the events, beside the command that writes the file.
using events::kIdentityFileName;
using events::load_identity;
using events::persist_identity;

struct TelemetryConfig {
  std::string host;  // the analytics service's base address; empty: nothing is sent
  std::string api_key;
  bool allow_plain_http_to_loopback = false;  // tests' fake service only
};

inline constexpr std::string_view kHostSetting = "analytics_host";
inline constexpr std::string_view kApiKeySetting = "analytics_api_key";

// The built-in address and key.
TelemetryConfig builtin_config();
// `defaults` with each setting that is stored and not empty in its place.
TelemetryConfig configured(const db::Database& db, TelemetryConfig defaults);

// The request body: api_key, event, distinct_id, properties{error_type, error_message,
// error_source, app_version, os, arch, machine_id}.
codec::Json capture_body(const TelemetryConfig& config, const std::string& distinct_id, const std::string& error_type,
                         const std::string& message, const std::string& machine_id);

// Sends one report and waits for it (at most 5 s); failures are logged once, never retried.
// `machine_id` is the anonymous one.
void send_capture(const TelemetryConfig& config, const std::optional<std::filesystem::path>& data_dir,
                  const std::string& error_type, const std::string& message, const std::string& machine_id);

// Makes the application's emit_error send its reports: each one a detached task on the runtime,
// which reads the settings over `defaults` once the database is open. The state's data directory
// (the identity file's place) must be set already.
void install_error_reporter(state::AppState& app, TelemetryConfig defaults);

}  // namespace vornelith::app::telemetry
