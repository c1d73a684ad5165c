#pragma once
// The cloud connection's set-up and this installation's device key: made once, kept sealed in
// the app setting `_device_keypair` as {"publicKey", "privateKey"} (standard base64, in that
// order), and its public half registered for every organisation of the signed-in account
// through "deviceKeys:syncOrgs". Registration reports nothing to its caller: every outcome is a
// log line of this module.

#include <string>
#include <string_view>

#include "convex_client/auth_payload.hpp"
#include "convex_client/crypto.hpp"
#include "state/app_state.hpp"

namespace vornelith::cloud_device {

// The app settings of the stored pair and credential (named in the client area, which the
// migration tool links as well).
using convex_client::crypto::kDeviceKeypairSetting;
using convex_client::kConvexAuthPayloadSetting;
inline constexpr std::string_view kSyncOrgsFunction = "deviceKeys:syncOrgs";

// Connects to `deployment_url` for the device (one call that the backend must answer), attaches
// the stored credential when there is one that reads (one that does not is a warning), and puts
// the connection in the state's slot (dropping the one it held). Throws the internal Error
// "Failed to connect to Convex: <cause>" and leaves the slot alone when the address cannot be
// used or nothing answers there.
void configure_convex_connection_for_state(state::AppState& app, std::string_view deployment_url,
                                           std::string_view device_id);

// Loads (or makes and stores) the device key pair and registers its public half for the held
// connection's organisations. Never throws.
void register_device_key(state::AppState& app, std::string_view device_id);

}  // namespace vornelith::cloud_device
