#include "commands/register.hpp"

namespace vornelith::commands {

void register_all_commands(CommandTable& /*table*/) {
  // One line per area as its commands land, e.g. register_settings_commands(table);
}

}  // namespace vornelith::commands
