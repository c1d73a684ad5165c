#pragma once
// The user's own tool servers: add (stdio or remote, user-wide or for one project), list, remove,
// change their environment values, the project's recommendations and variable names, and the
// re-installation of a project's servers. Every change is announced as "mcp_servers:changed".

#include <string_view>

#include "commands/command_table.hpp"

namespace vornelith::commands {

// What a secret value shows as to the interface; sent back unchanged, the stored value stays.
inline constexpr std::string_view kSecretMask = "••••••••";

void register_mcp_server_commands(CommandTable& table);

}  // namespace vornelith::commands
