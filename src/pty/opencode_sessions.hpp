#pragma once
// OpenCode's conversations ("sessions"), reached only through the `opencode` program's command
// line: the runner, the existence test, import, the empty seed and new session ids.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/subprocess.hpp"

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

// How a run made for a sandboxed session is confined like its agent: turns the run's options into
// the launcher's and returns what must be held until the run ends; `readable` names the files the
// run must read besides its working directory. It throws when the run cannot be confined (the run
// then does not happen). An empty one runs the program as it is.
using Confiner = std::function<std::shared_ptr<void>(ProcessOptions& options,
                                                     const std::vector<std::filesystem::path>& readable)>;

// Which opencode the runs made for a session start, and how they are confined: `program`, the
// executable the session's agent configuration names (empty: `opencode` as found on the search
// path), under `confine`.
struct Runner {
  std::string program;
  Confiner confine;
};

// Runs the runner's opencode with the arguments (standard input /dev/null), in `cwd` when given,
// confined by its confiner when it has one (in a fresh empty directory of ours without `cwd`), and
// gives its output whatever the exit status. Throws OpenCodeError when the program cannot be
// found, confined, started or waited for, or has not exited within `limit` (it is then ended with
// every process it started: "run opencode [...]: no exit within N s").
ProcessOutput run(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd = std::nullopt,
                  const Runner& runner = {}, const std::vector<std::filesystem::path>& readable = {},
                  std::chrono::seconds limit = kRunTimeout);

// Whether OpenCode exports a conversation under the id; every failure counts as no.
bool session_exists(const std::string& session_id, const Runner& runner = {});

// "ses_" and 26 characters drawn from [a-zA-Z0-9].
std::string random_session_id();

// A new id that OpenCode did not know when drawn (after eight known ones, a ninth unchecked).
std::string generate_session_id(const Runner& runner = {});

// Imports a conversation document through a temporary file, run in the working directory.
void import_session(std::string_view document, const std::filesystem::path& cwd, const Runner& runner = {});

// The seed document of an empty conversation (compact JSON).
std::string seed_document(const std::string& session_id, const std::filesystem::path& cwd,
                          const std::string& version, int64_t now_millis);

// Makes sure OpenCode knows the id, importing an empty conversation when it does not.
void seed_empty_session(const std::string& session_id, const std::filesystem::path& cwd,
                        const Runner& runner = {});

}  // namespace vornelith::pty::opencode
