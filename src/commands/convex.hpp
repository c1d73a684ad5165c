#pragma once
// The cloud backend commands of the desktop: the device id, the connection's set-up (which
// registers the device key) and its status, and the hand-over of the signed account credential
// after sign-in. The web remote refuses the first three and does not know the last.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_convex_commands(CommandTable& table);

}  // namespace vornelith::commands
