// Which repository a command line works in, as git finds it, over a small tree: a linked
// worktree whose `.git` file names its entry, a repository nested in it, a bare one inside it, a
// repository beside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "git_shim/repository.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::git_shim {
namespace {

namespace stdfs = std::filesystem;

void write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A git directory as git tells one: HEAD and refs (or, for an entry, a common directory).
void make_git_dir(const stdfs::path& d, bool entry = false) {
  write(d / "HEAD", "ref: refs/heads/main\n");
  if (entry) write(d / "commondir", "../..\n");
  else stdfs::create_directories(d / "refs");
}

TEST(CommandGitDir, FindsTheRepositoryAsGitDoes) {
  testing::TempDir tmp;
  const stdfs::path root = stdfs::canonical(tmp.path());
  const stdfs::path store = root / "store/.git", entry = store / "worktrees/s1";
  make_git_dir(store);
  make_git_dir(entry, true);
  const stdfs::path wt = root / "wt", other = root / "other";
  write(wt / ".git", "gitdir: " + entry.string() + "\n");
  stdfs::create_directories(wt / "sub/deeper");
  make_git_dir(wt / "nested/.git");
  make_git_dir(wt / "vendored.git");
  make_git_dir(other / ".git");
  write(other / "relative/.git", "gitdir: ../../store/.git/worktrees/s1\r\n");

  stdfs::create_directory_symlink(wt / "sub", root / "lnk");
  write(wt / "headonly/HEAD", "ref: refs/heads/x\n");
  struct Case {
    const char* what;
    stdfs::path cwd;
    std::vector<std::string> args;
    std::optional<std::string> git_dir_env;
    stdfs::path expected;
    bool common_dir_set = false;
  };
  const std::vector<Case> cases = {
      {"in the worktree", wt, {"status"}, {}, entry},
      {"below it", wt / "sub/deeper", {"log"}, {}, entry},
      {"moved there by -C", root, {"-C", "wt", "status"}, {}, entry},
      {"by two -C, the second relative to the first", root, {"-C", "wt", "-C", "sub", "diff"}, {}, entry},
      {"an empty -C changes nothing", wt, {"-C", "", "status"}, {}, entry},
      {"moved out by -C", wt, {"-C", "../other", "status"}, {}, other / ".git"},
      {"-C after the command is the command's", wt, {"log", "-C", "../other"}, {}, entry},
      {"a repository nested in the worktree", wt / "nested", {"status"}, {}, wt / "nested/.git"},
      {"a bare repository inside it", wt / "vendored.git", {"log"}, {}, wt / "vendored.git"},
      {"inside the entry itself", entry, {"status"}, {}, entry},
      {"--git-dir names another", wt, {"--git-dir=../other/.git", "log"}, {}, other / ".git"},
      {"--git-dir with its value apart", wt, {"--git-dir", "../other/.git", "log"}, {}, other / ".git"},
      {"--git-dir names a .git file", root, {"--git-dir", "wt/.git", "log"}, {}, entry},
      {"GIT_DIR names the entry", other, {"status"}, entry.string(), entry},
      {"--git-dir wins over GIT_DIR", wt, {"--git-dir=" + (other / ".git").string(), "log"}, entry.string(),
       other / ".git"},
      {"--bare takes the start", other / ".git", {"--bare", "log"}, {}, other / ".git"},
      {"a relative .git file", other / "relative", {"status"}, {}, entry},
      {"values of other options are skipped", wt, {"-c", "-C", "status"}, {}, entry},
      {"-C moves as chdir does, through a link", root, {"-C", "lnk/..", "status"}, {}, entry},
      {"--bare takes where it stands then", root, {"--bare", "-C", "other", "log"}, {}, root},
      {"--bare keeps a git directory named before", wt, {"--git-dir=../other/.git", "--bare", "log"}, {},
       other / ".git"},
      {"a HEAD alone is no git directory", wt / "headonly", {"status"}, {}, entry},
      {"but is one while GIT_COMMON_DIR is set", wt / "headonly", {"status"}, {}, wt / "headonly", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string_view> args(c.args.begin(), c.args.end());
    auto found = command_git_dir(args, c.cwd, c.git_dir_env ? c.git_dir_env->c_str() : nullptr, c.common_dir_set);
    ASSERT_TRUE(found);
    EXPECT_TRUE(same_directory(*found, c.expected)) << *found << " for " << c.expected;
  }
  // Outside every repository the tree holds: never the entry (what lies above the temporary
  // directory is not the test's).
  stdfs::create_directories(root / "plain");
  auto none = command_git_dir({"status"}, root / "plain", nullptr);
  EXPECT_FALSE(none && same_directory(*none, entry));
  // A `.git` file git cannot read as one stops the search there; so does a -C git cannot take.
  write(root / "broken/.git", "not a gitfile\n");
  EXPECT_FALSE(command_git_dir({"status"}, root / "broken", nullptr));
  EXPECT_FALSE(command_git_dir({"-C", "missing", "status"}, wt, nullptr));
}

TEST(CommandGitDir, ReadsAGitFileAsGitWritesIt) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"gitdir: /a/b\n", "/a/b"},
      {"gitdir: /a/b \r\n\n", "/a/b "},
      {"gitdir: rel/x\nmore\n", "rel/x\nmore"},
      {"gitdir: /a b/c", "/a b/c"},
      {"gitdir:/a", std::nullopt},
      {"gitdir: \n", std::nullopt},
      {"", std::nullopt},
      {std::string("gitdir: /a\0b\n", 13), std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(gitfile_target(text), expected) << text;
}

}  // namespace
}  // namespace vornelith::git_shim
