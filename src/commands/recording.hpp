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

// The most bytes get_recording_data and import_recording answer (as one JSON number per byte);
// larger recordings are refused with an error naming their size.
inline constexpr uint64_t kMaxAnsweredRecordingBytes = 8ull << 20;

// (last event time - header "timestamp") in ms; nothing without a JSON header with a number.
std::optional<int64_t> recording_duration_ms(std::string_view bytes);

}  // namespace recording

}  // namespace vornelith::commands
