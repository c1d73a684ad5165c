#pragma once
// The checkpoint merge view's commands: the graph of checkpoints still to bring onto the moved
// base, the resolutions and the merge tool of the blocked commit (refused once the run has moved
// off it), the cascade drop of a checkpoint, and a file's diffs against the moved base.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_semantic_merge_commands(CommandTable& table);

}  // namespace vornelith::commands
