#pragma once
// Guest agents: further agent programs inside a session, each in a terminal of its own under the
// key "<session id>::guest:<tag>". Creating one records and announces it and starts nothing; the
// terminal commands spawn it under the recorded key. Deleting removes the record only.

#include <string>
#include <string_view>

#include "commands/command_table.hpp"

namespace vornelith::commands {

// The agent program's own conversation id for a new guest agent: a fresh OpenCode id for
// "opencode" (not probed for with opencode when the parent session is `sandboxed`), the id derived from the key for "codex" (the same key, the same id), a random
// UUID for every other type. Types compare exactly.
std::string cli_session_id_for_guest(std::string_view agent_type, std::string_view pty_key, bool sandboxed = false);

// 6 characters drawn uniformly from [a-z0-9].
std::string guest_pty_tag();

void register_guest_agent_commands(CommandTable& table);

}  // namespace vornelith::commands
