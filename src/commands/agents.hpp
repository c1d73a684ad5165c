#pragma once
// The agent commands: the offered agent programs, and the agent configurations (get, list,
// create, update, delete) with the side effects that keep the agent programs in step.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_agent_commands(CommandTable& table);

}  // namespace vornelith::commands
