#pragma once
// Proposed commit messages and pull-request texts for a session: the prompts that ask an agent
// for a squash subject or a publish message, one non-interactive run of the session's agent
// program with such a prompt, the cleaning of its reply into one line, the local defaults, and
// the checkpoints a publish will carry.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "common/subprocess.hpp"
#include "db/agent_configs.hpp"
#include "session_services/session_services.hpp"
#include "environment/git_records.hpp"
#include "state/app_state.hpp"

namespace vornelith::publishing::git_messages {

struct GitCommitMessageSuggestion {
  std::string message;
  bool generated = false;
  std::optional<std::string> source;  // "agent", "fallback", "stored"; left out when absent
  bool operator==(const GitCommitMessageSuggestion&) const = default;
  static constexpr auto fields() {
    using codec::field;
    using R = GitCommitMessageSuggestion;
    return codec::field_list(field("message", &R::message), field("generated", &R::generated),
                           field("source", &R::source, codec::kSkipNone));
  }
};

struct GitAutoFill {
  std::string title;
  std::string description;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("title", &GitAutoFill::title), field("description", &GitAutoFill::description));
  }
};

struct CheckpointEntry {
  std::string title;
  std::optional<std::string> body;
  bool operator==(const CheckpointEntry&) const = default;
};

struct OneShotInvocation {
  std::vector<std::string> args;
  std::optional<std::string> stdin_text;
  bool operator==(const OneShotInvocation&) const = default;
};

// How long an agent may take, counted from its start (the prompt is written while its output is
// read, so an agent that never reads cannot hold the call); tests shorten it or move the clock.
struct AgentRunLimits {
  std::chrono::milliseconds timeout{45'000};
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// The session's working tree in the session store (made when missing).
std::filesystem::path resolve_session_git_path(state::AppState& app, const session_services::SessionInfo& session);

// The prompt travels on standard input where the agent reads it there, else as the argument
// after "-p" (never through a shell). No agent gets a flag that lifts its permission checks: the
// prompt carries text from outside (commit subjects, issue titles) and the reply needs no tool.
OneShotInvocation build_one_shot_agent_invocation(std::string_view agent_type, const std::string& prompt);

std::string sanitize_generated_commit_message(std::string_view raw);

// Turns a run into its confined form and gives what must be held until it ends (see
// sandboxed_launch::confine_run); empty for a session without the sandbox.
using ConfineRun = std::function<std::shared_ptr<void>(ProcessOptions&)>;

// The cleaned one-line message, or an Error (invalid operation for an agent type that cannot do
// it; internal for everything else). The agent runs in a directory of its own, confined by
// `confine` when that is given.
std::string generate_commit_message_with_agent(const db::AgentConfig& config, const std::string& prompt,
                                               const AgentRunLimits& limits = {}, const ConfineRun& confine = {});

// `commits`: newest first.
std::string build_squash_message_prompt(const session_services::SessionInfo& session, std::string_view base_branch,
                                        const std::vector<environment::CommitSinceBase>& commits);
// `checkpoints`: oldest first; `base_subjects`: in the order to list them.
std::string build_publish_message_prompt(const session_services::SessionInfo& session, std::string_view base_branch,
                                         const std::vector<CheckpointEntry>& checkpoints,
                                         const std::vector<std::string>& base_subjects);

std::string default_squash_commit_message(const session_services::SessionInfo& session,
                                          const std::vector<environment::CommitSinceBase>& commits);
std::string default_publish_commit_message(const session_services::SessionInfo& session);

// The checkpoints from `target` down its first parents to (not including) `last_published`,
// oldest first; the walk stops at the first commit that is not a checkpoint.
std::vector<CheckpointEntry> collect_checkpoints_in_publish_range(const std::filesystem::path& bare_repo,
                                                                  const std::string& target_checkpoint_id,
                                                                  const std::optional<std::string>& last_published);

}  // namespace vornelith::publishing::git_messages

namespace vornelith::publishing::git_messages {

// A pull-request title and description from the session's commits since its base and its change
// counts; no agent, nothing written. A listing or count that fails only leaves its part out.
GitAutoFill generate_pr_autofill_for_state(state::AppState& app, const std::string& session_id);

// The squash subject: refused without commits, the one commit's subject as it is, else the
// session's agent with a local fall-back (never a "source").
GitCommitMessageSuggestion generate_squash_message_for_state(state::AppState& app, const std::string& session_id,
                                                             const AgentRunLimits& limits = {});
// The publish message: the stored one unless `regenerate`, else the agent's or the fall-back
// ("source" always set).
GitCommitMessageSuggestion generate_publish_commit_message_for_state(state::AppState& app,
                                                                     const std::string& session_id, bool regenerate,
                                                                     const std::string& target_checkpoint_id,
                                                                     const AgentRunLimits& limits = {});

}  // namespace vornelith::publishing::git_messages
