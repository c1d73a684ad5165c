#pragma once
// The sandbox launcher: reads the profile named on its command line, confines itself with
// Landlock and then becomes the command that follows "--". It never talks to the application.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Reads and checks the profile file. The file must be a regular file (a link is not followed)
// owned by this user with mode 0600: anything else could have been put there by someone other
// than the application. Throws LaunchError "Failed to read profile <path>: <reason>" or "Failed
// to parse profile: <reason>".
LaunchProfile read_profile(const std::string& path);

// Entries of the home directory that hold credentials: never readable through the home rule
// (an entry the user lists in the allowed paths still is, through its own rule).
inline constexpr std::string_view kClosedHomeEntries[] = {
    ".ssh",   ".gnupg", ".aws",           ".azure",     ".config/gcloud",
    ".config/gh", ".git-credentials", ".netrc", ".docker", ".kube",
    ".password-store", ".local/share/keyrings",
};

// What the home rule leaves out below `home`: the credential stores, our data directory and the
// session store's home (`store_home`, empty: the one this process's environment names), which
// holds every session's worktree.
std::vector<std::filesystem::path> closed_home_paths(const std::filesystem::path& home,
                                                     const std::string& store_home);

// The whole launcher: returns only when it cannot become the command, with the exit status (1),
// after its message went to standard error.
int run(const std::vector<std::string>& args);

}  // namespace vornelith::sandbox::launcher
