#pragma once
// The legacy checkpoint purge: deletes every legacy automatic checkpoint ("auto_update" rows of
// `session_checkpoints`) with its artifact directory, then compacts the database; "--dry-run"
// measures and reports the same figures and changes nothing.

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornelith::purge {

inline constexpr const char* kDryRunFlag = "--dry-run";
inline constexpr const char* kAutoUpdateKind = "auto_update";
inline constexpr const char* kCheckpointsDirName = "checkpoints";

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitAppRunning = 2;

// True when one argument equals "--dry-run" exactly; every other argument is ignored.
bool dry_run_requested(const std::vector<std::string>& args);

struct RunOptions {
  std::vector<std::string> args;  // the command line without the program name
  std::filesystem::path proc_root = "/proc";  // the process table the running-application guard reads
};

// One whole run: the report to `out`, "error: ", "warn: " and "Error: " lines to `err`; returns
// the exit status (kExitOk, kExitFailed, kExitAppRunning).
int run(const RunOptions& options, std::ostream& out, std::ostream& err);

// The whole tool, from main(), over the process's own streams and process table.
int run_command_line(int argc, char** argv);

}  // namespace vornelith::purge
