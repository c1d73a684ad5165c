#pragma once
// The issue commands: listing, detail, creation, update, comments, attachments, statuses, status
// groups, forms, capabilities, sessions from issues and session links.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_issue_commands(CommandTable& table);

}  // namespace vornelith::commands
