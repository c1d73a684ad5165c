#pragma once
// Checkpoint titles: a short title and a one-sentence description of the changes since the last
// checkpoint, written by one non-interactive run of the session's agent program.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "common/subprocess.hpp"

namespace vornelith::agents::title_gen {

inline constexpr std::chrono::seconds kTitleTimeout{15};

struct GeneratedTitle {
  std::string title;        // never empty
  std::string description;  // empty when the reply had none

  bool operator==(const GeneratedTitle&) const = default;
  static constexpr std::string_view kRecordName = "GeneratedTitle";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("title", &GeneratedTitle::title),
                           field("description", &GeneratedTitle::description));
  }
};

// Every way title generation fails; the caller logs the text and goes on without a title.
class Error : public std::runtime_error {
 public:
  enum class Kind { UnsupportedAgent, CannotStart, FailedRun, TimedOut, UnreadableReply };

  static Error unsupported_agent(std::string_view agent_type);
  static Error cannot_start(std::string_view system_error);
  static Error failed_run(int exit_code, std::string_view error_output);
  static Error timed_out(std::chrono::seconds limit);
  static Error unreadable_reply(std::string_view reason);

  Kind kind() const { return kind_; }

 private:
  Error(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

struct OneShotCommand {
  std::string program;  // a bare name, looked up on the application's PATH
  std::vector<std::string> args;
  std::string stdin_text;  // written to the program's standard input (the prompt)
  bool operator==(const OneShotCommand&) const = default;
};

// The prompt asking for a TITLE line and a DESCRIPTION line. The diff goes in unchanged: cutting
// it to size is the caller's business.
std::string build_prompt(std::string_view diff, const std::vector<std::string>& recent_conversation);

// The one-shot command line of an agent type, or nothing when the type cannot write titles.
std::optional<OneShotCommand> one_shot_args_for(std::string_view agent_type, std::string_view prompt);

// The text after the first case-insensitive occurrence of `label` anywhere in `line`.
std::optional<std::string> strip_label(std::string_view line, std::string_view label);

// Reads the agent's reply; throws the unreadable-reply Error when no non-empty title is found.
GeneratedTitle parse_response(std::string_view reply);

struct TitleRunOptions {
  std::chrono::milliseconds timeout = kTitleTimeout;
  // The clock the time limit is measured on (tests inject one that jumps ahead).
  std::function<std::chrono::steady_clock::time_point()> clock;
  // For a sandboxed session: turns the run into its confined form (the caller's confinement, the
  // same as the session's agent) and gives what must be held until it ends. Throwing stops the run.
  std::function<std::shared_ptr<void>(ProcessOptions&)> confine;
};

// Builds the prompt, runs the agent's one-shot command in `worktree` (the prompt on standard input,
// VORNELITH_GIT_SHIM_INVOKED=1) and parses its output. Blocks up to the time limit; a run that
// overstays it is killed with its process group. Throws Error.
GeneratedTitle generate_checkpoint_title(std::string_view agent_type, const std::filesystem::path& worktree,
                                         std::string_view diff, const std::vector<std::string>& recent_conversation,
                                         const TitleRunOptions& options = {});

}  // namespace vornelith::agents::title_gen
