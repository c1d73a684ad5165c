#pragma once
// The terminal line history: the lines the interface's terminal view has shown, each stamped with
// when it was collected, kept per session as JSON Lines under "scrollback" in the data directory;
// and how the scrollback shown for a session joins its stored copy and the live buffer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::pty {

struct TerminalLine {
  int64_t ts = 0;
  std::string text;
  bool operator==(const TerminalLine&) const = default;
  static constexpr auto fields() {
    return codec::field_list(codec::field("ts", &TerminalLine::ts), codec::field("text", &TerminalLine::text));
  }
};

namespace line_capture {

// <data_dir>/scrollback/<encoded session id>.jsonl
std::filesystem::path history_path(const std::filesystem::path& data_dir, std::string_view session_id);

// Appends one compact {"ts","text"} object per line; nothing at all for no lines. Internal Errors
// "Failed to open history file: ...", "Failed to write history line: ...", "Failed to flush history file: ...".
void append_to_file(const std::filesystem::path& path, const std::vector<TerminalLine>& lines);

// Every readable, well-formed line in file order; a missing file reads as empty.
std::vector<TerminalLine> read_from_file(const std::filesystem::path& path);

}  // namespace line_capture

// The stored copy followed by the live buffer without the longest start of it that repeats the
// stored copy's end. Linear in the overlap searched; `comparisons`, when given, counts byte
// comparisons made by that search.
std::string combine_stored_and_live_scrollback(const std::optional<std::string>& stored, std::string_view live,
                                               uint64_t* comparisons = nullptr);

// What the local history becomes given a checkpoint's history; nothing when it needs no change.
std::optional<std::string> merge_checkpoint_terminal_history(std::string_view checkpoint, std::string_view local);

}  // namespace vornelith::pty
