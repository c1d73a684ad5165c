#pragma once
// The sandbox commands: the capability of this machine, and the launcher's privileged set-up
// where AppArmor restricts user namespaces.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_sandbox_commands(CommandTable& table);

}  // namespace vornelith::commands
