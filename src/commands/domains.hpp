#pragma once
// The local domain system's commands: status and one-step setup, hand-made routes, leaf
// certificates from the local CA, and the DNS port's conflict helpers.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_domain_commands(CommandTable& table);

}  // namespace vornelith::commands
