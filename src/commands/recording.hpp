#pragma once
// The recording commands: a session's recording assembled from its checkpoints and its live tape,
// its facts, export and import of recording files, and keyframes.

#include <cstdint>
#include <optional>
#include <string_view>

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_recording_commands(CommandTable& table);

namespace recording {

// (last event time - header "timestamp") in ms; nothing without a JSON header with a number.
std::optional<int64_t> recording_duration_ms(std::string_view bytes);

}  // namespace recording

}  // namespace vornelith::commands
