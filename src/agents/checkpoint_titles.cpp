#include "agents/checkpoint_titles.hpp"

#include <cstdio>

#include "common/subprocess.hpp"
#include "common/utf8.hpp"

namespace vornelith::agents::title_gen {
namespace {

constexpr std::string_view kPromptHead =
    "You are summarizing a code change for a checkpoint title. Output ONLY two lines, no preamble:\n"
    "TITLE: <short title, max 60 characters, imperative mood>\n"
    "DESCRIPTION: <one-sentence description of what changed and why>\n"
    "\n"
    "Recent conversation context (for tone / what the user was working on):\n";
constexpr std::string_view kPromptMiddle = "\n\nDiff to summarize:\n";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Double-quoted with escapes, so an odd agent type stays readable in a log line.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::size_t count_chars(std::string_view valid_utf8) {
  std::size_t n = 0;
  for (unsigned char c : valid_utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

Error Error::unsupported_agent(std::string_view agent_type) {
  return {Kind::UnsupportedAgent, "agent type " + quoted(agent_type) + " not supported for title generation"};
}
Error Error::cannot_start(std::string_view system_error) {
  return {Kind::CannotStart, "could not spawn agent: " + std::string(system_error)};
}
Error Error::failed_run(int exit_code, std::string_view error_output) {
  return {Kind::FailedRun,
          "agent process exited non-zero (" + std::to_string(exit_code) + "): " + std::string(error_output)};
}
Error Error::timed_out(std::chrono::seconds limit) {
  return {Kind::TimedOut, "agent process timed out after " + std::to_string(limit.count()) + "s"};
}
Error Error::unreadable_reply(std::string_view reason) {
  return {Kind::UnreadableReply, "could not parse agent output: " + std::string(reason)};
}

std::string build_prompt(std::string_view diff, const std::vector<std::string>& recent_conversation) {
  std::string conversation;
  if (recent_conversation.empty()) {
    conversation = "(no recent conversation)";
  } else {
    for (std::size_t i = 0; i < recent_conversation.size(); ++i) {
      if (i > 0) conversation += "\n---\n";
      conversation += recent_conversation[i];
    }
  }
  std::string prompt;
  prompt.reserve(kPromptHead.size() + conversation.size() + kPromptMiddle.size() + diff.size() + 1);
  prompt.append(kPromptHead).append(conversation).append(kPromptMiddle).append(diff).append("\n");
  return prompt;
}

std::optional<OneShotCommand> one_shot_args_for(std::string_view agent_type, std::string_view prompt) {
  // Only Claude Code has a cheap non-interactive mode with a model choice; the configured
  // executable is not used, the program is found on PATH. The prompt holds the worktree diff, so
  // it goes to standard input: an argument would be readable by any local user in /proc.
  if (agent_type == "claude-code")
    return OneShotCommand{"claude", {"-p", "--model", "claude-haiku-4-5"}, std::string(prompt)};
  return std::nullopt;
}

std::optional<std::string> strip_label(std::string_view line, std::string_view label) {
  if (label.size() > line.size()) return std::nullopt;
  for (std::size_t at = 0; at + label.size() <= line.size(); ++at) {
    bool match = true;
    for (std::size_t i = 0; i < label.size() && match; ++i)
      match = ascii_lower(line[at + i]) == ascii_lower(label[i]);
    if (match) return std::string(line.substr(at + label.size()));
  }
  return std::nullopt;
}

GeneratedTitle parse_response(std::string_view reply) {
  GeneratedTitle result;
  std::size_t start = 0;
  while (start <= reply.size()) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = trim(reply.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    // A line holding both labels is a title line.
    if (auto title = strip_label(line, "TITLE:")) {
      result.title = std::string(trim(*title));
    } else if (auto description = strip_label(line, "DESCRIPTION:")) {
      result.description = std::string(trim(*description));
    }
  }
  if (result.title.empty()) {
    std::size_t chars = count_chars(utf8::to_valid(reply));
    throw Error::unreadable_reply("no TITLE line in response (got " + std::to_string(chars) + " chars)");
  }
  return result;
}

GeneratedTitle generate_checkpoint_title(std::string_view agent_type, const std::filesystem::path& worktree,
                                         std::string_view diff, const std::vector<std::string>& recent_conversation,
                                         const TitleRunOptions& options) {
  std::string prompt = build_prompt(diff, recent_conversation);
  auto command = one_shot_args_for(agent_type, prompt);
  if (!command) throw Error::unsupported_agent(agent_type);

  ProcessOptions run;
  run.argv.push_back(command->program);
  run.argv.insert(run.argv.end(), command->args.begin(), command->args.end());
  run.cwd = worktree;
  run.stdin_data = command->stdin_text;
  // This run is the application's own work: its git calls pass the shim like the application's.
  run.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
  run.timeout = options.timeout;
  run.clock = options.clock;

  ProcessResult result;
  try {
    std::shared_ptr<void> held;
    if (options.confine) {
      try {
        held = options.confine(run);
      } catch (const std::exception& e) {
        throw Error::cannot_start(std::string("the sandbox could not be set up: ") + e.what());
      }
    }
    result = run_process(run);
  } catch (const SpawnError& e) {
    throw Error::cannot_start(e.what());
  }
  // Killed with its group rather than left running: nobody would wait for it any more.
  if (result.timed_out)
    throw Error::timed_out(std::chrono::duration_cast<std::chrono::seconds>(options.timeout));
  if (result.exit_code != 0) throw Error::failed_run(result.exit_code, utf8::to_valid(result.err));
  return parse_response(utf8::to_valid(result.out));
}

}  // namespace vornelith::agents::title_gen
