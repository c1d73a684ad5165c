#pragma once
// The window's road to the sign-in bridge, compiled apart from the window so that the window's
// unit does not compile the bridge's Clerk client.

#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "common/codec.hpp"

namespace vornelith::quillon {
class ClerkBridge;
}

namespace vornelith::shell {

// The plugin whose commands the bridge answers ("clerk").
bool is_clerk_plugin(std::string_view plugin);
// Whether an event the page emits, by its name, is the bridge's ("plugin-clerk-auth-cb").
bool is_clerk_auth_event(const codec::Json& name);
// Hands the page's event payload to the bridge; blocks (the blocking pool runs it).
void clerk_handle_event(quillon::ClerkBridge& bridge, const codec::Json& payload);
// One command of the bridge, as the page's reply; blocks (the blocking pool runs it).
commands::CommandReply clerk_run(quillon::ClerkBridge& bridge, const std::string& command, const codec::Json& args);

}  // namespace vornelith::shell
