#pragma once
// The installed fixed-width font families, for the interface's font settings: a family whose name
// says so (mono, code, consol, courier, terminal, fixedsys in any case) is taken as it is; any
// other is taken when its regular face carries FreeType's fixed-width flag.

#include <string>
#include <vector>

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_font_commands(CommandTable& table);

// Unique names in byte order. Reads the fontconfig configuration afresh (FONTCONFIG_FILE is
// honoured); an unreadable configuration or font gives fewer names, never an error.
std::vector<std::string> list_monospace_fonts();

}  // namespace vornelith::commands
