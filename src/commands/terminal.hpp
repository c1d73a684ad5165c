#pragma once
// Opening the user's own terminal emulator in a directory: the preferred one from the settings,
// then $TERMINAL, then a fixed list of common emulators; the first that starts wins, detached.

#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_terminal_commands(CommandTable& table);

namespace terminal {

inline constexpr std::string_view kNoTerminal = "No terminal emulator found. Set the $TERMINAL environment variable.";

// Starts `program` (looked up on PATH, no arguments) in `dir`, detached, with our standard output
// and error. Throws Error "Failed to open terminal: {cause}".
void spawn_detached(const std::string& program, const std::string& dir);
// "xfce" and "gnome" expanded; whether the program started.
bool try_linux_terminal(const std::string& dir, std::string_view program);
// Throws Error with kNoTerminal when nothing started.
void open_terminal_linux(const std::string& dir, const std::string& preferred);

}  // namespace terminal

}  // namespace vornelith::commands
