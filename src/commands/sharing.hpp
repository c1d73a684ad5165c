#pragma once
// The sharing commands of the desktop interface, host side and guest side; the web remote
// refuses them.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_sharing_commands(CommandTable& table);

}  // namespace vornelith::commands
