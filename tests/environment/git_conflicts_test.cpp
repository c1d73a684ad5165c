// Conflicted paths, their resolution, the private merge directory, and external merge tools
// (fake tools on PATH, written by the tests).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/paths.hpp"
#include "environment/git_service.hpp"
#include "environment/merge_tools.hpp"
#include "git_write_fixture.hpp"

namespace vornelith::environment {
namespace {

using testing::commit_file;
using testing::error_of;
using testing::git;
using testing::git_status_of;
using testing::read_text;
using testing::write_script;
using testing::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// main and feature disagree on every file: c.txt changed on both sides, d.txt deleted on ours
// and changed on theirs, n.txt and src/a/b.txt added on both.
class GitConflictsTest : public testing::GitWriteTest {
 protected:
  void SetUp() override {
    GitService::cleanup_merge_temp_files();
    work_ = path("work");
    testing::init_repo(work_);
    write_text(work_ / "c.txt", "base\n");
    write_text(work_ / "d.txt", "base d\n");
    commit_file(work_, "README.md", "r\n", "base");
    git(work_, {"checkout", "-q", "-b", "feature"});
    write_text(work_ / "c.txt", "theirs\n");
    write_text(work_ / "d.txt", "theirs d\n");
    write_text(work_ / "n.txt", "theirs n\n");
    commit_file(work_, "src/a/b.txt", "theirs b\n", "feature");
    git(work_, {"checkout", "-q", "main"});
    write_text(work_ / "c.txt", "ours\n");
    std::filesystem::remove(work_ / "d.txt");
    write_text(work_ / "n.txt", "ours n\n");
    commit_file(work_, "src/a/b.txt", "ours b\n", "main");
    ASSERT_NE(git_status_of(work_, {"merge", "feature"}).first, 0);
  }
  void TearDown() override { GitService::cleanup_merge_temp_files(); }
  GitService svc() { return GitService::open(work_.string()); }
};

TEST_F(GitConflictsTest, ListsEachConflictedPathOnce) {
  EXPECT_EQ(svc().get_conflict_files(), (std::vector<std::string>{"c.txt", "d.txt", "n.txt", "src/a/b.txt"}));
}

TEST_F(GitConflictsTest, VersionsGoToAPrivateDirectory) {
  auto v = svc().get_conflict_versions("src/a/b.txt");
  auto dir = GitService::merge_temp_dir();
  ASSERT_TRUE(dir);
  EXPECT_THAT(dir->filename().string(), StartsWith("vornelith-merge-"));
  // In the data directory: no sandboxed agent may write there (it may write /tmp).
  EXPECT_EQ(dir->parent_path(), paths::run_temp_dir());
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(v.base_path, (*dir / "src_a_b.txt.BASE").string());
  EXPECT_EQ(v.ours_path, (*dir / "src_a_b.txt.OURS").string());
  EXPECT_EQ(v.theirs_path, (*dir / "src_a_b.txt.THEIRS").string());
  // The tool's copy of the working file, in the same directory.
  EXPECT_EQ(v.merged_path, (*dir / "src_a_b.txt.MERGED").string());
  EXPECT_EQ(read_text(v.merged_path), read_text(work_ / "src/a/b.txt"));
  EXPECT_EQ(read_text(v.base_path), "");  // added on both sides: no ancestor
  EXPECT_EQ(read_text(v.ours_path), "ours b\n");
  EXPECT_EQ(read_text(v.theirs_path), "theirs b\n");

  // A link planted at a version file's name is not followed.
  auto outside = path("outside.txt");
  write_text(outside, "precious\n");
  std::filesystem::remove(v.ours_path);
  std::filesystem::create_symlink(outside, v.ours_path);
  EXPECT_THAT(error_of([&] { svc().get_conflict_versions("src/a/b.txt"); }), StartsWith("Failed to write ours file: "));
  EXPECT_EQ(read_text(outside), "precious\n");

  // Cleaning up removes the directory (and the link as a link).
  GitService::cleanup_merge_temp_files();
  EXPECT_FALSE(std::filesystem::exists(*dir));
  EXPECT_FALSE(GitService::merge_temp_dir());
  EXPECT_EQ(read_text(outside), "precious\n");
  auto again = svc().get_conflict_versions("c.txt");
  EXPECT_EQ(read_text(again.base_path), "base\n");
  EXPECT_NE(*GitService::merge_temp_dir(), *dir);  // a fresh name every time
}

TEST_F(GitConflictsTest, ResolvingWithASideOrAsEdited) {
  svc().resolve_conflict_ours("c.txt");
  EXPECT_EQ(read_text(work_ / "c.txt"), "ours\n");
  EXPECT_EQ(git(work_, {"ls-files", "-u", "c.txt"}), "");

  svc().resolve_conflict_theirs("src/a/b.txt");
  EXPECT_EQ(read_text(work_ / "src/a/b.txt"), "theirs b\n");
  EXPECT_EQ(git(work_, {"ls-files", "-u", "src/a/b.txt"}), "");

  // d.txt was deleted on our side: there is no ours version, though the working file exists.
  EXPECT_EQ(error_of([&] { svc().resolve_conflict_ours("d.txt"); }), "No 'ours' version found for conflict");
  svc().resolve_conflict_theirs("d.txt");
  EXPECT_EQ(read_text(work_ / "d.txt"), "theirs d\n");

  // Accept stages the file as it stands, markers included.
  svc().resolve_conflict_accept("n.txt");
  EXPECT_THAT(git(work_, {"show", ":n.txt"}), HasSubstr("<<<<<<<"));
  EXPECT_EQ(svc().get_conflict_files(), std::vector<std::string>{});
}

// Accept stages the working file as git add would: through the clean filters (here line endings
// normalised by the text attribute), its mode from the file unless the repository does not trust
// the executable bit, where the index's mode stands.
TEST_F(GitConflictsTest, AcceptStagesAsGitAddDoes) {
  write_text(work_ / ".gitattributes", "n.txt text\n");
  write_text(work_ / "n.txt", "merged\r\nlines\r\n");
  write_text(work_ / "c.txt", "merged c\n");
  ASSERT_EQ(::chmod((work_ / "n.txt").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((work_ / "c.txt").c_str(), 0755), 0);
  git(work_, {"config", "core.filemode", "false"});
  svc().resolve_conflict_accept("n.txt");
  EXPECT_EQ(git(work_, {"show", ":n.txt"}), "merged\nlines");  // git's output, trimmed
  EXPECT_THAT(git(work_, {"ls-files", "-s", "n.txt"}), StartsWith("100644 "));
  git(work_, {"config", "core.filemode", "true"});
  svc().resolve_conflict_accept("c.txt");
  EXPECT_EQ(git(work_, {"show", ":c.txt"}), "merged c");
  EXPECT_THAT(git(work_, {"ls-files", "-s", "c.txt"}), StartsWith("100755 "));
  // What git add itself stages for the same files is the same.
  const std::string staged = git(work_, {"ls-files", "-s", "n.txt", "c.txt"});
  git(work_, {"config", "core.filemode", "false"});
  git(work_, {"add", "n.txt"});
  git(work_, {"config", "core.filemode", "true"});
  git(work_, {"add", "c.txt"});
  EXPECT_EQ(git(work_, {"ls-files", "-s", "n.txt", "c.txt"}), staged);
}

TEST_F(GitConflictsTest, AMissingWorkingFileFailsBeforeAnythingIsDone) {
  for (auto op : std::vector<std::function<void()>>{
           [&] { svc().get_conflict_versions("gone.txt"); }, [&] { svc().resolve_conflict_ours("gone.txt"); },
           [&] { svc().resolve_conflict_theirs("gone.txt"); }, [&] { svc().resolve_conflict_accept("gone.txt"); }}) {
    EXPECT_THAT(error_of(op), StartsWith("Failed to resolve gone.txt: "));
  }
  EXPECT_FALSE(GitService::merge_temp_dir());
}

// A directory on the conflicted path exchanged with a link to a directory outside, again and
// again while the resolutions run: each writes and stages through what it opened beneath the work
// tree, so nothing outside is written or taken into the repository.
TEST_F(GitConflictsTest, ADirectoryExchangedWithALinkMeanwhileLeadsNowhereElse) {
  const std::filesystem::path outside = path("outside");
  write_text(outside / "b.txt", "the user's secret\n");
  std::filesystem::create_directory_symlink(outside, work_ / "src/swap");
  const std::filesystem::path index_file = work_ / ".git/index";
  const std::string conflicted = read_text(index_file);
  git_oid secret;
  ASSERT_EQ(git_odb_hash(&secret, "the user's secret\n", 18, GIT_OBJECT_BLOB), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::syscall(SYS_renameat2, AT_FDCWD, (work_ / "src/a").c_str(), AT_FDCWD, (work_ / "src/swap").c_str(),
                    RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  int done = 0, refused = 0;
  for (int i = 0; i < 200; ++i) {
    write_text(index_file, conflicted);  // the conflict again, each time
    const std::vector<std::function<void()>> ways = {[&] { svc().resolve_conflict_ours("src/a/b.txt"); },
                                                     [&] { svc().resolve_conflict_theirs("src/a/b.txt"); },
                                                     [&] { svc().resolve_conflict_accept("src/a/b.txt"); },
                                                     [&] { svc().read_binary_file("src/a/b.txt"); },
                                                     [&] { svc().file_info("src/a/b.txt"); },
                                                     [&] {
                                                       auto v = svc().get_conflict_versions("src/a/b.txt");
                                                       EXPECT_NE(read_text(v.merged_path), "the user's secret\n");
                                                     }};
    try {
      ways[i % ways.size()]();
      ++done;
    } catch (const Error&) {
      ++refused;  // a link stood on the way when it was opened
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(done + refused, 200);
  EXPECT_EQ(read_text(outside / "b.txt"), "the user's secret\n") << done << " done, " << refused << " refused";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 1);
  auto service = svc();
  git_odb* odb = nullptr;
  ASSERT_EQ(git_repository_odb(&odb, service.repo()), 0);
  EXPECT_FALSE(git_odb_exists(odb, &secret)) << "a file outside was read into the repository";
  git_odb_free(odb);
}

// With no race, a link on the way is refused as such, and nothing it leads to is touched.
TEST_F(GitConflictsTest, ALinkOnTheWayIsRefusedAndNotFollowed) {
  const std::filesystem::path outside = path("outside");
  write_text(outside / "b.txt", "the user's secret\n");
  std::filesystem::rename(work_ / "src/a", path("moved"));
  std::filesystem::create_directory_symlink(outside, work_ / "src/a");
  for (auto op : std::vector<std::function<void()>>{[&] { svc().resolve_conflict_ours("src/a/b.txt"); },
                                                    [&] { svc().resolve_conflict_theirs("src/a/b.txt"); },
                                                    [&] { svc().resolve_conflict_accept("src/a/b.txt"); },
                                                    [&] { svc().get_conflict_versions("src/a/b.txt"); },
                                                    [&] { svc().read_binary_file("src/a/b.txt"); },
                                                    [&] { svc().file_info("src/a/b.txt"); }}) {
    EXPECT_EQ(error_of(op), "Access denied: src/a/b.txt passes a symbolic link");
  }
  EXPECT_EQ(read_text(outside / "b.txt"), "the user's secret\n");
  EXPECT_NE(git(work_, {"ls-files", "-u", "src/a/b.txt"}), "");
}

TEST_F(GitConflictsTest, LaunchesTableToolsWithTheirArgumentsAndOtherProgramsAsNamed) {
  auto tools = path("tools");
  write_script(tools / "meld", "printf '%s\\n' \"$@\" > \"" + path("meld.args.tmp").string() + "\"; mv \"" +
                                   path("meld.args.tmp").string() + "\" \"" + path("meld.args").string() + "\"\n");
  vornelith::testing::ScopedEnv env;
  env.set("PATH", tools.string() + ":/usr/bin:/bin");

  EXPECT_THAT(error_of([&] { svc().launch_merge_tool("c.txt", "no-such-tool"); }),
              StartsWith("Failed to launch merge tool 'no-such-tool': "));

  svc().launch_merge_tool("c.txt", "meld");
  ASSERT_TRUE(testing::await_file(path("meld.args")));
  auto dir = *GitService::merge_temp_dir();
  EXPECT_EQ(read_text(path("meld.args")), (dir / "c.txt.OURS").string() + "\n" + (dir / "c.txt.BASE").string() +
                                              "\n" + (dir / "c.txt.THEIRS").string() + "\n-o\n" +
                                              (dir / "c.txt.MERGED").string() + "\n");

  EXPECT_THAT(error_of([&] { svc().launch_merge_tool("c.txt", "kdiff3"); }),
              StartsWith("Failed to launch merge tool 'kdiff3': "));
}

// The tool writes the program's copy; what it saved reaches the working file when it ends, through
// what is opened beneath the work tree then: a directory on the path swapped for a link meanwhile
// leads it nowhere.
TEST_F(GitConflictsTest, WhatTheToolSavedReachesTheWorkingFileBeneathTheWorkTree) {
  auto tools = path("tools");
  // A tool of its own that waits for a go, then saves "merged" in its last argument.
  write_script(tools / "mytool", "while [ ! -e \"" + path("go").string() + "\" ]; do sleep 0.02; done\n"
                                 "for last; do :; done\nprintf 'merged by the tool\\n' > \"$last\"\n");
  const std::filesystem::path outside = path("outside");
  write_text(outside / "b.txt", "the user's file\n");
  struct Case {
    const char* what;
    bool swap;
  } cases[] = {{"nothing on the way", false}, {"src/a swapped for a link while the tool runs", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path("go"));
    svc().launch_merge_tool("src/a/b.txt", (tools / "mytool").string());
    if (c.swap) {
      std::filesystem::rename(work_ / "src/a", path("moved"));
      std::filesystem::create_directory_symlink(outside, work_ / "src/a");
    }
    write_text(path("go"), "");
    if (!c.swap) {
      for (int i = 0; i < 500 && read_text(work_ / "src/a/b.txt") != "merged by the tool\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(read_text(work_ / "src/a/b.txt"), "merged by the tool\n");
      continue;
    }
    // Given time to write, it has written nothing outside.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(read_text(outside / "b.txt"), "the user's file\n");
    EXPECT_EQ(read_text(path("moved") / "b.txt"), "merged by the tool\n");  // the earlier case's
  }
}

// ----- the tool table ----------------------------------------------------------------------------

class MergeToolsTest : public ::testing::Test {
 protected:
  void tools_on_path(const std::vector<std::string>& names) {
    for (const auto& n : names) write_script(dir_.path() / n, "exit 0\n");
    env_.set("PATH", dir_.path().string());
  }
  vornelith::testing::TempDir dir_;
  vornelith::testing::ScopedEnv env_;
};

TEST_F(MergeToolsTest, ArgumentsForEveryTool) {
  tools_on_path({});
  struct Case {
    const char* id;
    merge_tools::ToolCommand expected;
  };
  const std::vector<Case> cases = {
      {"kdiff3", {"kdiff3", {"B", "O", "T", "-o", "M"}}},
      {"deltawalker", {"deltawalker", {"O", "B", "T", "-merged=M"}}},
      {"beyondcompare", {"bcomp", {"O", "T", "B", "M"}}},
      {"p4merge", {"p4merge", {"B", "O", "T", "M"}}},
      {"meld", {"meld", {"O", "B", "T", "-o", "M"}}},
      {"winmerge", {"WinMergeU", {"O", "T", "-o", "M"}}},
      {"opendiff", {"opendiff", {"O", "T", "-ancestor", "B", "-merge", "M"}}},
      {"vimdiff", {"vimdiff", {"O", "B", "T", "M"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(merge_tools::get_tool_args(c.id, "B", "O", "T", "M"), c.expected);
  }
  // Paths that hold a placeholder's text are not confused with it.
  EXPECT_EQ(merge_tools::get_tool_args("deltawalker", "/b", "/o{merged}", "/t", "/m").args,
            (std::vector<std::string>{"/o/m", "/b", "/t", "-merged=/m"}));
  EXPECT_THROW(merge_tools::get_tool_args("mytool", "B", "O", "T", "M"), Error);
  EXPECT_THROW(merge_tools::get_tool_args("Meld", "B", "O", "T", "M"), Error);

  tools_on_path({"bcompare"});
  EXPECT_EQ(merge_tools::get_tool_args("beyondcompare", "B", "O", "T", "M").program, "bcompare");
}

TEST_F(MergeToolsTest, DetectionByPlatformAndPreference) {
  tools_on_path({"meld", "kdiff3", "WinMergeU", "opendiff", "vimdiff"});
  write_text(dir_.path() / "p4merge", "not executable");
  auto ids = [](const std::vector<merge_tools::MergeToolInfo>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(merge_tools::detect_available_tools()), (std::vector<std::string>{"kdiff3", "meld", "vimdiff"}));
  EXPECT_EQ(ids(merge_tools::detect_available_tools("windows")), (std::vector<std::string>{"kdiff3", "winmerge"}));
  EXPECT_EQ(ids(merge_tools::detect_available_tools("macos")),
            (std::vector<std::string>{"kdiff3", "meld", "opendiff", "vimdiff"}));
  auto best = merge_tools::find_best_tool();
  ASSERT_TRUE(best);
  EXPECT_EQ(*best, (merge_tools::MergeToolInfo{"kdiff3", "KDiff3", true}));
  EXPECT_EQ(codec::to_json_text(*best), R"({"id":"kdiff3","name":"KDiff3","supports_three_way":true})");

  env_.set("PATH", (dir_.path() / "empty").string());
  EXPECT_EQ(merge_tools::find_best_tool(), std::nullopt);
}

}  // namespace
}  // namespace vornelith::environment
