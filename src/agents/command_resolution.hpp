#pragma once
// Finding agent programs: the process PATH, then the user's own tool directories, then the login
// shell (a desktop application started from a menu often has a much shorter PATH than the user's
// terminal, so the last two catch programs installed per user).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornelith::agents {

inline constexpr std::chrono::milliseconds kLoginShellTimeout{5000};

// The existing ones of ~/.local/bin, ~/.npm-global/bin, ~/.local/share/pnpm, ~/go/bin, ~/.cargo/bin
// (only when HOME is set) and /usr/local/bin, in that order. Never fails.
std::vector<std::filesystem::path> extra_search_dirs();

// The executable to start for a fixed program name ("claude", "opencode", ...), or nothing.
// Blocks while the login shell is asked, at most `shell_timeout`; never fails.
std::optional<std::string> resolve_command(const std::string& name,
                                           std::chrono::milliseconds shell_timeout = kLoginShellTimeout);

}  // namespace vornelith::agents
