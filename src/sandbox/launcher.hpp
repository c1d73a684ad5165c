#pragma once
// The sandbox launcher: reads the profile named on its command line, confines itself with
// Landlock and then becomes the command that follows "--". It never talks to the application.

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "sandbox/profile.hpp"

namespace vornelith::sandbox::launcher {

inline constexpr const char* kUsage = "Usage: vornelith-sandbox --profile <profile.json> -- <command> [args...]";

struct Invocation {
  std::string profile_path;
  std::vector<std::string> command;  // the program, then its arguments, passed on unchanged
};

// Reads the whole argument vector (the launcher's own name first). The profile path follows the
// first "--profile"; the command follows the first "--", which must come after the profile path.
// On a bad command line, the message to print (the usage line or "No command specified after --").
std::variant<Invocation, std::string> parse_args(const std::vector<std::string>& args);

// A launch that cannot go on; what() is the message to print.
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the profile file. Throws LaunchError "Failed to read profile <path>: <reason>"
// or "Failed to parse profile: <reason>".
LaunchProfile read_profile(const std::string& path);

// The whole launcher: returns only when it cannot become the command, with the exit status (1),
// after its message went to standard error.
int run(const std::vector<std::string>& args);

}  // namespace vornelith::sandbox::launcher
