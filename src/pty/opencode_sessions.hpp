#pragma once
// OpenCode's conversations ("sessions"), reached only through the `opencode` program's command
// line: the runner, the existence test, import, the empty seed and new session ids.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::pty::opencode {

// The message is the whole report ("OpenCode binary not found", "opencode import failed: ...").
class OpenCodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProcessOutput {
  int exit_code = -1;  // -1 when the program ended by a signal
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

// A run that takes longer is killed and reported as an error: a hung program must not hold the
// spawn of a session for ever.
inline constexpr std::chrono::seconds kRunTimeout{120};

// Runs `opencode` with the arguments (standard input /dev/null), in `cwd` when given, and gives
// its output whatever the exit status. Throws OpenCodeError when the program cannot be found,
// started or waited for.
ProcessOutput run(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Whether OpenCode exports a conversation under the id; every failure counts as no.
bool session_exists(const std::string& session_id);

// "ses_" and 26 characters drawn from [a-zA-Z0-9].
std::string random_session_id();

// A new id that OpenCode did not know when drawn (after eight known ones, a ninth unchecked).
std::string generate_session_id();

// Imports a conversation document through a temporary file, run in the working directory.
void import_session(std::string_view document, const std::filesystem::path& cwd);

// The seed document of an empty conversation (compact JSON).
std::string seed_document(const std::string& session_id, const std::filesystem::path& cwd,
                          const std::string& version, int64_t now_millis);

// Makes sure OpenCode knows the id, importing an empty conversation when it does not.
void seed_empty_session(const std::string& session_id, const std::filesystem::path& cwd);

}  // namespace vornelith::pty::opencode
