// Proposed pull-request texts and commit messages of real sessions: a real database and session
// manager, the session's store worktree with real commits, and stand-in agent programs.

#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "common/codec.hpp"
#include "db/database.hpp"
#include "publishing/git_messages.hpp"
#include "session_services/session_workspace.hpp"
#include "environment/git_fixture.hpp"
#include "environment/git_write_fixture.hpp"
#include "support/log_capture.hpp"
#include "../session_services/workspace_fixture.hpp"

namespace vornelith::testing {
namespace {

namespace gm = publishing::git_messages;
using environment::testing::git;

class ProposalTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    environment::testing::isolate_libgit2_config(home_.home());
  }
  // The session's store worktree with one commit per subject on top of its base.
  std::filesystem::path commit_in(const std::string& session_id, const std::vector<std::string>& subjects) {
    // Asked for even when there are no subjects, so a call with an empty list still leaves the
    // session with a worktree that has no commits of its own.
    auto path = session_services::session_workspace::require_ruzorivuv_worktree(app_, session_id);
    int n = 0;
    for (const auto& subject : subjects) {
      ++n;
      // Each commit adds one new file of two lines, the word and its number. The totals in the
      // tests follow from that: one subject gives "1 file changed, 2 insertions(+)".
      environment::testing::write_text(path / ("f" + std::to_string(n) + ".txt"), "line\n" + std::to_string(n) + "\n");
      git(path, {"add", "-A"});
      // Identity and hooks are set on the command line, so the commit depends on no git
      // configuration of the machine. The body is there to show that only the subject reaches
      // titles and lists.
      git(path, {"-c", "core.hooksPath=/dev/null", "-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "-m", subject + "\n\nbody text"});
    }
    return path;
  }
  // The sessions' agent config now runs `body` (one config per agent type); its id.
  std::string agent_config(const std::string& name, const std::string& body) {
    auto script = environment::testing::write_script(tmp_ / ("agent-" + name), body);
    // There is a single config row, so the latest call decides which program runs for each session
    // using it, those created earlier included. A test therefore has to finish with one agent
    // before it installs the next.
    db.execute("UPDATE agent_configs SET executable_path = ? WHERE id = 'cfg'", script.string());
    return "cfg";
  }
  std::string session_with(const std::function<void(session::SessionInfo&)>& fill) { return add_session(true, "", fill); }
};

// A titled session with three commits touching 4 files, 120 lines in and 1 out: eight lines.
TEST_F(ProposalTest, AutofillExampleByteForByte) {
  auto id = session_with([](session::SessionInfo& s) { s.title = "Parser work"; });
  auto path = session_services::session_workspace::require_ruzorivuv_worktree(app_, id);
  // Used in place of commit_in because this test picks the file contents itself, to reach exact
  // line totals.
  auto commit = [&](const std::string& subject) {
    git(path, {"add", "-A"});
    git(path, {"-c", "core.hooksPath=/dev/null", "-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "-m", subject + "\n\nbody"});
  };
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "l" + std::to_string(i) + "\n";
  environment::testing::write_text(path / "a.txt", lines);
  commit("Update docs");
  lines.clear();
  for (int i = 0; i < 10; ++i) lines += "m" + std::to_string(i) + "\n";
  environment::testing::write_text(path / "b.txt", lines);
  commit("Fix lexer");
  environment::testing::write_text(path / "d.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  environment::testing::write_text(path / "README", "");  // its one line goes
  commit("Add parser");
  // Goes through the command table by name, so argument names and result fields are covered too;
  // the next test calls the function directly.
  auto fill = commands::command_table().call(app_, "generate_pr_autofill", {{"session_id", id}});
  EXPECT_EQ(fill["title"], "Parser work");
  // Commits are listed newest first. The insertions are 100 lines in a.txt, 10 in b.txt and 10 in
  // d.txt, 120 in all; the one deletion is the line of README, which makes the fourth file.
  EXPECT_EQ(fill["description"],
            "## Changes\n\n- Add parser\n- Fix lexer\n- Update docs\n\n---\n"
            "4 files changed, 120 insertions(+), 1 deletion(-)\n");
}

TEST_F(ProposalTest, AutofillTitles) {
  // With exactly one commit its subject becomes the title, even though the session has a title of
  // its own.
  auto one = session_with([](session::SessionInfo& s) { s.title = "Ignored"; });
  commit_in(one, {"Only change"});
  auto fill = gm::generate_pr_autofill_for_state(app_, one);
  EXPECT_EQ(fill.title, "Only change");
  EXPECT_EQ(fill.description, "## Changes\n\n- Only change\n\n---\n1 file changed, 2 insertions(+), 0 deletions(-)\n");

  // With no commits the title is the last part of the branch name. The description drops the
  // "Changes" heading but keeps the totals, all zero.
  auto none = session_with([](session::SessionInfo& s) { s.branch_name = "feature/login-form"; });
  commit_in(none, {});
  fill = gm::generate_pr_autofill_for_state(app_, none);
  EXPECT_EQ(fill.title, "login-form");
  EXPECT_EQ(fill.description, "\n---\n0 files changed, 0 insertions(+), 0 deletions(-)\n");

  // A title that is set but empty is used as it stands; there is no step on to the branch or a
  // commit subject.
  auto empty_title = session_with([](session::SessionInfo& s) { s.title = ""; });
  commit_in(empty_title, {"a", "b"});
  EXPECT_EQ(gm::generate_pr_autofill_for_state(app_, empty_title).title, "");

  // The base branch cannot be found, so there is nothing to compare with: the title still comes
  // back, and the description is empty instead of the call failing.
  auto no_base = session_with([](session::SessionInfo& s) {
    s.title = "T";
    s.base_branch = "gone";
  });
  commit_in(no_base, {"a"});
  fill = gm::generate_pr_autofill_for_state(app_, no_base);
  EXPECT_EQ(fill.title, "T");
  EXPECT_EQ(fill.description, "");

  // A review-only session is refused with its own error, even though it has a worktree.
  auto review = add_session(false);
  fake_worktree(review, "refs/vornelith/reviews/" + short_sid_for_session_id(review) + "/at");
  EXPECT_EQ(failure_text([&] { gm::generate_pr_autofill_for_state(app_, review); }),
            "invalid_operation: Invalid operation: This is a review-only pull request session. Checkpoints are not "
            "available until the work is opened as a full session.");
  EXPECT_EQ(failure_text([&] { gm::generate_pr_autofill_for_state(app_, "nope"); }), "not_found: Not found: Session not found");
}

TEST_F(ProposalTest, SquashMessages) {
  // The fake agent creates this file when it runs, which lets the test tell a generated message
  // from one made without the agent. The cases share it, so the check that it is absent has to
  // come before the two-commit case.
  const auto marker = tmp_ / "agent-ran";
  const std::string agent = agent_config("squasher", "touch '" + marker.string() + "'\ncat > /dev/null\necho 'Combine the parser work'\n");
  auto table_call = [&](const std::string& session_id) {
    return commands::command_table().call(app_, "generate_squash_message", {{"session_id", session_id}});
  };
  auto empty = session_with([&](session::SessionInfo& s) { s.agent_config_id = agent; });
  commit_in(empty, {});
  EXPECT_EQ(failure_text([&] { table_call(empty); }),
            "invalid_operation: Invalid operation: There are no unpublished commits to summarize.");

  auto one = session_with([&](session::SessionInfo& s) { s.agent_config_id = agent; });
  commit_in(one, {"  Single subject  "});
  // A single commit needs no summary: its trimmed subject is returned with generated set to false,
  // and the marker shows that no agent was started.
  EXPECT_EQ(codec::dump(table_call(one)), R"({"message":"Single subject","generated":false})");
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto two = session_with([&](session::SessionInfo& s) { s.agent_config_id = agent; });
  commit_in(two, {"a", "b"});
  EXPECT_EQ(codec::dump(table_call(two)), R"({"message":"Combine the parser work","generated":true})");
  EXPECT_TRUE(std::filesystem::exists(marker));

  // An agent that never answers: the fall-back once the limit has passed.
  const std::string hanging = agent_config("hanging", "sleep 30\n");
  auto slow = session_with([&](session::SessionInfo& s) {
    s.agent_config_id = hanging;
    s.title = "Session title";
  });
  commit_in(slow, {"a", "b"});
  // Has to exist before the call, so that the fall-back message is captured.
  LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  // Called directly because the table call above passes only a session id, while this case needs a
  // limit of 300 milliseconds.
  auto suggestion = gm::generate_squash_message_for_state(app_, slow, {std::chrono::milliseconds(300), {}});
  // The agent would sleep for 30 seconds, so finishing within 10 shows that the limit ended it and
  // not its own exit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Two commits and a title give the title as the local default. The last field stays unset, in
  // line with the squash results above, which print no "source".
  EXPECT_EQ(suggestion, (gm::GitCommitMessageSuggestion{"Session title", false, std::nullopt}));
  EXPECT_TRUE(logs.contains("Falling back to a local squash commit message for session " + slow));

}

TEST_F(ProposalTest, PublishMessages) {
  const std::string agent = agent_config("publisher", "cat > /dev/null\necho 'Publish the parser'\n");
  auto id = session_with([&](session::SessionInfo& s) {
    s.agent_config_id = agent;
    s.title = "Parser";
  });
  // The target is the fixture's base commit, so the publish range does not depend on commits made
  // by this test.
  auto call = [&](bool regenerate) {
    return commands::command_table().call(
        app_, "generate_publish_commit_message",
        {{"session_id", id}, {"regenerate", regenerate}, {"target_checkpoint_id", git_oid_tostr_s(&base)}});
  };
  EXPECT_EQ(codec::dump(call(false)), R"({"message":"Publish the parser","generated":true,"source":"agent"})");

  db::set_session_last_published_checkpoint_id(db, id, std::nullopt);
  db.execute("UPDATE session_transactional_state_v2 SET last_publish_commit_message = ' Stored message ' "
             "WHERE id = ?",
             id);
  // The stored message comes back exactly as saved, outer blanks included, and the agent is not
  // asked.
  EXPECT_EQ(codec::dump(call(false)), R"({"message":" Stored message ","generated":false,"source":"stored"})");
  // regenerate skips the stored message although it is still there.
  EXPECT_EQ(call(true)["source"], "agent");
  // A stored message of blanks alone counts as none, so even a plain call goes to the agent.
  db.execute("UPDATE session_transactional_state_v2 SET last_publish_commit_message = '  ' WHERE id = ?", id);
  EXPECT_EQ(call(false)["source"], "agent");

  // Replaces the program behind the config the session already uses. Its failure does not reach
  // the caller: the session title is returned instead, marked as a fallback.
  agent_config("refusing", "exit 4\n");
  EXPECT_EQ(codec::dump(call(true)), R"({"message":"Parser","generated":false,"source":"fallback"})");
}

}  // namespace
}  // namespace vornelith::testing
