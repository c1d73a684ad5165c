#include <gtest/gtest.h>

#include "../ruzorivuv/session_worktree_fixture.hpp"
#include "../session/manager_fixture.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "workspace/session_branch.hpp"

namespace vornelith::workspace {
namespace {

using testing::git_ok;

std::string refusal(std::string_view name) {
  try {
    validate_branch_name(name);
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::InvalidOperation);
    return e.message();
  }
  return "accepted";
}

TEST(SessionBranch, ValidationRulesInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Branch name cannot be empty"},
      {"-x", "Branch name cannot start with '-'"},
      {"-a b", "Branch name cannot start with '-'"},  // before every later rule
      {"--force", "Branch name cannot start with '-'"},
      {"feature/-x", "accepted"},
      {"feature/a b", "Branch name cannot contain spaces"},
      {"a..b", "Branch name cannot contain '..'"},
      {"a/../b", "Branch name cannot contain '..'"},
      {"a//b", "Branch name cannot contain '//'"},
      {"feat:x?y", "Branch name cannot contain ':'"},
      {"x?y*", "Branch name cannot contain '?'"},
      {"a~b^", "Branch name cannot contain '~'"},
      {"a[b]", "Branch name cannot contain '['"},
      {"a\\b", "Branch name cannot contain '\\'"},
      {"/feature", "Branch name cannot start or end with '/'"},
      {"feature/", "Branch name cannot start or end with '/'"},
      {"feature/.hidden", "Path component cannot start with '.'"},
      {"feature/x.lock/y", "Path component cannot end with '.lock'"},
      {"x.lock/.y", "Path component cannot end with '.lock'"},  // component by component
      {"a@{b", "Branch name cannot contain '@{'"},
      {"@", "Branch name cannot be '@'"},
      {"feature/\xC3\x9Cn\xC3\xAF" "code", "accepted"},
      {"Tab\there", "accepted"},
      {"a@b", "accepted"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal(name), expected);
  }
}

class BranchSwitchTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    repo = make_repo("proj");
    origin = root / "proj-origin.git";
    // topic exists only on origin; feature exists locally and changes README.
    git_ok(repo, {"checkout", "-q", "-b", "topic"});
    topic_tip = commit_file(repo, "topic.txt", "topic\n");
    git_ok(repo, {"push", "-q", "origin", "topic"});
    git_ok(repo, {"checkout", "-q", "main"});
    git_ok(repo, {"branch", "-D", "topic"});
    git_ok(repo, {"fetch", "-q", "origin"});
    git_ok(repo, {"checkout", "-q", "-b", "feature"});
    commit_file(repo, "README.md", "feature readme\n");
    git_ok(repo, {"checkout", "-q", "main"});
  }
  std::filesystem::path repo, origin;
  std::string topic_tip;
};

TEST_F(BranchSwitchTest, SwitchFromOriginCreatesTheLocalBranch) {
  switch_worktree_to_branch(repo, "topic");
  EXPECT_EQ(git_ok(repo, {"rev-parse", "topic"}), topic_tip);
  EXPECT_EQ(git_ok(repo, {"symbolic-ref", "HEAD"}), "refs/heads/topic");
  EXPECT_TRUE(std::filesystem::exists(repo / "topic.txt"));
  // No upstream is configured for it.
  EXPECT_FALSE(testing::git(std::vector<std::string>{"config", "branch.topic.remote"}, {}, repo).success());
}

TEST_F(BranchSwitchTest, MissingAndDirtySwitchesRefused) {
  try {
    switch_worktree_to_branch(repo, "nowhere");
    FAIL() << "switched to a missing branch";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::NotFound);
    EXPECT_EQ(e.message(), "Branch 'nowhere' not found locally or on remote");
  }
  fs_write(repo / "README.md", "my uncommitted edit\n");
  try {
    switch_worktree_to_branch(repo, "feature");
    FAIL() << "switched over an uncommitted change";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::Git);
    EXPECT_TRUE(e.message().starts_with("Failed to checkout: ")) << e.message();
    EXPECT_TRUE(e.message().ends_with(". You may have uncommitted changes.")) << e.message();
  }
  EXPECT_EQ(git_ok(repo, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(testing::read_file(repo / "README.md"), "my uncommitted edit\n");
}

TEST_F(BranchSwitchTest, PickerListsLocalAndOriginBranches) {
  auto pick = root / "pick";
  git_ok(root, {"init", "-q", "-b", "main", pick.string()});
  git_ok(pick, {"config", "user.name", "T"});
  git_ok(pick, {"config", "user.email", "t@example.com"});
  commit_file(pick, "f", "x\n");
  git_ok(pick, {"branch", "feature/x"});
  git_ok(pick, {"branch", "vornelith/deleted/1/y"});
  std::string head = git_ok(pick, {"rev-parse", "HEAD"});
  git_ok(pick, {"remote", "add", "origin", origin.string()});
  git_ok(pick, {"remote", "add", "upstream", origin.string()});
  for (auto ref : {"refs/remotes/origin/main", "refs/remotes/origin/z", "refs/remotes/upstream/w"}) {
    git_ok(pick, {"update-ref", ref, head});
  }
  git_ok(pick, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  auto context = session_branch_context_for_repo(pick, "main");
  EXPECT_EQ(context.local_branches, std::vector<std::string>{"feature/x"});
  EXPECT_EQ(context.remote_branches, std::vector<std::string>{"z"});
  EXPECT_TRUE(context.has_remote);
  EXPECT_EQ(codec::encode(context).dump(), R"({"local_branches":["feature/x"],"remote_branches":["z"],"has_remote":true})");
}

}  // namespace
}  // namespace vornelith::workspace
