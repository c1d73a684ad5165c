#pragma once
// The sign-in bridge of the windowed program: its key is the setting "clerk_publishable_key" over
// the built-in one, its store the protected file "clerk-store" in the data directory (read only
// once start-up has opened the secrets vault), and its events go to the desktop windows alone.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "state/app_state.hpp"

// Only named: the window holds the bridge and start-up makes it, neither reaches into it (whoever
// does includes quillon/bridge.hpp, a unit's weight of its own).
namespace vornelith::quillon {
class ClerkBridge;
}

namespace vornelith::app {

inline constexpr std::string_view kPublishableKeySetting = "clerk_publishable_key";

struct ClerkBridgeWaits {
  // How long the first use waits for start-up's database (the key's setting) and vault.
  std::chrono::milliseconds database{45'000};
  std::chrono::milliseconds vault{45'000};
};

// The stored setting when it is there and not empty, else the built-in key.
std::string publishable_key(state::AppState& app, std::chrono::milliseconds wait);

std::shared_ptr<quillon::ClerkBridge> make_clerk_bridge(state::AppState& app, ClerkBridgeWaits waits = {});

}  // namespace vornelith::app
