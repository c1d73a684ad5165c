#pragma once
// The web remote's way into the commands: one request (command name and parameters as the
// browser sent them) in, the command's JSON result or an error text out. The program passes the
// dispatcher of the one command table (commands/remote_dispatch.hpp); tests may pass their own.

#include <functional>
#include <string>
#include <variant>

#include "common/codec.hpp"
#include "state/app_state.hpp"

namespace vornelith::web_remote {

// Either the result (a JSON value) or the error text sent back to the browser.
using DispatchOutcome = std::variant<codec::Json, std::string>;

// Runs synchronously on a thread of the blocking pool; must not throw.
using DispatchFn = std::function<DispatchOutcome(state::AppState& app, const std::string& command, codec::Json params)>;

}  // namespace vornelith::web_remote
