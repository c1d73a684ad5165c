#include "cloud_device/convex_device.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "convex_client/auth_payload.hpp"
#include "convex_client/connection.hpp"
#include "convex_client/crypto.hpp"
#include "db/credentials.hpp"
#include "db/database.hpp"
#include "state/convex_slot.hpp"
#include "state/database_slot.hpp"

namespace vornelith::cloud_device {

namespace {

auto logger() { return log::get("vornelith::domain::convex_device"); }

namespace cc = convex_client;

// A string member of the stored record, empty when absent or not a string.
std::string string_member(const codec::Json& record, std::string_view key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The stored pair's public key text, after making and storing a pair where none is stored;
// nothing when registration must stop (each case logged).
std::optional<std::string> load_or_create_public_key(const db::Database& db, std::string_view device_id) {
  std::optional<db::SealedSetting> stored;
  try {
    stored = db::get_sealed_setting(db, kDeviceKeypairSetting);
  } catch (const std::exception& e) {
    // A read that failed is not an absent pair: the stored one stays, nothing new is made.
    logger()->warn("register_device_key: reading the stored keypair failed ({}); device {} not registered", e.what(),
                   device_id);
    return std::nullopt;
  }

  if (stored && !stored->plain.empty()) {
    codec::Json record;
    try {
      record = std::move(*codec::parse_json(stored->plain, codec::ParseOptions{.last_duplicate_wins = true}).root);
    } catch (const codec::DecodeError& e) {
      cc::crypto::wipe(stored->plain);
      logger()->warn(
          "register_device_key: stored keypair JSON failed to parse ({}); device {} not registered. Clear the "
          "`_device_keypair` setting to regenerate.",
          e.what(), device_id);
      return std::nullopt;
    }
    if (!stored->sealed) {
      // Written before pairs were sealed: sealed in place now, the text inside unchanged.
      try {
        db::set_sealed_setting(db, kDeviceKeypairSetting, stored->plain);
      } catch (const std::exception& e) {
        logger()->warn("Failed to seal stored device keypair: {}", e.what());
      }
    }
    cc::crypto::wipe(stored->plain);
    // Only the public half is needed here.
    if (record.is_object()) {
      if (auto it = record.find("privateKey"); it != record.end() && it->is_string())
        cc::crypto::wipe(it->get_ref<std::string&>());
    }
    return string_member(record, "publicKey");
  }

  cc::crypto::DeviceKeyPair pair;
  try {
    pair = cc::crypto::generate_device_keypair();
  } catch (const std::exception& e) {
    logger()->warn("Failed to generate device keypair: {}", e.what());
    return std::nullopt;
  }
  std::string public_text = base64_encode(pair.public_key);
  std::string private_text = base64_encode(pair.private_key);
  codec::Json record = codec::Json::object();
  record["publicKey"] = public_text;
  record["privateKey"] = std::move(private_text);
  std::string text = codec::dump(record);
  cc::crypto::wipe(record["privateKey"].get_ref<std::string&>());
  try {
    db::set_sealed_setting(db, kDeviceKeypairSetting, text);
  } catch (const std::exception& e) {
    cc::crypto::wipe(text);
    // A key registered without its private half kept would be useless to the backend, and the
    // next run would register yet another: nothing is sent.
    logger()->warn("Failed to store device keypair: {}", e.what());
    return std::nullopt;
  }
  cc::crypto::wipe(text);
  return public_text;
}

void log_sync_result(const cc::FunctionResult& result, size_t org_count, std::string_view device_id) {
  if (std::holds_alternative<cc::ConvexValue>(result)) {
    logger()->info("Device key synced across {} org(s): {}", org_count, device_id);
  } else if (const auto* message = std::get_if<cc::ConvexErrorMessage>(&result)) {
    logger()->warn("Failed to sync device key orgs: {}", message->message);
  } else {
    logger()->warn("Failed to sync device key orgs: {}", std::get<cc::ConvexApplicationError>(result).message);
  }
}

}  // namespace

void configure_convex_connection_for_state(state::AppState& app, std::string_view deployment_url,
                                           std::string_view device_id) {
  std::optional<cc::ConvexConnection> connection;
  try {
    connection.emplace(cc::ConvexConnection::connect(deployment_url, device_id));
    // The client keeps no session between calls: one call tells that the backend answers, so
    // that a held connection is one that was answered.
    connection->reach();
  } catch (const std::exception& e) {
    throw Error::internal(std::string("Failed to connect to Convex: ") + e.what());
  }

  // The credential the interface handed over, when there is one. One that cannot be read leaves
  // the connection without, and says so (never with the credential's text).
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (app.database_slot->database) {
      std::optional<db::SealedSetting> stored;
      try {
        stored = db::get_sealed_setting(*app.database_slot->database, kConvexAuthPayloadSetting);
        if (stored) connection->set_auth_payload(cc::ConvexAuthPayload::from_json(stored->plain));
      } catch (const std::exception& e) {
        logger()->warn("The stored Convex credential cannot be read ({}); connecting without it", e.what());
      }
      if (stored) cc::crypto::wipe(stored->plain);
    }
  }

  std::unique_lock lock(app.convex->mutex);
  app.convex->connection = std::move(connection);
}

void register_device_key(state::AppState& app, std::string_view device_id) {
  std::optional<std::string> public_key;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) {
      logger()->warn("register_device_key: skipping - database not initialized yet for device {}", device_id);
      return;
    }
    public_key = load_or_create_public_key(*app.database_slot->database, device_id);
  }
  if (!public_key) return;
  if (public_key->empty()) {
    logger()->warn("register_device_key: empty public key after load/generate for device {}; skipping", device_id);
    return;
  }

  std::vector<std::string> org_ids;
  {
    std::shared_lock lock(app.convex->mutex);
    if (app.convex->connection && app.convex->connection->auth_payload())
      org_ids = app.convex->connection->auth_payload()->organization_ids;
  }
  if (org_ids.empty()) {
    logger()->warn("No organization ids available for device key registration");
    return;
  }

  std::unique_lock lock(app.convex->mutex);
  if (!app.convex->connection) return;
  cc::ConvexArgs args;
  args.emplace("deviceId", std::string(device_id));
  args.emplace("orgIds", cc::ConvexArray(org_ids.begin(), org_ids.end()));
  args.emplace("publicKey", std::move(*public_key));
  args.emplace("algorithm", "ECDH-P256");
  try {
    cc::FunctionResult result = app.convex->connection->mutation(kSyncOrgsFunction, std::move(args));
    log_sync_result(result, org_ids.size(), device_id);
  } catch (const std::exception& e) {
    logger()->warn("Failed to sync device key orgs: {}", e.what());
  }
}

}  // namespace vornelith::cloud_device
