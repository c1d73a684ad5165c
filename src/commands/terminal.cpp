#include "commands/terminal.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "settings/shared_settings.hpp"

namespace vornelith::commands {

namespace terminal {

namespace {

constexpr std::array<std::string_view, 9> kKnownTerminals = {
    "ghostty", "kitty", "alacritty", "wezterm", "foot", "gnome-terminal", "konsole", "xfce4-terminal", "xterm",
};

std::string expand_alias(std::string_view program) {
  if (program == "xfce") return "xfce4-terminal";
  if (program == "gnome") return "gnome-terminal";
  return std::string(program);
}

}  // namespace

void spawn_detached(const std::string& program, const std::string& dir) {
  // The common detached start: the emulator is never our child, and it gets the open-file limit
  // the program was started with, not the raised one its servers need.
  if (program.empty()) throw Error::user_message(std::string("Failed to open terminal: ") + std::strerror(ENOENT));
  ProcessOptions options;
  options.argv = {program};
  options.cwd = dir;
  try {
    vornelith::spawn_detached(options);
  } catch (const SpawnError& e) {
    throw Error::user_message(std::string("Failed to open terminal: ") + std::strerror(e.error_number));
  }
}

bool try_linux_terminal(const std::string& dir, std::string_view program) {
  try {
    spawn_detached(expand_alias(program), dir);
    return true;
  } catch (const Error&) {
    return false;
  }
}

void open_terminal_linux(const std::string& dir, const std::string& preferred) {
  if (!preferred.empty() && try_linux_terminal(dir, preferred)) return;
  if (const char* value = std::getenv("TERMINAL"); value && utf8::is_valid(value)) {
    try {
      spawn_detached(value, dir);
      return;
    } catch (const Error&) {
    }
  }
  for (auto program : kKnownTerminals) {
    if (try_linux_terminal(dir, program)) return;
  }
  throw Error::user_message(std::string(kNoTerminal));
}

}  // namespace terminal

namespace {

void open_terminal(state::AppState& app, std::string path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) throw Error::user_message("Directory does not exist: " + path);
  std::string preferred = settings::read_settings(*app.settings).terminal.linux;
  terminal::open_terminal_linux(path, preferred);
}

}  // namespace

void register_terminal_commands(CommandTable& table) { table.add("open_terminal", open_terminal, {"path"}); }

}  // namespace vornelith::commands
