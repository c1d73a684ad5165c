#include "commands/terminal.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/utf8.hpp"
#include "settings/shared_settings.hpp"

extern char** environ;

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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  int rc = program.empty() ? ENOENT : ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw Error::user_message(std::string("Failed to open terminal: ") + std::strerror(rc));
  // Reaped when it ends, so no zombie stays behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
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
