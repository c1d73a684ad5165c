#pragma once
// The colour-theme commands: registry search, detail and readme; install, uninstall and load of
// installed themes. They reach the registry through the shared HTTP client.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_theme_commands(CommandTable& table);

}  // namespace vornelith::commands
