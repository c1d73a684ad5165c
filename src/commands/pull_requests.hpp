#pragma once
// A session's pull request as the interface reaches it: creation, association refresh, queries,
// the review screen's data, review comments and the thread workflow, verdicts, and the merges on
// the forge or into the parent branch.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_pull_request_commands(CommandTable& table);

}  // namespace vornelith::commands
