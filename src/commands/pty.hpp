#pragma once
// The terminal commands: input, size, kill, state, scrollback and the terminal line history.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_pty_commands(CommandTable& table);

}  // namespace vornelith::commands
