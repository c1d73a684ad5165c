/*
 * Forwards to the sign-in bridge: two functions compare a name with the bridge's own constants,
 * and two hand their arguments over on the calling thread, the last moving the answer into a
 * command reply.
 */
#include "shell/window_clerk.hpp"

#include <utility>

#include "quillon/bridge.hpp"

namespace vornelith::shell {

bool is_clerk_plugin(std::string_view plugin) { return plugin == quillon::kClerkPluginName; }

bool is_clerk_auth_event(const codec::Json& name) { return name == codec::Json(std::string(quillon::kAuthEventName)); }

void clerk_handle_event(quillon::ClerkBridge& bridge, const codec::Json& payload) { bridge.handle_event(payload); }

commands::CommandReply clerk_run(quillon::ClerkBridge& bridge, const std::string& command, const codec::Json& args) {
  quillon::BridgeReply answer = bridge.run(command, args);
  return {answer.ok, std::move(answer.value)};
}

}  // namespace vornelith::shell
