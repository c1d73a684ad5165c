#pragma once
// The migration tool's command line: the parsed record every body receives, and the usage text.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vornelith::migrate {

struct Args {
  std::string subcommand = "scan";  // the first positional word, validated by the main body
  std::optional<std::string> project;
  std::optional<std::string> session;
  std::optional<std::string> state;
  std::optional<std::string> convex_url;
  bool dry_run = false;
  bool resume = false;
  bool restart = false;
  bool push = false;
  bool include_deleted = false;
  bool app_startup_json = false;
  bool allow_running_app = false;
  bool verbose = false;
  bool operator==(const Args&) const = default;
};

// The process ends here: help (0) or a command-line error (1), with what to print.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The arguments after the program name; `env_convex_url` is $VORNELITH_CONVEX_URL when set to
// valid text. Options and the subcommand may come in any order; an option given twice keeps its
// last value; help exits during the walk, so what follows it is never looked at.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv,
                                         std::optional<std::string> env_convex_url);

// The text -h and --help print (followed by one more line end).
std::string usage_text();

}  // namespace vornelith::migrate
