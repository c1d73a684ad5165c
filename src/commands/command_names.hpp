#pragma once
// Every command name of the interface, by the area that owns it: the command table registers
// each one, those of areas not landed yet as not available.

#include <span>
#include <string_view>

namespace vornelith::commands {

std::span<const std::string_view> interface_command_names();

}  // namespace vornelith::commands
