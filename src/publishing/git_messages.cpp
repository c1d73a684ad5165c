/*
 * Proposes the texts for a session's pull request, squash commit and publish commit. The entry
 * points at the end look up the session, read commits or checkpoints from git, and choose between
 * text computed locally and text written by the session's configured agent. For an agent text, a
 * prompt builder makes the question, one command-line run answers it in a temporary directory, and
 * the sanitizer cuts the answer down to a single line. The local fallback is computed before the
 * agent starts, so an exception from the run is logged and still yields a message. Each call works
 * from its arguments, the database and the repositories; only the loggers outlive it.
 */
#include "publishing/git_messages.hpp"

#include <git2.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/paths.hpp"
#include "common/log.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "environment/git_door.hpp"
#include "session_services/sandboxed_launch.hpp"
#include "session_services/session_workspace.hpp"
#include "environment/git_service.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "environment/git2.hpp"
#include "pty/agent_state.hpp"

namespace vornelith::publishing::git_messages {

namespace {

constexpr const char* kWhitespace = " \t\r\n\v\f";

// The result is a view into the caller's storage, so that text must outlive it; code here that
// returns or stores the result copies it into a std::string first. Empty and all-whitespace input
// both give an empty view.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e - b + 1);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void strip_char(std::string_view& s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
}

// Lines split at line feeds, a carriage return before the feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The result holds at least one element, because the last piece is pushed even when it is empty:
  // "" gives one empty line and "a\r\nb\n" gives "a", "b", "". Callers rely on this when they take
  // front(). A carriage return on a last line without a feed stays. The views point into the text
  // passed in.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// A title of nothing but whitespace counts as no title, so the prompts do not carry a blank value.
std::string session_title_or_untitled(const session_services::SessionInfo& session) {
  auto t = session.title ? trim(*session.title) : std::string_view{};
  return t.empty() ? "Untitled session" : std::string(t);
}

// The part of the branch name after its last "/" (the whole name without one).
std::string branch_leaf(const std::string& branch) {
  // For example, "feature/login" gives "login", "main" gives "main", and a name ending in a slash
  // gives an empty string.
  auto slash = branch.rfind('/');
  return slash == std::string::npos ? branch : branch.substr(slash + 1);
}

std::string output_detail(const std::string& bytes) { return std::string(trim(utf8::to_valid(bytes))); }

// A directory of our own for one run, removed with everything in it when the run ends. It lies
// in our data directory: in the shared /tmp a sandboxed agent could plant settings in it first.
class RunDir {
 public:
  RunDir() {
    try {
      path_ = fs::make_private_temp_dir(paths::run_temp_dir(), "vornelith-agent-");
    } catch (const fs::FsError& e) {
      throw Error::internal(fmt::format("Failed to create temp dir: {}", e.what()));
    }
  }
  ~RunDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process; leftovers are then simply left behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Copying is off because two objects holding the same path would each remove the directory, the
  // first one while the other is still using it.
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::filesystem::path resolve_session_git_path(state::AppState& app, const session_services::SessionInfo& session) {
  return session_services::session_workspace::require_ruzorivuv_worktree(app, session.id);
}

// The prompt travels on standard input for claude-code and codex, where codex is told so by the
// final "-". For opencode and gemini-cli it is the argument after "-p", so it counts towards the
// system's limit on argument size, and no input text is set. Other agent types throw before a
// process is started.
OneShotInvocation build_one_shot_agent_invocation(std::string_view agent_type, const std::string& prompt) {
  if (agent_type == "claude-code") return {{"-p"}, prompt};
  if (agent_type == "codex") return {{"-c", "check_for_update_on_startup=false", "-a", "never", "exec", "-"}, prompt};
  if (agent_type == "opencode" || agent_type == "gemini-cli") return {{"-p", prompt}, std::nullopt};
  throw Error::invalid_operation(
      fmt::format("Agent type '{}' cannot generate a commit message automatically.", agent_type));
}

// Returns the first line that still has text after cleaning; later lines are dropped, even when
// the agent wrote a body. Given a line of three backticks followed by the line Commit message:
// "Fix login", the fence is skipped, the label and then the quotes come off, and "Fix login" is
// returned. An empty result means that nothing usable was found, which the caller turns into an
// error.
std::string sanitize_generated_commit_message(std::string_view raw) {
  const std::string clean = pty::strip_ansi(raw);
  for (auto line : split_lines(clean)) {
    line = trim(line);
    if (line.empty() || starts_with(line, "```")) continue;
    // The label is 15 characters with its colon, the same number that is removed below, so the two
    // must change together. Only these two spellings are recognised.
    if (line.size() > 14 && (starts_with(line, "Commit message:") || starts_with(line, "commit message:")))
      line.remove_prefix(15);
    line = trim(line);
    // The order matters for nested marks: backticks around double quotes around single quotes all
    // come off in one pass, while the reverse nesting would leave the inner ones. A line made only
    // of such marks becomes empty, and the loop moves on to the next.
    strip_char(line, '`');
    strip_char(line, '"');
    strip_char(line, '\'');
    while (starts_with(line, "- ")) line.remove_prefix(2);
    while (starts_with(line, "* ")) line.remove_prefix(2);
    line = trim(line);
    if (!line.empty()) return std::string(line);
  }
  return {};
}

// Every failure leaves as an exception, including an empty answer, so a returned string is never
// empty. The callers hold a fallback for that case.
std::string generate_commit_message_with_agent(const db::AgentConfig& config, const std::string& prompt,
                                               const AgentRunLimits& limits, const ConfineRun& confine) {
  // Declared first so that it is destroyed last: the directory is the run's working directory and
  // must still exist while the process runs and while the confinement is released.
  RunDir dir;
  auto invocation = build_one_shot_agent_invocation(config.agent_type, prompt);
  ProcessOptions o;
  o.argv = {config.executable_path};
  o.argv.insert(o.argv.end(), invocation.args.begin(), invocation.args.end());
  o.cwd = dir.path();
  o.env["NO_COLOR"] = "1";
  o.env["CI"] = "1";
  o.stdin_data = invocation.stdin_text;
  // The limit covers writing the prompt too: it is fed while the output is drained.
  o.timeout = limits.timeout;
  o.clock = limits.clock;
  // Confinement comes after all the options are set because it receives them by reference and may
  // rewrite them. What it returns is held until this function ends, past the run. If it throws,
  // the agent is not started at all.
  std::shared_ptr<void> held = confine ? confine(o) : nullptr;
  ProcessResult r;
  try {
    r = run_process(o);
  } catch (const SpawnError& e) {
    throw Error::internal(fmt::format("Failed to run {}: {}", config.agent_type, std::strerror(e.error_number)));
  }
  // Checked before the exit status, so that a run stopped by the limit is reported as a timeout
  // and not as an agent failure with whatever output it had left.
  if (r.timed_out) throw Error::internal("Timed out while generating a commit message.");
  if (!r.success()) {
    // Standard error is preferred as the explanation; standard output is used when the former is
    // blank, for agents that print their errors there.
    auto detail = output_detail(r.err);
    if (detail.empty()) detail = output_detail(r.out);
    throw Error::internal(fmt::format("{} could not generate a commit message: {}", config.agent_type, detail));
  }
  // The output is made valid UTF-8 before the cleaning, since the message goes on as text and an
  // agent may print any bytes.
  auto message = sanitize_generated_commit_message(utf8::to_valid(r.out));
  if (message.empty()) throw Error::internal(fmt::format("{} returned an empty commit message.", config.agent_type));
  return message;
}

std::string build_squash_message_prompt(const session_services::SessionInfo& session, std::string_view base_branch,
                                        const std::vector<environment::CommitSinceBase>& commits) {
  std::vector<std::string> lines = {
      "Write one git commit subject line that summarizes this stack of commits as a single commit.",
      "Requirements:",
      "- Return exactly one commit subject line and nothing else.",
      "- Do not mention squash, squashing, or merge mechanics.",
      "- Do not use bullets, numbering, quotes, code fences, or commentary.",
      "- Capture the combined intent of the changes in clear, specific language.",
      "",
      "Session title: " + session_title_or_untitled(session),
      "Branch: " + session.branch_name.value_or("unknown"),
      "Base branch: " + std::string(base_branch),
      "",
      "Commit subjects, oldest first:",
  };
  size_t n = 0;
  // The commits arrive newest first, so they are walked backwards to match the heading "oldest
  // first". A list of C, B, A is written as "1. A", "2. B", "3. C".
  for (auto it = commits.rbegin(); it != commits.rend(); ++it)
    lines.push_back(fmt::format("{}. {}", ++n, trim(it->subject)));
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Expects the checkpoints oldest first, as collect_checkpoints_in_publish_range returns them, and
// numbers them in that order. Optional facts such as the issue title and the pull request number
// get a line only when present, while an empty checkpoint or style list gets a placeholder so that
// its heading does not stand alone.
std::string build_publish_message_prompt(const session_services::SessionInfo& session, std::string_view base_branch,
                                         const std::vector<CheckpointEntry>& checkpoints,
                                         const std::vector<std::string>& base_subjects) {
  std::vector<std::string> lines = {
      fmt::format("Write one git commit message that summarizes the changes about to be pushed to '{}'.",
                  session.branch_name.value_or("unknown")),
      "Requirements:",
      "- Return only the commit message body. No commentary, no code fences, no labels like \"Commit message:\".",
      "- First line is a concise subject line (under ~72 chars). Optional blank line and short body afterward.",
      "- Match the style of the recent commits on the base branch (verb tense, voice, scope prefixes if used).",
      "- Prioritize the linked issue title or session title for the subject line; treat the checkpoint titles",
      "as supporting context that may be too granular to include verbatim.",
      "- Do not mention publish, projection, vornelith, or merge mechanics. Describe the user-visible change.",
      "",
      "Session title: " + session_title_or_untitled(session),
      "Session branch: " + session.branch_name.value_or("unknown"),
      "Base branch: " + std::string(base_branch),
  };
  if (session.issue_title && !trim(*session.issue_title).empty())
    lines.push_back("Linked issue title: " + std::string(trim(*session.issue_title)));
  if (session.pr_number) lines.push_back(fmt::format("Linked PR number: #{}", *session.pr_number));
  lines.push_back("");
  lines.push_back("Checkpoints in this publish (oldest first):");
  if (checkpoints.empty()) lines.push_back("(no explicit checkpoint titles)");
  for (size_t i = 0; i < checkpoints.size(); ++i) {
    std::string item = fmt::format("{}. {}", i + 1, checkpoints[i].title);
    // Only the first line of the body is indented under its number; further lines keep the
    // indentation they came with.
    if (checkpoints[i].body) item += "\n   " + std::string(trim(*checkpoints[i].body));
    lines.push_back(std::move(item));
  }
  lines.push_back("");
  lines.push_back(fmt::format("Last commits on base '{}' for style reference:", base_branch));
  if (base_subjects.empty()) lines.push_back("(no upstream history available)");
  for (size_t i = 0; i < base_subjects.size(); ++i) lines.push_back(fmt::format("{}. {}", i + 1, trim(base_subjects[i])));
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The order goes from most to least specific: the subject of a lone commit, the session title, the
// subject of the oldest commit (the last in the list), then the end of the branch name. A branch
// such as "feature/" has a blank end and gives "Update changes".
std::string default_squash_commit_message(const session_services::SessionInfo& session,
                                          const std::vector<environment::CommitSinceBase>& commits) {
  if (commits.size() == 1) return std::string(trim(commits.front().subject));
  if (session.title && !trim(*session.title).empty()) return std::string(trim(*session.title));
  if (!commits.empty()) return std::string(trim(commits.back().subject));
  if (!session.branch_name) return "Update changes";
  auto leaf = branch_leaf(*session.branch_name);
  return trim(leaf).empty() ? "Update changes" : leaf;
}

// The issue title comes before the session title, the same priority that the publish prompt asks
// of the agent.
std::string default_publish_commit_message(const session_services::SessionInfo& session) {
  if (session.issue_title && !trim(*session.issue_title).empty()) return std::string(trim(*session.issue_title));
  if (session.title && !trim(*session.title).empty()) return std::string(trim(*session.title));
  if (!session.branch_name) return "Update";
  return branch_leaf(*session.branch_name);
}

// Walks from the target back along first parents and returns the checkpoints oldest first. The
// last published checkpoint is excluded, so a target equal to it gives an empty list. The walk
// also ends at a commit that is not a checkpoint, at a root commit, at a commit that cannot be
// read, or at a repeated one; what was gathered until then is still returned. Only a repository
// that does not open or a malformed id throws.
std::vector<CheckpointEntry> collect_checkpoints_in_publish_range(const std::filesystem::path& bare_repo,
                                                                  const std::string& target_checkpoint_id,
                                                                  const std::optional<std::string>& last_published) {
  static auto logger = log::get("vornelith::domain::git_messages");
  // libgit2 has to be initialised before any other of its functions is called, so this stays ahead
  // of the open.
  environment::git2_init();
  git_repository* raw = nullptr;
  // Where the project's checkout is its store (a clone made into the store root), the checkpoints
  // are in that checkout's repository: open whichever kind stands at the path, searching no parent.
  int rc = environment::git_door::open_ext(&raw, bare_repo.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc < 0) throw Error::internal(fmt::format("open substrate bare repo: {}", environment::git2_message(rc)));
  environment::RepoPtr repo(raw);
  git_oid target;
  // The size is tested as well because git_oid_fromstr reads just the first 40 hex digits and
  // would accept a longer string. In that case rc is not negative and there is no library error to
  // quote, hence the separate "invalid length" text.
  if ((rc = git_oid_fromstr(&target, target_checkpoint_id.c_str())) < 0 || target_checkpoint_id.size() != GIT_OID_HEXSZ)
    throw Error::invalid_operation(fmt::format("target_checkpoint_id {} is not a valid git oid: {}",
                                               target_checkpoint_id,
                                               rc < 0 ? environment::git2_message(rc) : "invalid length"));
  std::optional<git_oid> stop;
  if (last_published) {
    git_oid id;
    if ((rc = git_oid_fromstr(&id, last_published->c_str())) < 0 || last_published->size() != GIT_OID_HEXSZ)
      throw Error::invalid_operation(fmt::format("last_published_checkpoint_id is not a valid git oid: {}",
                                                 rc < 0 ? environment::git2_message(rc) : "invalid length"));
    stop = id;
  }

  std::vector<CheckpointEntry> entries;
  std::set<std::string> visited;
  git_oid current = target;
  for (;;) {
    // Tested before the lookup, so the stop commit is never loaded and need not exist in this
    // repository.
    if (stop && git_oid_equal(&current, &*stop)) break;
    const std::string hex = environment::oid_to_hex(current);
    // Insert reports false for an id already seen, which guarantees that the loop ends.
    if (!visited.insert(hex).second) {
      logger->warn("collect_checkpoints_in_publish_range: cycle at {}; stopping walk", hex);
      break;
    }
    git_commit* c = nullptr;
    if ((rc = git_commit_lookup(&c, repo.get(), &current)) < 0) {
      logger->debug("collect_checkpoints_in_publish_range: find_commit({}) failed: {}", hex,
                    environment::git2_message(rc));
      break;
    }
    environment::CommitPtr commit(c);
    const char* raw_message = git_commit_message(c);
    // A message that is missing or not valid UTF-8 becomes empty, so it has no kind line and ends
    // the walk below.
    std::string message = raw_message && utf8::is_valid(raw_message) ? raw_message : "";
    auto lines = split_lines(message);
    // A checkpoint is recognised by a line that begins with "Vornelith-Kind:" and has some value
    // after it; the bare key does not count. The 15 is the length of that key.
    bool is_checkpoint = std::any_of(lines.begin(), lines.end(), [](std::string_view l) {
      return l.size() >= 15 && starts_with(l, "Vornelith-Kind:") && !trim(l.substr(15)).empty();
    });
    if (!is_checkpoint) break;
    CheckpointEntry entry;
    entry.title = std::string(trim(lines.front()));
    // Skips the rest of the first paragraph, so the body starts after the first blank line. For
    // "Fix login", "", "Handle null", "", "Vornelith-Kind: x", the index stops at 1, the body
    // begins at 2 and ends at the key line, giving "Handle null" once trimmed. With no blank line
    // the index passes the end and there is no body.
    size_t i = 1;
    while (i < lines.size() && !trim(lines[i]).empty()) ++i;
    std::string body;
    bool first = true;
    for (++i; i < lines.size(); ++i) {
      if (lines[i].size() >= 10 && starts_with(lines[i], "Vornelith-")) break;
      if (!first) body += '\n';
      body += lines[i];
      first = false;
    }
    auto trimmed = trim(body);
    if (!trimmed.empty()) entry.body = std::string(trimmed);
    // A checkpoint without a title is left out of the list, but the walk goes on through its
    // parent.
    if (!entry.title.empty()) entries.push_back(std::move(entry));
    if (git_commit_parentcount(c) == 0) break;
    // The id is copied by value because the pointer belongs to the commit, which is released at
    // the end of this pass.
    current = *git_commit_parent_id(c, 0);
  }
  std::reverse(entries.begin(), entries.end());
  return entries;
}

}  // namespace vornelith::publishing::git_messages

namespace vornelith::publishing::git_messages {

namespace {

auto proposals_logger() { return log::get("vornelith::domain::git_messages"); }

session_services::SessionInfo session_or_not_found(const std::shared_ptr<session_services::SessionManagerApi>& manager, const std::string& session_id) {
  auto session = manager->get_session(session_id);
  if (!session) throw Error::not_found("Session not found");
  return *session;
}

// A session without a recorded base branch is compared with "main".
std::string base_of(const session_services::SessionInfo& session) { return session.base_branch.value_or("main"); }

// A sandboxed session's proposal runs are confined like its agent: the agent's settings (and
// the hooks in them) are the confined agent's to write.
ConfineRun confinement_of(state::AppState& app, const session_services::SessionInfo& session) {
  if (!session.sandboxed) return {};
  // The closure copies the session but refers to the application state, which therefore has to
  // outlive it. By the time it is called the working directory is the run's own temporary
  // directory. A session that is not sandboxed gets an empty function instead, and the run then
  // skips confinement.
  return [&app, session](ProcessOptions& o) {
    return session_services::sandboxed_launch::confine_run(app, session, "commit-message", o.cwd.value_or("."), o);
  };
}

// A log that cannot be read looks the same as no commits. The pull request text then falls back to
// the session's title or branch, while the squash proposal is refused as having nothing to
// summarize.
std::vector<environment::CommitSinceBase> commits_since(const environment::GitService& repo, const std::string& base) {
  try {
    return repo.commit_log_since_base(base);
  } catch (const std::exception&) {
    return {};
  }
}

const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// Uses no agent. A lone commit names the pull request; with several or none, the session title
// does, then the end of the branch name.
GitAutoFill generate_pr_autofill_for_state(state::AppState& app, const std::string& session_id) {
  const session_services::SessionInfo session = session_or_not_found(session_services::session_manager_of(app), session_id);
  const std::string base = base_of(session);
  const auto repo = environment::GitService::open(resolve_session_git_path(app, session).string());
  const auto commits = commits_since(repo, base);
  GitAutoFill fill;
  if (commits.size() == 1)
    fill.title = commits.front().subject;
  else if (session.title)
    fill.title = *session.title;
  else if (session.branch_name)
    fill.title = branch_leaf(*session.branch_name);
  if (!commits.empty()) {
    fill.description = "## Changes\n\n";
    for (const auto& c : commits) fill.description += fmt::format("- {}\n", c.subject);
  }
  // The statistics are an extra: if they fail, the title and the commit list are returned without
  // them. One changed file with three insertions and no deletions reads "1 file changed, 3
  // insertions(+), 0 deletions(-)".
  try {
    const auto stats = repo.diff_stats_since_base(base);
    fill.description += fmt::format("\n---\n{} file{} changed, {} insertion{}(+), {} deletion{}(-)\n",
                                    stats.files_changed, plural(stats.files_changed), stats.insertions,
                                    plural(stats.insertions), stats.deletions, plural(stats.deletions));
  } catch (const std::exception&) {
  }
  return fill;
}

// The second value of the result is true only when the agent wrote the text. Unknown sessions, an
// empty commit list and a failed configuration lookup throw to the caller; only building and
// running the agent prompt is covered by the fallback.
GitCommitMessageSuggestion generate_squash_message_for_state(state::AppState& app, const std::string& session_id,
                                                             const AgentRunLimits& limits) {
  const auto manager = session_services::session_manager_of(app);
  const session_services::SessionInfo session = session_or_not_found(manager, session_id);
  const std::string base = base_of(session);
  const auto repo = environment::GitService::open(resolve_session_git_path(app, session).string());
  const auto commits = commits_since(repo, base);
  if (commits.empty()) throw Error::invalid_operation("There are no unpublished commits to summarize.");
  const std::string fallback = default_squash_commit_message(session, commits);
  // The single subject already is the summary, so neither the configuration lookup nor an agent
  // run is needed.
  if (commits.size() == 1) return {fallback, false, std::nullopt};
  const db::AgentConfig config = db::get_agent_config(app.database(), session.agent_config_id);
  try {
    return {generate_commit_message_with_agent(config, build_squash_message_prompt(session, base, commits), limits,
                                               confinement_of(app, session)),
            true, std::nullopt};
  } catch (const std::exception& e) {
    proposals_logger()->warn("Falling back to a local squash commit message for session {}: {}", session_id, e.what());
    return {fallback, false, std::nullopt};
  }
}

// The last value of the result tells where the text came from: "stored", "agent" or "fallback".
GitCommitMessageSuggestion generate_publish_commit_message_for_state(state::AppState& app,
                                                                     const std::string& session_id, bool regenerate,
                                                                     const std::string& target_checkpoint_id,
                                                                     const AgentRunLimits& limits) {
  const auto manager = session_services::session_manager_of(app);
  const session_services::SessionInfo session = session_or_not_found(manager, session_id);
  const auto state = db::get_session_transactional_state(app.database(), session_id);
  // A message kept from before is returned unchanged, ahead of any git work or agent run, unless
  // the caller asks to regenerate it. A blank one is treated as absent.
  if (!regenerate && state && state->last_publish_commit_message &&
      !trim(*state->last_publish_commit_message).empty())
    return {*state->last_publish_commit_message, false, std::string("stored")};
  const std::string base = base_of(session);
  const std::filesystem::path project_path = manager->project_path_for_session(session_id);
  std::vector<std::string> style;
  // The style examples are optional. A failure part way through clears those already gathered, and
  // the prompt then says that no history is available.
  try {
    const auto repo = environment::GitService::open(project_path.string());
    for (const auto& c : repo.commit_log_page(0, 10, base, std::nullopt).commits) {
      // Only the subject line is wanted. Without a line feed, find gives npos and substr takes the
      // whole message.
      const auto end = c.message.find('\n');
      style.push_back(c.message.substr(0, end));
    }
  } catch (const std::exception&) {
    style.clear();
  }
  std::vector<CheckpointEntry> checkpoints;
  std::optional<db::Project> project;
  try {
    project = db::get_project(app.database(), session.project_id);
  } catch (const Error& e) {
    // Other Error codes leave the project unset, and the proposal goes on without checkpoints.
    if (e.code() == Error::Code::Internal) throw;  // no database
  }
  // Without a clone URL, or a store path derived from it, the checkpoint list stays empty and the
  // target id is not looked at. When the walk does run, its errors reach the caller, because this
  // stands outside the try block that leads to the fallback. With no earlier publish recorded, the
  // walk has no stop commit.
  if (project && project->clone_url && !project->clone_url->empty()) {
    if (auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *project->clone_url))
      checkpoints = collect_checkpoints_in_publish_range(*bare, target_checkpoint_id,
                                                         state ? state->last_published_checkpoint_id : std::nullopt);
  }
  const std::string fallback = default_publish_commit_message(session);
  const db::AgentConfig config = db::get_agent_config(app.database(), session.agent_config_id);
  try {
    return {generate_commit_message_with_agent(config, build_publish_message_prompt(session, base, checkpoints, style),
                                               limits, confinement_of(app, session)),
            true, std::string("agent")};
  } catch (const std::exception& e) {
    proposals_logger()->warn("Falling back to a local publish commit message for session {}: {}", session_id, e.what());
    return {fallback, false, std::string("fallback")};
  }
}

}  // namespace vornelith::publishing::git_messages
