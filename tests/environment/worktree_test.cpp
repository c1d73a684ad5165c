/*
 * Runs branch and worktree operations on temporary git repositories and checks the outcome with
 * the git command line or the file system as well as through the manager. A repository is first
 * brought into a known state with plain git, and only then is the manager opened on it. Failures
 * are told apart by error code and message prefix, which callers may depend on. The generated
 * branch names and the fetch events are tested without a repository, the events by reading them
 * back from a hub subscription.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "environment/branch_name.hpp"
#include "environment/git_events.hpp"
#include "environment/worktree_manager.hpp"
#include "git_fixture.hpp"

namespace vornelith::environment {
namespace {

using testing::git;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;

class WorktreeManagerTest : public testing::GitTest {};

TEST_F(WorktreeManagerTest, Branches) {
  auto repo = init_repo();
  // "source" stays on this commit while main moves on to c2, so a branch made at "source" cannot
  // be mistaken for one made at HEAD.
  auto c1 = commit_all(repo, "c1");
  git(repo, {"branch", "source"});
  commit_all(repo, "c2");
  git(repo, {"branch", "taken"});
  auto wm = WorktreeManager::open(repo.string());

  wm.create_branch_at("source", "restored");
  EXPECT_EQ(git(repo, {"rev-parse", "restored"}), c1);
  EXPECT_THAT([&] { wm.create_branch_at("source", "taken"); },
              ThrowsMessage<Error>(StartsWith("Git error: Failed to create branch 'taken': ")));
  EXPECT_EQ(git(repo, {"rev-parse", "taken"}), head(repo));  // left where it was
  EXPECT_THAT([&] { wm.create_branch_at("nope", "x"); },
              ThrowsMessage<Error>(StartsWith("Git error: Source branch 'nope' not found: ")));
  EXPECT_THAT(wm.list_branches(), UnorderedElementsAre("main", "source", "taken", "restored"));

  try {
    // Without force the refusal is InvalidOperation with a fixed text; with force it carries the
    // Libgit2 code instead. Either way main must survive.
    wm.delete_branch("main", false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::InvalidOperation);
    EXPECT_STREQ(e.what(), "Invalid operation: Cannot delete the currently checked out branch");
  }
  EXPECT_EQ(git(repo, {"rev-parse", "--verify", "main"}), head(repo));
  // With force our check is skipped and the library's own refusal comes through.
  try {
    wm.delete_branch("main", true);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::Libgit2);
  }
  wm.delete_branch("taken", false);
  EXPECT_THAT(wm.list_branches(), UnorderedElementsAre("main", "source", "restored"));
  // The branch went two lines up, so a second delete is an error and not a silent success.
  EXPECT_THAT([&] { wm.delete_branch("taken", false); }, ThrowsMessage<Error>(StartsWith("Git2 error: ")));
  EXPECT_THAT([&] { WorktreeManager::open((tmp_.path() / "missing").string()); },
              ThrowsMessage<Error>(StartsWith("Git2 error: ")));
}

TEST_F(WorktreeManagerTest, RemoveWorktree) {
  auto repo = init_repo();
  commit_all(repo, "c1");
  // Git names a worktree's entry under .git/worktrees after the last part of its path, so these
  // directory names are also the names passed to remove_worktree.
  auto locked = tmp_.path() / "locked-wt";
  auto plain = tmp_.path() / "plain-wt";
  git(repo, {"worktree", "add", "-q", "-b", "b1", locked.string()});
  git(repo, {"worktree", "add", "-q", "-b", "b2", plain.string()});
  git(repo, {"worktree", "lock", "--reason", "busy", locked.string()});
  auto wm = WorktreeManager::open(repo.string());

  try {
    wm.remove_worktree("locked-wt", false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::InvalidOperation);
    EXPECT_STREQ(e.what(), "Invalid operation: Worktree 'locked-wt' is locked. Use force to remove.");
  }
  // A refused removal must leave both halves in place: the checkout with its .git file and the
  // entry in the main repository. Losing just one would leave a broken worktree.
  EXPECT_TRUE(std::filesystem::exists(locked / ".git"));
  EXPECT_TRUE(std::filesystem::exists(repo / ".git/worktrees/locked-wt"));

  wm.remove_worktree("locked-wt", true);
  EXPECT_FALSE(std::filesystem::exists(locked));
  EXPECT_FALSE(std::filesystem::exists(repo / ".git/worktrees/locked-wt"));

  wm.remove_worktree("plain-wt", false);
  EXPECT_FALSE(std::filesystem::exists(plain));
  EXPECT_THAT(git(repo, {"worktree", "list", "--porcelain"}), ::testing::Not(::testing::HasSubstr("plain-wt")));

  try {
    wm.remove_worktree("nope", false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::NotFound);
    EXPECT_STREQ(e.what(), "Not found: Worktree not found: nope");
  }
}

TEST(BranchNameTest, DrawsFromTheWordLists) {
  const auto& adj = branch_name::adjectives();
  const auto& noun = branch_name::nouns();
  // The sizes are pinned because 119 x 123 = 14,637. A set of exactly that size shows that neither
  // list repeats a word and that no two pairs join to the same name.
  ASSERT_EQ(adj.size(), 119u);
  ASSERT_EQ(noun.size(), 123u);
  std::set<std::string> combos;
  for (auto a : adj)
    for (auto n : noun) combos.insert(std::string(a) + "-" + std::string(n));
  EXPECT_EQ(combos.size(), 14637u);

  std::set<std::string> drawn;
  // About 2,700 distinct names are expected from this many draws, so the bound of 2,500 leaves
  // room for chance but catches a generator stuck on a small part of the lists.
  for (int i = 0; i < 3000; ++i) {
    auto name = branch_name::generate_branch_name();
    ASSERT_TRUE(combos.count(name)) << name;
    drawn.insert(name);
  }
  // 3,000 uniform draws from 14,637 names repeat only rarely.
  EXPECT_GT(drawn.size(), 2500u);
}

TEST(GitEventsTest, FetchCompletePayloads) {
  events::EventHub hub;
  // Subscribing comes before the emits, since a subscriber does not get events sent earlier.
  auto rx = hub.channel().subscribe();
  git_events::emit_git_fetch_complete(hub, {});
  git_events::emit_git_fetch_complete(hub, {"p1", "p2"});
  git_events::emit_session_git_fetch_complete(hub, "p1", "s1");
  // One project still travels as an array, and sessionId is present only in the session variant.
  // The texts are compared exactly, so key order counts.
  const char* want[] = {R"({"projectIds":[]})", R"({"projectIds":["p1","p2"]})",
                        R"({"projectIds":["p1"],"sessionId":"s1"})"};
  for (const char* w : want) {
    auto item = rx->try_recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, "git:fetch_complete");
    EXPECT_EQ(item->payload_json, w);
  }
}

}  // namespace
}  // namespace vornelith::environment
