#pragma once
// External editors: which of a fixed table are installed, and opening a directory in one. Editors
// are started with an argument vector, never through a shell, and detached (never our children,
// so none is left unreaped); terminal editors open in a terminal emulator.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"

namespace vornelith::commands {

struct DetectedEditor {
  std::string id;
  std::string name;

  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &DetectedEditor::id), field("name", &DetectedEditor::name));
  }
};

void register_editor_commands(CommandTable& table);

// The table's editors found on PATH, in table order.
std::vector<DetectedEditor> detect_editors();
// Failures are CommandTextError: "Directory does not exist: {}", "No editor found",
// "No terminal emulator found to open {}", "Failed to open editor: {}".
void open_editor(state::AppState& app, const std::string& path, const std::string& editor_id);
void launch_editor(const std::string& path, const std::string& editor_id);

// Neovide's "cd" argument: backslashes doubled, then a backslash before each "|" and each space.
std::string escape_neovide_path(std::string_view path);
// The first executable regular file of that name in PATH's directories.
std::optional<std::string> find_on_path(std::string_view program);

}  // namespace vornelith::commands
