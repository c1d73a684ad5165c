#pragma once
// The whole migration tool: command line, data directory, running-application guard, database,
// state file, one body (scan, migrate, undo, or scan then migrate as status events for the
// desktop application's start-up), and the exit status.

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "migrate/conversions.hpp"

namespace vornelith::migrate {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitAppRunning = 2;

struct ToolOptions {
  std::vector<std::string> args;  // without the program name
  std::filesystem::path proc_root = "/proc";
  // The conversions of one run; start-up fills it with the tool's own.
  std::function<std::unique_ptr<Conversions>()> conversions;
};

// Messages as "Error: " + the message in double quotes (escaped).
std::string debug_quoted(std::string_view message);

int run_tool(const ToolOptions& options, std::ostream& out, std::ostream& err);

// From main(): the process's arguments and streams, the tool's own conversions.
int run_command_line(int argc, char** argv);

}  // namespace vornelith::migrate
