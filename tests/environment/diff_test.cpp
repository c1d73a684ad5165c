#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/hash.hpp"
#include "environment/git_service.hpp"
#include "git_fixture.hpp"

namespace vornelith::environment {
namespace {

namespace stdfs = std::filesystem;
using testing::git;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class DiffTest : public testing::GitTest {};

const FileDiff* find(const std::vector<FileDiff>& diffs, const std::string& path) {
  for (const auto& d : diffs)
    if (d.path == path) return &d;
  return nullptr;
}

TEST_F(DiffTest, WorkingTreeDiffWithoutCommits) {
  auto repo = init_repo();
  write(repo, "staged.txt", "a\nb\n");
  git(repo, {"add", "staged.txt"});
  write(repo, "untracked/deep.txt", "x\ny\nz\n");
  auto diffs = GitService::open(repo.string()).diff_with_context(std::nullopt, 3);
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_EQ(find(diffs, "staged.txt")->additions, 2u);
  EXPECT_EQ(find(diffs, "untracked/deep.txt")->additions, 3u);
  EXPECT_EQ(find(diffs, "untracked/deep.txt")->deletions, 0u);
}

TEST_F(DiffTest, WorkingTreeDiffCombinesIndexAndWorktree) {
  auto repo = init_repo();
  write(repo, "f.txt", "one\ntwo\nthree\n");
  write(repo, "latin.txt", "ok\n");
  commit_all(repo, "init");
  write(repo, "f.txt", "one\nTWO\nthree\n");
  git(repo, {"add", "f.txt"});
  write(repo, "f.txt", "one\nTWO\nthree\nfour\n");
  write(repo, "latin.txt", "ok\ncaf\xe9\n");
  write(repo, "new.txt", "n1\nn2\n");
  write(repo, ".mcp.json", "{}\n");
  write(repo, ".gemini/settings.json", "{}\n");

  auto svc = GitService::open(repo.string());
  auto diffs = svc.diff_with_context(std::nullopt, 3);
  ASSERT_EQ(diffs.size(), 3u);  // agent-managed paths left out
  const FileDiff* f = find(diffs, "f.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->additions, 2u);
  EXPECT_EQ(f->deletions, 1u);
  EXPECT_THAT(f->diff, StartsWith("diff --git a/f.txt b/f.txt\n"));
  EXPECT_THAT(f->diff, HasSubstr("@@ -1,3 +1,4 @@\n one\n-two\n+TWO\n three\n+four\n"));
  // A line that is not UTF-8 keeps its prefix and its line end, nothing else.
  EXPECT_THAT(find(diffs, "latin.txt")->diff, HasSubstr(" ok\n+\n"));
  EXPECT_EQ(find(diffs, "new.txt")->additions, 2u);

  auto only = svc.diff_with_context(std::string("new.txt"), 3);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].path, "new.txt");
  EXPECT_EQ(codec::to_json_text(only[0]).substr(0, 30), R"({"path":"new.txt","diff":"diff)");
}

// Files a diff does not read: sparse ones of 4 GiB and more (libgit2 keeps a file's size in 32
// bits, and took the real size for a file changed under it), one grown to that, and a text file
// larger than the diff reads. Each is listed as the status lists it, by its size, with no line of
// its content; a small change beside them is diffed as ever. Both roads: a small index that
// libgit2 walks whole, and one the scan narrows to its changed paths.
TEST_F(DiffTest, FilesTooLargeToReadAreListedByTheirSizeAsTheStatusListsThem) {
  const auto sparse = [](const stdfs::path& path, off_t size) {
    stdfs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0) << path;
    ::close(fd);
  };
  constexpr off_t kGiB = off_t{1} << 30;
  std::string text;
  for (int i = 0; text.size() <= (size_t{9} << 20); ++i) text += fmt::format("a line of text, number {}\n", i);
  for (const size_t tracked : {size_t{3}, size_t{1200}}) {
    SCOPED_TRACE(fmt::format("{} tracked files", tracked));
    auto repo = init_repo(fmt::format("big{}", tracked));
    write(repo, "small.txt", "one\n");
    write(repo, "grown.dat", "seven b");
    for (size_t i = 2; i < tracked; ++i) write(repo, fmt::format("many/{}/f{}.txt", i % 10, i), "many\n");
    commit_all(repo, "base");
    for (const auto& e : stdfs::recursive_directory_iterator(repo))
      if (*e.path().lexically_relative(repo).begin() != ".git" && e.is_regular_file())
        stdfs::last_write_time(e.path(), stdfs::file_time_type::clock::now() - std::chrono::hours(1));
    git(repo, {"update-index", "-q", "--refresh"});

    write(repo, "small.txt", "one\ntwo\n");
    sparse(repo / "grown.dat", 4 * kGiB + 100);
    sparse(repo / "sparse.img", 4 * kGiB);
    sparse(repo / "new/huge.bin", 5 * kGiB);
    write(repo, "big.txt", text);
    const std::map<std::string, uint64_t> sizes = {
        {"grown.dat", 4 * kGiB + 100}, {"sparse.img", 4 * kGiB}, {"new/huge.bin", 5 * kGiB}, {"big.txt", text.size()}};

    auto svc = GitService::open(repo.string());
    std::set<std::string> listed;
    for (const auto& f : svc.status_with_base(std::nullopt).files) listed.insert(f.path);
    EXPECT_EQ(listed, (std::set<std::string>{"big.txt", "grown.dat", "new/huge.bin", "small.txt", "sparse.img"}));
    const auto check = [&](const std::vector<FileDiff>& diffs) {
      std::set<std::string> paths;
      for (const auto& d : diffs) {
        paths.insert(d.path);
        SCOPED_TRACE(d.path);
        if (d.path == "small.txt") {
          EXPECT_THAT(d.diff, HasSubstr("+two\n"));
          continue;
        }
        EXPECT_THAT(d.diff, StartsWith(fmt::format("diff --git a/{0} b/{0}\n", d.path)));
        EXPECT_THAT(d.diff, HasSubstr(fmt::format(" and b/{} differ\n", d.path)));
        EXPECT_THAT(d.diff, HasSubstr(fmt::format("{} bytes", sizes.at(d.path))));
        EXPECT_EQ(d.diff.find("a line of text"), std::string::npos);
        EXPECT_EQ(d.additions + d.deletions, 0u);
      }
      EXPECT_EQ(paths, listed);
    };
    check(svc.diff_with_context(std::nullopt, 3));
    check(GitService::open(repo.string()).diff_within(3, DiffBudget{100, 1 << 20}).files);
    const auto only = GitService::open(repo.string()).diff_within(0, DiffBudget{100, 1 << 20}, std::string("new"));
    ASSERT_EQ(only.files.size(), 1u);
    EXPECT_EQ(only.files[0].path, "new/huge.bin");
  }
}

// libgit2 refuses a walk into a directory nested 100 deep, naming none: the status and the
// diffs name the first one (by its path in the worktree), found past the places libgit2 never
// enters (an ignored directory, a link), in a nested repository too (which libgit2 looks into for
// the files it holds). One nested 99 deep is walked as ever.
TEST_F(DiffTest, ADirectoryNestedTooDeepIsNamedByTheStatusAndTheDiffs) {
  auto repo = init_repo();
  write(repo, "a.txt", "a\n");
  write(repo, ".gitignore", "a-ignored/\n");
  commit_all(repo, "base");
  const auto nested = [&](const std::string& top, size_t depth) {
    std::string path = top;
    for (size_t i = 1; i < depth; ++i) path += "/d";
    write(repo, path + "/leaf.txt", "leaf\n");
    return path;
  };
  nested("a-ignored", 150);
  const std::string fits = nested("fits", kMaxDirectoryDepth);
  nested("deep", 120);
  stdfs::create_directory_symlink("deep", repo / "c-link");
  std::string too_deep = "deep";
  for (size_t i = 1; i <= kMaxDirectoryDepth; ++i) too_deep += "/d";
  write(repo, "a.txt", "changed\n");
  const std::string named = "the directory " + too_deep + " is nested deeper than 99 directories";
  const auto refusal = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const Error& e) {
      return std::string(e.code_name()) + ": " + e.message();
    }
    return "(no error)";
  };
  auto svc = GitService::open(repo.string());
  EXPECT_EQ(refusal([&] { svc.status_with_base(std::nullopt); }), "invalid_operation: " + named);
  EXPECT_EQ(refusal([&] { svc.diff_with_context(std::nullopt, 3); }), "invalid_operation: " + named);
  EXPECT_EQ(refusal([&] { svc.diff_within(3, DiffBudget{10, 1 << 20}); }), "invalid_operation: " + named);
  EXPECT_EQ(refusal([&] { svc.status_count(); }), "invalid_operation: " + named);
  stdfs::remove_all(repo / "deep");
  nested("b-nest", 120);
  git(repo / "b-nest", {"init", "-q"});
  EXPECT_EQ(refusal([&] { svc.status_with_base(std::nullopt); }),
            "invalid_operation: the directory b-nest" + too_deep.substr(4) + " is nested deeper than 99 directories");
  stdfs::remove_all(repo / "b-nest");
  std::set<std::string> listed;
  for (const auto& f : svc.status_with_base(std::nullopt).files) listed.insert(f.path);
  EXPECT_EQ(listed, (std::set<std::string>{"a.txt", "c-link", fits + "/leaf.txt"}));
  EXPECT_EQ(svc.diff_within(3, DiffBudget{10, 1 << 20}).files.size(), 3u);
}

TEST_F(DiffTest, CommitFileDiff) {
  auto repo = init_repo();
  write(repo, "f.txt", "base\n");
  write(repo, "bin.dat", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
  auto root = commit_all(repo, "root");
  git(repo, {"checkout", "-q", "-b", "side"});
  write(repo, "g.txt", "side\n");
  commit_all(repo, "side");
  git(repo, {"checkout", "-q", "main"});
  write(repo, "f.txt", "base\nmain\n");
  write(repo, "bin.dat", std::string("\x89PNG\r\n\x1a\n\0\0\1", 11));
  auto on_main = commit_all(repo, "main");
  git(repo, {"merge", "-q", "--no-edit", "side"});
  auto merge = head(repo);
  auto svc = GitService::open(repo.string());

  EXPECT_EQ(svc.commit_file_diff(root, "f.txt"), "@@ -0,0 +1 @@\n+base\n");
  EXPECT_EQ(svc.commit_file_diff(on_main, "f.txt"), "@@ -1 +1,2 @@\n base\n+main\n");
  EXPECT_EQ(svc.commit_file_diff(merge, "g.txt"), "@@ -0,0 +1 @@\n+side\n");  // against the first parent
  EXPECT_EQ(svc.commit_file_diff(merge, "f.txt"), "");
  EXPECT_EQ(svc.commit_file_diff(on_main, "bin.dat"), "");
  EXPECT_THAT([&] { svc.commit_file_diff(root.substr(0, 12), "f.txt"); },
              ThrowsMessage<Error>(StartsWith("Git error: Invalid OID '" + root.substr(0, 12) + "': ")));
  EXPECT_THAT([&] { svc.commit_file_diff(std::string(40, 'a'), "f.txt"); },
              ThrowsMessage<Error>(StartsWith("Git error: Commit not found: ")));

  // Hunk headers come as libgit2 prints them, function context included.
  EXPECT_EQ(svc.diff_between_refs(root, "main", "f.txt", 0), "@@ -1,0 +2 @@ base\n+main\n");
  EXPECT_THAT([&] { svc.diff_between_refs("nope", "main", "f.txt", 3); },
              ThrowsMessage<Error>(StartsWith("Git error: Cannot resolve ref 'nope': ")));
  EXPECT_THAT([&] { svc.diff_between_refs("main", "main^{tree}", "f.txt", 3); },
              ThrowsMessage<Error>(StartsWith("Git error: Not a commit (main^{tree}): ")));
}

TEST_F(DiffTest, FileContentsAtRevisions) {
  auto repo = init_repo();
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  write(repo, "img.png", png);
  write(repo, "latin.txt", "caf\xe9\n");
  write(repo, "dir/text.txt", "hello\n");
  commit_all(repo, "init");
  auto svc = GitService::open(repo.string());

  auto img = svc.read_file_at_rev("HEAD", "img.png");
  EXPECT_TRUE(img.is_binary);
  EXPECT_EQ(img.text, std::nullopt);
  EXPECT_EQ(img.base64, base64_encode(png));
  EXPECT_EQ(img.size, 16u);
  auto text = svc.read_file_at_rev("main", "dir/text.txt");
  EXPECT_EQ(codec::to_json_text(text), R"({"is_binary":false,"text":"hello\n","base64":null,"size":6})");
  EXPECT_THAT([&] { svc.read_file_at_rev("HEAD", "latin.txt"); },
              ThrowsMessage<Error>(StrEq("Git error: File is not valid UTF-8")));
  EXPECT_THAT([&] { svc.read_file_at_rev("HEAD", "missing.txt"); },
              ThrowsMessage<Error>(StartsWith("Git error: File 'missing.txt' not found at rev 'HEAD': ")));
  EXPECT_THAT([&] { svc.read_file_at_rev("nope", "x"); },
              ThrowsMessage<Error>(StartsWith("Git error: Cannot resolve rev 'nope': ")));

  EXPECT_EQ(svc.read_file_from_ref("HEAD", "dir/text.txt"), "hello\n");
  EXPECT_EQ(svc.read_file_from_ref("no-such-branch", "dir/text.txt"), std::nullopt);
  EXPECT_EQ(svc.read_file_from_ref("HEAD", "missing.txt"), std::nullopt);
  EXPECT_THAT([&] { svc.read_file_from_ref("HEAD", "dir"); },
              ThrowsMessage<Error>(StartsWith("Git error: Failed to find blob: ")));
}

TEST_F(DiffTest, WorkingTreeFiles) {
  auto repo = init_repo();
  std::string late_zero(9000, 'a');
  late_zero[8500] = '\0';
  write(repo, "late.bin", late_zero);
  write(repo, "early.bin", std::string("ab\0cd", 5));
  write(repo, "dir/x.txt", "x");
  auto svc = GitService::open(repo.string());
  EXPECT_FALSE(svc.file_info("late.bin").is_binary);
  EXPECT_EQ(svc.file_info("late.bin").size, 9000u);
  EXPECT_TRUE(svc.file_info("early.bin").is_binary);
  auto dir = svc.file_info("dir");
  EXPECT_FALSE(dir.is_binary);
  struct stat st;
  ASSERT_EQ(::stat((repo / "dir").c_str(), &st), 0);
  EXPECT_EQ(dir.size, static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(svc.read_binary_file("early.bin"), base64_encode(std::string("ab\0cd", 5)));
  EXPECT_THAT([&] { svc.read_binary_file("../x"); },
              ThrowsMessage<Error>(StartsWith("Git error: ")));
  EXPECT_THAT([&] { svc.read_binary_file("dir"); },
              ThrowsMessage<Error>(StrEq("Git error: Failed to read dir: Is a directory")));
}

TEST_F(DiffTest, FilesOfACommit) {
  auto repo = init_repo();
  write(repo, "b.txt", "b");
  write(repo, "a/b.txt", "ab");
  write(repo, "a.txt", "a");
  std::filesystem::create_symlink("a.txt", repo / "link");
  git(repo, {"add", "-A"});
  git(repo, {"update-index", "--add", "--cacheinfo", "160000," + std::string(40, '1') + ",sub"});
  git(repo, {"commit", "-q", "-m", "files"});
  auto svc = GitService::open(repo.string());
  EXPECT_THAT(svc.list_files_at_commit(head(repo)), ElementsAre("a.txt", "a/b.txt", "b.txt", "link"));
  EXPECT_THAT([&] { svc.list_files_at_commit("HEAD"); }, ThrowsMessage<Error>(StartsWith("Git error: Invalid OID 'HEAD': ")));
}

TEST_F(DiffTest, StatsSinceBase) {
  auto repo = init_repo();
  write(repo, "a.txt", "1\n2\n");
  commit_all(repo, "base");
  git(repo, {"checkout", "-q", "-b", "work"});
  write(repo, "a.txt", "1\ntwo\n3\n");
  write(repo, "b.txt", "b\n");
  commit_all(repo, "work");
  auto svc = GitService::open(repo.string());
  EXPECT_EQ(svc.diff_stats_since_base("main"), (DiffStats{2, 3, 1}));  // the local base, no origin
  EXPECT_THAT([&] { svc.diff_stats_since_base("nowhere"); },
              ThrowsMessage<Error>(StartsWith("Git error: Cannot resolve base branch 'nowhere': ")));
}

}  // namespace
}  // namespace vornelith::environment
