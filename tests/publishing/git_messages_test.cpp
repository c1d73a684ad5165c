// Commit-message prompts, defaults, the reply cleaner, the checkpoint walk, and one-shot agent
// runs against fake agent programs written by the tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "common/error.hpp"
#include "db/database.hpp"
#include "publishing/git_messages.hpp"
#include "environment/git_fixture.hpp"
#include "environment/git_write_fixture.hpp"

namespace vornelith::publishing::git_messages {
namespace {

using ::testing::HasSubstr;
using environment::testing::git;
using environment::testing::read_text;
using environment::testing::write_script;
namespace stdfs = std::filesystem;

// Only Error is caught; another exception type escapes and fails the test. The fixed text for a
// missing throw matches no expected message, so a call that wrongly succeeds shows up in the
// comparison.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.display();
  }
  return "(no error)";
}

// The first line with content wins, after fences, escape sequences, label and quotes are stripped.
// The label needs its colon: "Commit message" stays a subject, "Commit message:" leaves nothing.
// All three dashes go from "- - - nested", but "* - * item" loses only its first star. Input with
// no usable text gives an empty string, which the agent run turns into an error.
TEST(CommitMessageSanitizer, Table) {
  struct Case {
    std::string raw, expected;
  };
  const std::vector<Case> cases = {
      {"```text\nCommit message: `Fix the login form`\n```\n", "Fix the login form"},
      {"- Add retries to the fetch\n\nLonger body that is dropped.\n", "Add retries to the fetch"},
      {"```\n\n```\n", ""},
      {"\x1b[1m\"Bold subject\"\x1b[0m\r\nsecond\r\n", "Bold subject"},
      {"commit message: 'quoted'", "quoted"},
      {"Commit message:", ""},
      {"Commit message", "Commit message"},
      {"* - * item", "- * item"},
      {"- - - nested", "nested"},
      {"   \n\t\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(sanitize_generated_commit_message(c.raw), c.expected);
  }
}

// Issue and pull-request number default to unset, which is what leaves the "Linked" lines out of
// the publish prompt. Title and branch have no default, so each test states whether they are
// present.
session_services::SessionInfo session(std::optional<std::string> title, std::optional<std::string> branch,
                    std::optional<std::string> issue = std::nullopt, std::optional<int64_t> pr = std::nullopt) {
  session_services::SessionInfo s;
  s.id = "s1";
  s.title = std::move(title);
  s.branch_name = std::move(branch);
  s.issue_title = std::move(issue);
  s.pr_number = pr;
  return s;
}

// Commits go in newest first (c3, c2, c1) and the prompt numbers them oldest first. Title and
// subjects are trimmed, and an unset branch prints as "unknown".
TEST(CommitMessagePrompts, SquashPromptByteForByte) {
  std::vector<environment::CommitSinceBase> commits = {{"c3", " third "}, {"c2", "second"}, {"c1", "first"}};
  EXPECT_EQ(build_squash_message_prompt(session("  Login  ", std::nullopt), "main", commits),
            "Write one git commit subject line that summarizes this stack of commits as a single commit.\n"
            "Requirements:\n"
            "- Return exactly one commit subject line and nothing else.\n"
            "- Do not mention squash, squashing, or merge mechanics.\n"
            "- Do not use bullets, numbering, quotes, code fences, or commentary.\n"
            "- Capture the combined intent of the changes in clear, specific language.\n"
            "\n"
            "Session title: Login\n"
            "Branch: unknown\n"
            "Base branch: main\n"
            "\n"
            "Commit subjects, oldest first:\n"
            "1. first\n"
            "2. second\n"
            "3. third\n");
}

// Checkpoints are passed oldest first already and keep their order. A body is trimmed at its ends
// and only its first line gets the three-space indent, so "second line" starts at the left edge. A
// checkpoint without a body prints its title alone.
TEST(CommitMessagePrompts, PublishPromptByteForByte) {
  std::vector<CheckpointEntry> checkpoints = {{"Add form", std::string("  Body line\nsecond line  ")}, {"Tidy", std::nullopt}};
  EXPECT_EQ(build_publish_message_prompt(session(std::nullopt, "vornelith/fix-login", " Login broken ", 42), "develop",
                                         checkpoints, {" feat: x", "fix: y"}),
            "Write one git commit message that summarizes the changes about to be pushed to 'vornelith/fix-login'.\n"
            "Requirements:\n"
            "- Return only the commit message body. No commentary, no code fences, no labels like \"Commit message:\".\n"
            "- First line is a concise subject line (under ~72 chars). Optional blank line and short body afterward.\n"
            "- Match the style of the recent commits on the base branch (verb tense, voice, scope prefixes if used).\n"
            "- Prioritize the linked issue title or session title for the subject line; treat the checkpoint titles\n"
            "as supporting context that may be too granular to include verbatim.\n"
            "- Do not mention publish, projection, vornelith, or merge mechanics. Describe the user-visible change.\n"
            "\n"
            "Session title: Untitled session\n"
            "Session branch: vornelith/fix-login\n"
            "Base branch: develop\n"
            "Linked issue title: Login broken\n"
            "Linked PR number: #42\n"
            "\n"
            "Checkpoints in this publish (oldest first):\n"
            "1. Add form\n"
            "   Body line\n"
            "second line\n"
            "2. Tidy\n"
            "\n"
            "Last commits on base 'develop' for style reference:\n"
            "1. feat: x\n"
            "2. fix: y\n");
  // Empty lists print a placeholder line under their heading instead of leaving it bare.
  auto bare = build_publish_message_prompt(session("T", "b"), "main", {}, {});
  EXPECT_THAT(bare, HasSubstr("(oldest first):\n(no explicit checkpoint titles)\n\n"));
  EXPECT_THAT(bare, HasSubstr("style reference:\n(no upstream history available)\n"));
  EXPECT_THAT(bare, ::testing::Not(HasSubstr("Linked")));
}

// A squash takes the subject of a lone commit before the session title; with two commits the title
// wins, and a blank title gives way to the oldest subject, the last in the list. Publishing tries
// the issue title, then the session title. Both then use the part of the branch after its last
// slash: "vornelith/fix-login" gives "fix-login".
TEST(CommitMessageDefaults, Table) {
  std::vector<environment::CommitSinceBase> none, one = {{"a", " only "}}, two = {{"b", "newer"}, {"a", " older "}};
  EXPECT_EQ(default_squash_commit_message(session(std::nullopt, std::nullopt), none), "Update changes");
  EXPECT_EQ(default_publish_commit_message(session(std::nullopt, std::nullopt)), "Update");
  EXPECT_EQ(default_squash_commit_message(session(std::nullopt, "vornelith/fix-login"), none), "fix-login");
  EXPECT_EQ(default_publish_commit_message(session(std::nullopt, "vornelith/fix-login")), "fix-login");
  // Nothing follows the slash in "ends/". The squash default replaces that empty tail with its
  // fixed text, while the publish default returns it as it is.
  EXPECT_EQ(default_squash_commit_message(session(std::nullopt, "ends/"), none), "Update changes");
  EXPECT_EQ(default_publish_commit_message(session(std::nullopt, "ends/")), "");
  EXPECT_EQ(default_squash_commit_message(session("Title", "b"), one), "only");
  EXPECT_EQ(default_squash_commit_message(session(" Title ", "b"), two), "Title");
  EXPECT_EQ(default_squash_commit_message(session("  ", "b"), two), "older");
  EXPECT_EQ(default_publish_commit_message(session(" T ", "b", " Issue ")), "Issue");
  EXPECT_EQ(default_publish_commit_message(session(" T ", "b", " ")), "T");
}

// The second field is the text for standard input. Claude and codex get the prompt there, codex
// being told so by the final "-"; the other two carry it as the argument after "-p", and their
// input is nullopt.
TEST(OneShotInvocation, ByAgentType) {
  EXPECT_EQ(build_one_shot_agent_invocation("claude-code", "P"), (OneShotInvocation{{"-p"}, "P"}));
  EXPECT_EQ(build_one_shot_agent_invocation("codex", "P"),
            (OneShotInvocation{{"-c", "check_for_update_on_startup=false", "-a", "never", "exec", "-"}, "P"}));
  EXPECT_EQ(build_one_shot_agent_invocation("opencode", "P"), (OneShotInvocation{{"-p", "P"}, std::nullopt}));
  EXPECT_EQ(build_one_shot_agent_invocation("gemini-cli", "P"), (OneShotInvocation{{"-p", "P"}, std::nullopt}));
  // An agent type with no known one-shot form is refused here, before any program is started.
  EXPECT_EQ(error_text([] { build_one_shot_agent_invocation("aider", "P"); }),
            "Invalid operation: Agent type 'aider' cannot generate a commit message automatically.");
}

// ----- agent runs ---------------------------------------------------------------------------------

class AgentRunTest : public ::testing::Test {
 protected:
  // A fake agent: records its arguments, standard input and two variables, then runs `tail`.
  db::AgentConfig agent(const std::string& type, const std::string& tail) {
    // The script name includes the type, so agents of different types can exist side by side. The
    // three record files are shared, and each run overwrites them, so a test has to read them
    // before the next run.
    auto script = dir_.path() / ("agent-" + type);
    // printf puts each argument on its own line, which keeps argument boundaries visible. cat
    // reads the input to its end before `tail` runs, so a run whose input is never closed would
    // hang here until the limit.
    write_script(script, "printf '%s\\n' \"$@\" > '" + (dir_.path() / "args").string() + "'\n" +
                             "cat > '" + (dir_.path() / "stdin").string() + "'\n" + "echo \"$NO_COLOR$CI $PWD\" > '" +
                             (dir_.path() / "env").string() + "'\n" + tail);
    db::AgentConfig c;
    c.agent_type = type;
    c.executable_path = script.string();
    return c;
  }
  std::string recorded(const std::string& what) { return read_text(dir_.path() / what); }
  vornelith::testing::TempDir dir_;
};

TEST_F(AgentRunTest, PromptTravelsOnStandardInputOrAsTheArgument) {
  // The fake answers with an opening fence and a bullet, so the result also shows that the reply
  // passes through the cleaner.
  EXPECT_EQ(generate_commit_message_with_agent(agent("claude-code", "echo '```'; echo '- Fix it'\n"), "the prompt"),
            "Fix it");
  EXPECT_EQ(recorded("args"), "-p\n");
  EXPECT_EQ(recorded("stdin"), "the prompt");
  auto env = recorded("env");
  // The script prints NO_COLOR and CI with nothing between them, so "11 " means both were set to
  // 1.
  EXPECT_EQ(env.substr(0, 3), "11 ");
  // Cuts the three leading characters and the final newline: "11 /tmp/r\n" has 10 characters, and
  // substr(3, 6) leaves "/tmp/r".
  EXPECT_FALSE(stdfs::exists(env.substr(3, env.size() - 4)));  // the run's own directory, gone

  EXPECT_EQ(generate_commit_message_with_agent(agent("codex", "echo done\n"), "codex prompt"), "done");
  EXPECT_EQ(recorded("args"), "-c\ncheck_for_update_on_startup=false\n-a\nnever\nexec\n-\n");
  EXPECT_EQ(recorded("stdin"), "codex prompt");

  for (const char* type : {"opencode", "gemini-cli"}) {
    SCOPED_TRACE(type);
    // The prompt holds a newline and a command substitution. Both have to arrive unchanged in a
    // single argument, which shows that no shell interprets the prompt on its way.
    EXPECT_EQ(generate_commit_message_with_agent(agent(type, "echo ok\n"), "line one\n$(touch x)"), "ok");
    EXPECT_EQ(recorded("args"), "-p\nline one\n$(touch x)\n");
    // An empty record also shows that the input was at its end: otherwise the fake's cat would not
    // have finished and "ok" would not have been printed.
    EXPECT_EQ(recorded("stdin"), "");
  }
}

TEST_F(AgentRunTest, FailuresAndTheirTexts) {
  // With nothing on standard error, the trimmed standard output becomes the detail. The next case
  // writes to both, and there standard error wins. The exit code itself does not appear in the
  // text.
  EXPECT_EQ(error_text([&] { generate_commit_message_with_agent(agent("claude-code", "echo ' out detail '; exit 3\n"), "p"); }),
            "Internal error: claude-code could not generate a commit message: out detail");
  EXPECT_EQ(error_text([&] {
              generate_commit_message_with_agent(agent("claude-code", "echo out; echo ' err ' >&2; exit 1\n"), "p");
            }),
            "Internal error: claude-code could not generate a commit message: err");
  // The agent exits with 0 here, but its reply of a fence and a blank line cleans down to nothing,
  // which counts as a failure of its own.
  EXPECT_EQ(error_text([&] { generate_commit_message_with_agent(agent("codex", "echo '```'; echo\n"), "p"); }),
            "Internal error: codex returned an empty commit message.");
  db::AgentConfig missing;
  missing.agent_type = "codex";
  missing.executable_path = (dir_.path() / "no-such-agent").string();
  // Only the start is compared, because the rest of the text describes why the program could not
  // be started.
  EXPECT_THAT(error_text([&] { generate_commit_message_with_agent(missing, "p"); }),
              ::testing::StartsWith("Internal error: Failed to run codex: "));
}

TEST_F(AgentRunTest, ASleeperAndAnAgentThatNeverReadsAreKilledAtTheLimit) {
  // Only the time limit is changed; the other limits keep their defaults.
  AgentRunLimits limits;
  limits.timeout = std::chrono::milliseconds(300);
  // This fake reads its input to the end and then sleeps, so the limit strikes while the run is
  // waiting for output and exit.
  auto sleeper = agent("opencode", "sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { generate_commit_message_with_agent(sleeper, "p", limits); }),
            "Internal error: Timed out while generating a commit message.");

  // Never reads its input: a 1 MiB prompt fills the pipe; the limit still ends it.
  db::AgentConfig deaf;
  deaf.agent_type = "claude-code";
  // Written directly and not through agent(), whose script would read the input with cat and so
  // never leave the pipe full.
  deaf.executable_path = write_script(dir_.path() / "deaf", "sleep 30\n").string();
  // 1 << 20 is 1048576 bytes, more than a pipe holds by default, so the write cannot complete
  // while the agent sleeps. The limit therefore has to cover the writing of the prompt as well as
  // the wait for the reply.
  EXPECT_EQ(error_text([&] { generate_commit_message_with_agent(deaf, std::string(1 << 20, 'x'), limits); }),
            "Internal error: Timed out while generating a commit message.");
  // Covers both runs together. Either sleeper left to finish would take 30 seconds, so staying
  // below 20 proves that they were cut short, with plenty of room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// ----- the checkpoint walk ------------------------------------------------------------------------

class CheckpointWalkTest : public environment::testing::GitTest {
 protected:
  // commit-tree writes a commit object straight into the repository, with no checkout, index or
  // branch involved, and prints its id. An empty parent makes a root commit. Tests chain the ids
  // by hand, so the walk has to start from an id and not from a branch.
  std::string commit(const std::string& message, const std::string& parent = "") {
    std::vector<std::string> args = {"commit-tree", tree_, "-m", message};
    if (!parent.empty()) args.insert(args.end(), {"-p", parent});
    return git(bare_, args);
  }
  void SetUp() override {
    bare_ = init_repo("store.git", true);
    // All commits of a test share this one tree, because the walk is judged on messages and
    // parents alone.
    tree_ = git(bare_, {"mktree"});
  }
  stdfs::path bare_;
  std::string tree_;
};

// The chain is base, published, first, untitled; no_kind and last are both children of untitled,
// so each can serve as a separate starting point.
TEST_F(CheckpointWalkTest, WalksCheckpointsDownToTheLastPublish) {
  auto base = commit("plain base commit");
  auto published = commit("Published\n\nVornelith-Kind: auto\n", base);
  auto first = commit("  Add form  \n\nBody line\n  second line  \n\nVornelith-Kind: manual\nVornelith-Session: s\n", published);
  // A checkpoint with a blank title is left out of the result but does not end the walk: "Add
  // form" lies behind it and is still found.
  auto untitled = commit("   \n\nVornelith-Kind: auto\n", first);
  // The trailer is present but its value is blank, so this commit does not count as a checkpoint.
  auto no_kind = commit("Not one\n\nVornelith-Kind:   \n", untitled);
  // The trailer follows the title without a blank line. It is still recognised and does not become
  // a body.
  auto last = commit("Tidy\nVornelith-Kind: auto", untitled);

  // The result is oldest first, and the last published commit is left out. The body loses its
  // outer blanks and the trailers but keeps the indent of its second line.
  EXPECT_EQ(collect_checkpoints_in_publish_range(bare_, last, published),
            (std::vector<CheckpointEntry>{{"Add form", std::string("Body line\n  second line")}, {"Tidy", std::nullopt}}));
  auto all = collect_checkpoints_in_publish_range(bare_, last, std::nullopt);
  // The three are "Published", "Add form" and "Tidy"; the untitled checkpoint is not among them.
  ASSERT_EQ(all.size(), 3u);  // stops at the plain base commit
  EXPECT_EQ(all.front().title, "Published");
  // When the target is itself the last publish, the range is empty.
  EXPECT_TRUE(collect_checkpoints_in_publish_range(bare_, last, last).empty());
  // A walk that starts on a commit that is no checkpoint ends at once, although checkpoints lie
  // behind it.
  EXPECT_TRUE(collect_checkpoints_in_publish_range(bare_, no_kind, std::nullopt).empty());
  // Forty hex digits form a valid id that names no commit here: that gives an empty list, while
  // the malformed ids below throw.
  EXPECT_TRUE(collect_checkpoints_in_publish_range(bare_, std::string(40, 'a'), std::nullopt).empty());

  EXPECT_THAT(error_text([&] { collect_checkpoints_in_publish_range(bare_, "xyz", std::nullopt); }),
              ::testing::StartsWith("Invalid operation: target_checkpoint_id xyz is not a valid git oid: "));
  // Unlike the target's error, this text does not repeat the rejected value.
  EXPECT_THAT(error_text([&] { collect_checkpoints_in_publish_range(bare_, last, std::string("nope")); }),
              ::testing::StartsWith("Invalid operation: last_published_checkpoint_id is not a valid git oid: "));
  EXPECT_THAT(error_text([&] { collect_checkpoints_in_publish_range(tmp_.path() / "none", last, std::nullopt); }),
              ::testing::StartsWith("Internal error: open substrate bare repo: "));
}

// A project cloned into the store root has its checkout as its store: the walk reads it there, and
// does not climb from a directory inside it to the checkout.
TEST_F(CheckpointWalkTest, AStoreThatIsACheckoutIsWalkedToo) {
  const stdfs::path checkout = init_repo("checkout", false);
  const std::string tree = git(checkout, {"mktree"});
  const std::string base = git(checkout, {"commit-tree", tree, "-m", "plain base commit"});
  // Each -m becomes its own paragraph, so the trailer stands apart from the title and the expected
  // entry has no body.
  const std::string checkpoint =
      git(checkout, {"commit-tree", tree, "-p", base, "-m", "Add form", "-m", "Vornelith-Kind: auto"});
  EXPECT_EQ(collect_checkpoints_in_publish_range(checkout, checkpoint, std::nullopt),
            (std::vector<CheckpointEntry>{{"Add form", std::nullopt}}));
  stdfs::create_directories(checkout / "src");
  // The directory exists and lies inside a repository, yet it has to fail just as a missing path
  // does. An open that searched parent directories would find the checkout and return its
  // checkpoints.
  EXPECT_THAT(error_text([&] { collect_checkpoints_in_publish_range(checkout / "src", checkpoint, std::nullopt); }),
              ::testing::StartsWith("Internal error: open substrate bare repo: "));
}

}  // namespace
}  // namespace vornelith::publishing::git_messages
