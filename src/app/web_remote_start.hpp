#pragma once
// The launch-time start of the web remote.

#include <string>

#include "state/app_state.hpp"

namespace vornelith::app {

// Starts the web remote when the settings document's `web_remote` section is enabled and holds
// both a user name and a password, unless one runs already. Never fails: a failure is logged and
// start-up goes on. `address` is where it listens (every IPv4 interface unless a test says
// otherwise).
void maybe_auto_start_web_remote(state::AppState& app, const std::string& address = "0.0.0.0");

// The one line a start without a display logs: that the program runs headless and how the
// interface is reached (the web remote's port, or the settings file's section that enables it).
std::string headless_notice(state::AppState& app);

}  // namespace vornelith::app
