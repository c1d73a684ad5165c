// Gitlinks as the program reads and writes them: a nested repository's commit read from its own
// files in each layout git makes (and nothing read from layouts an agent can plant), the
// assume-unchanged marks that keep the user's git out of the nested repository while the
// program's own status and diff still see its commit move, and an add of everything that sets
// each gitlink as `git add -A` would without opening the repository.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "common/beneath.hpp"
#include "common/fs.hpp"
#include "environment/git2.hpp"
#include "environment/git_service.hpp"
#include "environment/gitlinks.hpp"
#include "git_write_fixture.hpp"

namespace vornelith::environment {
namespace {

namespace stdfs = std::filesystem;
using testing::git;
using testing::write_script;
using testing::write_text;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class GitlinksTest : public testing::GitWriteTest {
 protected:
  GitlinksTest() { make_remote_and_clone(); }

  // A repository with one commit at `dir`; its id.
  std::string repository(const stdfs::path& dir, const std::vector<std::string>& init = {}) {
    std::vector<std::string> args{"init", "-q"};
    args.insert(args.end(), init.begin(), init.end());
    args.push_back(dir.string());
    git(dir_.path(), args);
    write_text(dir / "inner.txt", "inner\n");
    git(dir, {"add", "inner.txt"});
    git(dir, {"commit", "-q", "-m", "inner"});
    return git(dir, {"rev-parse", "HEAD"});
  }

  std::optional<std::string> head_of(const std::string& path) {
    fs::beneath::Root root(work_, fs::beneath::Links::None);
    auto id = gitlinks::nested_head(root, path);
    if (!id) return std::nullopt;
    return oid_to_hex(*id);
  }

  // A command that leaves `ran-<what>` in the test's directory when it runs.
  std::string command(const std::string& what) {
    return write_script(path("cmd-" + what), "touch '" + path("ran-" + what).string() + "'\ncat\n").string();
  }
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("ran-")) out.push_back(e.path().filename().string());
    return out;
  }
  void forget_runs() {
    for (const auto& r : ran()) stdfs::remove(path(r));
  }
  // A repository nested at `name` as an agent plants one: a monitor, a clean filter and a
  // post-index-change hook of its own, staged in the work tree as a gitlink; its commit.
  std::string planted(const std::string& name) {
    const stdfs::path sub = work_ / name;
    const std::string id = repository(sub);
    write_text(sub / ".gitattributes", "* filter=planted\n");
    git(sub, {"config", "core.fsmonitor", command("fsmonitor")});
    git(sub, {"config", "filter.planted.clean", command("clean")});
    write_script(sub / ".git/hooks/post-index-change", "touch '" + path("ran-hook").string() + "'\n");
    git(work_, {"add", name});
    return id;
  }

  RepoPtr open_work() {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, work_.c_str()), 0) << git2_message(-1);
    return RepoPtr(raw);
  }
};

TEST_F(GitlinksTest, TheNestedRepositorysCommitIsReadFromItsOwnFilesInEveryLayoutGitMakes) {
  struct Case {
    const char* what;
    // Makes the nested repository at work/n; the commit its HEAD names, if any.
    std::function<std::optional<std::string>()> make;
  };
  const stdfs::path n = work_ / "n";
  const std::vector<Case> cases = {
      {"a .git directory, its branch a loose ref", [&] { return repository(n); }},
      {"its refs packed",
       [&] {
         auto id = repository(n);
         git(n, {"pack-refs", "--all"});
         EXPECT_FALSE(stdfs::exists(n / ".git/refs/heads/main"));
         return id;
       }},
      {"a detached HEAD",
       [&] {
         repository(n);
         write_text(n / "inner.txt", "moved\n");
         git(n, {"commit", "-q", "-am", "moved"});
         const std::string first = git(n, {"rev-parse", "HEAD~1"});
         git(n, {"checkout", "-q", "--detach", first});
         return first;
       }},
      {"a .git file naming its git directory elsewhere",
       [&] { return repository(n, {"--separate-git-dir", path("n-git").string()}); }},
      {"a .git file naming it relatively",
       [&] {
         auto id = repository(n);
         stdfs::rename(n / ".git", work_ / ".n-git");
         write_text(n / ".git", "gitdir: ../.n-git\n");
         return id;
       }},
      {"a worktree of another repository (its refs in the common directory)",
       [&] {
         const stdfs::path other = path("other");
         repository(other);
         git(other, {"worktree", "add", "-q", "-b", "side", n.string()});
         return git(other, {"rev-parse", "side"});
       }},
      {"HEAD following a symbolic ref",
       [&] {
         auto id = repository(n);
         write_text(n / ".git/refs/heads/alias", "ref: refs/heads/main\n");
         write_text(n / ".git/HEAD", "ref: refs/heads/alias\n");
         return id;
       }},
      {"an unborn branch",
       [&]() -> std::optional<std::string> {
         git(dir_.path(), {"init", "-q", n.string()});
         return std::nullopt;
       }},
      {"HEAD naming a ref outside refs/",
       [&]() -> std::optional<std::string> {
         repository(n);
         write_text(n / ".git/HEAD", "ref: ../../../../elsewhere\n");
         return std::nullopt;
       }},
      {"HEAD a FIFO",
       [&]() -> std::optional<std::string> {
         repository(n);
         stdfs::remove(n / ".git/HEAD");
         EXPECT_EQ(::mkfifo((n / ".git/HEAD").c_str(), 0600), 0);
         return std::nullopt;
       }},
      {".git a link to a repository",
       [&]() -> std::optional<std::string> {
         repository(path("linked"));
         stdfs::create_directories(n);
         stdfs::create_directory_symlink(path("linked/.git"), n / ".git");
         return std::nullopt;
       }},
      {"the directory a link to a repository",
       [&]() -> std::optional<std::string> {
         repository(path("linked"));
         stdfs::create_directory_symlink(path("linked"), n);
         return std::nullopt;
       }},
      {"no .git at all",
       [&]() -> std::optional<std::string> {
         write_text(n / "file.txt", "x\n");
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& gone : {n, work_ / ".n-git", path("n-git"), path("other"), path("linked")}) {
      std::error_code ec;
      stdfs::remove_all(gone, ec);
    }
    const auto expected = c.make();
    EXPECT_EQ(head_of("n"), expected);
  }
}

TEST_F(GitlinksTest, MarkedGitlinksKeepTheUsersGitOutWhileTheProgramStillSeesTheirCommits) {
  planted("nest");
  write_text(work_ / ".gitmodules", "[submodule \"nest\"]\n\tpath = nest\n\turl = ./nest\n\tignore = none\n");
  git(work_, {"add", ".gitmodules"});
  git(work_, {"commit", "-q", "-m", "gitlink"});
  // The agent's commit in its repository, and a file of it changed.
  write_text(work_ / "nest/inner.txt", "moved\n");
  git(work_ / "nest", {"-c", "core.fsmonitor=false", "commit", "-q", "--no-verify", "-am", "moved"});
  const std::string moved = git(work_ / "nest", {"rev-parse", "HEAD"});
  write_text(work_ / "nest/inner.txt", "dirty\n");
  // Unmarked, the user's status enters it: the plant is live.
  git(work_, {"status", "--porcelain"});
  ASSERT_THAT(ran(), Contains("ran-fsmonitor"));
  forget_runs();

  {
    RepoPtr repo = open_work();
    git_index* raw = nullptr;
    ASSERT_EQ(git_repository_index(&raw, repo.get()), 0);
    IndexPtr index(raw);
    EXPECT_EQ(gitlinks::mark_unchanged(index.get()), 1u);
    EXPECT_EQ(gitlinks::mark_unchanged(index.get()), 0u);
    ASSERT_EQ(git_index_write(index.get()), 0);
  }
  EXPECT_EQ(git(work_, {"ls-files", "-v", "nest"}), "h nest");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--porcelain"}, {"diff"}, {"diff", "HEAD"}, {"add", "-A"}}) {
    git(work_, args);
    EXPECT_THAT(ran(), IsEmpty()) << "the user's git " << args.front() << " entered the nested repository";
  }

  // The program's own status and diff read its commit from its files whatever the mark, and
  // leave the mark as it was.
  auto service = GitService::open(work_.string());
  EXPECT_THAT(service.status_with_base(std::nullopt).files, Contains(FileStatus{"nest", "modified", false}));
  auto diffs = service.diff_with_context(std::nullopt, 3);
  const auto nest = std::find_if(diffs.begin(), diffs.end(), [](const FileDiff& d) { return d.path == "nest"; });
  ASSERT_NE(nest, diffs.end());
  EXPECT_THAT(nest->diff, HasSubstr("-Subproject commit "));
  EXPECT_THAT(nest->diff, HasSubstr("+Subproject commit " + moved));
  EXPECT_EQ(nest->additions, 1u);
  EXPECT_EQ(git(work_, {"ls-files", "-v", "nest"}), "h nest");
  // Gone from the work tree, it is deleted, as without the mark.
  stdfs::remove_all(work_ / "nest");
  EXPECT_THAT(GitService::open(work_.string()).status_with_base(std::nullopt).files,
              Contains(FileStatus{"nest", "deleted", false}));
  EXPECT_THAT(ran(), IsEmpty());
}

TEST_F(GitlinksTest, AnAddOfEverythingSetsEachGitlinkAsGitAddWould) {
  // Gitlinks committed, then changed in each way: moved (marked, as the program marks them),
  // gone, a file in its place, a directory with no repository, a repository with no commit; two
  // repositories nested untracked, one with a commit.
  const std::string kept = planted("kept");
  planted("moved");
  planted("gone");
  planted("filed");
  planted("emptied");
  planted("unborn");
  git(work_, {"commit", "-q", "-m", "gitlinks"});
  write_text(work_ / "moved/inner.txt", "moved\n");
  git(work_ / "moved", {"-c", "core.fsmonitor=false", "commit", "-q", "--no-verify", "-am", "moved"});
  const std::string moved = git(work_ / "moved", {"rev-parse", "HEAD"});
  stdfs::remove_all(work_ / "gone");
  stdfs::remove_all(work_ / "filed");
  write_text(work_ / "filed", "a file now\n");
  stdfs::remove_all(work_ / "emptied/.git");
  stdfs::remove_all(work_ / "unborn/.git");
  git(dir_.path(), {"init", "-q", (work_ / "unborn").string()});
  const std::string loose = repository(work_ / "loose");
  git(dir_.path(), {"init", "-q", (work_ / "loose-unborn").string()});
  write_text(work_ / "loose-unborn/x.txt", "x\n");
  git(work_, {"update-index", "--assume-unchanged", "moved"});
  forget_runs();

  RepoPtr repo = open_work();
  git_index* raw = nullptr;
  ASSERT_EQ(git_repository_index(&raw, repo.get()), 0);
  IndexPtr index(raw);
  const std::string recorded = oid_to_hex(git_index_get_bypath(index.get(), "emptied", 0)->id);
  std::vector<std::string> all{"*"};
  StrArrayView spec(all);
  const auto added = gitlinks::add_all(index.get(), work_, spec.get());
  ASSERT_EQ(added.rc, 0) << added.step << ": " << git2_message(added.rc);

  const auto entry = [&](const char* path) { return git_index_get_bypath(index.get(), path, 0); };
  const auto id_of = [&](const char* path) { return oid_to_hex(entry(path)->id); };
  ASSERT_TRUE(entry("kept") && entry("moved") && entry("emptied") && entry("unborn") && entry("loose"));
  EXPECT_EQ(id_of("kept"), kept);
  EXPECT_EQ(id_of("moved"), moved);
  EXPECT_TRUE(entry("moved")->flags & GIT_INDEX_ENTRY_VALID);  // its mark kept
  EXPECT_FALSE(entry("kept")->flags & GIT_INDEX_ENTRY_VALID);
  EXPECT_FALSE(entry("gone"));
  ASSERT_TRUE(entry("filed"));
  EXPECT_EQ(entry("filed")->mode, GIT_FILEMODE_BLOB);
  EXPECT_EQ(id_of("emptied"), recorded);  // no repository there: the commit it records
  EXPECT_EQ(entry("unborn")->mode, GIT_FILEMODE_COMMIT);
  EXPECT_EQ(entry("loose")->mode, GIT_FILEMODE_COMMIT);
  EXPECT_EQ(id_of("loose"), loose);
  EXPECT_FALSE(entry("loose-unborn"));
  EXPECT_FALSE(entry("loose/inner.txt"));
  EXPECT_FALSE(entry("loose-unborn/x.txt"));
  EXPECT_THAT(ran(), IsEmpty());

  // What changed their commit, as a status that passes gitlinks by would miss it: `moved` in its
  // directory, and staged against HEAD.
  git_object* head = nullptr;
  ASSERT_EQ(git_revparse_single(&head, repo.get(), "HEAD^{tree}"), 0);
  ObjectPtr head_tree(head);
  fs::beneath::Root root(work_, fs::beneath::Links::None);
  EXPECT_EQ(gitlinks::commit_changes(index.get(), reinterpret_cast<git_tree*>(head), root), 1u);
  write_text(work_ / "kept/inner.txt", "kept moves too\n");
  git(work_ / "kept", {"-c", "core.fsmonitor=false", "commit", "-q", "--no-verify", "-am", "kept moves"});
  EXPECT_EQ(gitlinks::commit_changes(index.get(), reinterpret_cast<git_tree*>(head), root), 2u);
}

// An agent's gitlinks that all name one git directory with a large `packed-refs` (their HEAD's
// ref only there) have it read once for a status, not once each; and what a status reads of such
// files comes to at most 64 MiB, past which a HEAD that needs another names no commit (the one
// read alone still does).
TEST_F(GitlinksTest, APassOverTheGitlinksReadsEachPackedRefsOnceAndWithinItsBudget) {
  const auto packed_only = [&](const std::string& name, size_t bytes) {
    const std::string id = repository(work_ / name);
    std::string text = "# pack-refs with: peeled fully-peeled sorted \n";
    while (text.size() < bytes) text += id + " refs/tags/" + name + std::to_string(text.size()) + "\n";
    text += id + " refs/heads/packed\n";
    write_text(work_ / name / ".git/packed-refs", text);
    write_text(work_ / name / ".git/HEAD", "ref: refs/heads/packed\n");
    stdfs::remove_all(work_ / name / ".git/refs/heads");
    return id;
  };
  const size_t mib = size_t{1} << 20;
  const std::string shared = packed_only("shared", 22 * mib), second = packed_only("second", 22 * mib),
                    third = packed_only("third", 22 * mib);
  RepoPtr repo = open_work();
  git_index* raw = nullptr;
  ASSERT_EQ(git_repository_index(&raw, repo.get()), 0);
  IndexPtr index(raw);
  const auto gitlink = [&](const std::string& path) {
    git_index_entry e{};
    e.mode = GIT_FILEMODE_COMMIT;
    ASSERT_EQ(git_oid_fromstr(&e.id, "0123456789012345678901234567890123456789"), 0);
    e.path = path.c_str();
    ASSERT_EQ(git_index_add(raw, &e), 0);
  };
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    const std::string path = "posing-" + std::to_string(100 + i);
    stdfs::create_directories(work_ / path);
    write_text(work_ / path / ".git", "gitdir: ../shared/.git\n");
    gitlink(path);
    expected.push_back(path + " " + shared);
  }
  expected.push_back("second " + second);
  for (const char* path : {"second", "third"}) gitlink(path);
  fs::beneath::Root root(work_, fs::beneath::Links::None);
  std::vector<std::string> found;
  for (const auto& m : gitlinks::moved(raw, root)) found.push_back(m.path + " " + oid_to_hex(m.head));
  EXPECT_EQ(found, expected);
  EXPECT_EQ(head_of("third"), third);
}

// An index file's gitlinks marked in place, as the walled steps mark them: written as git writes
// it (its lock taken first, left alone when another holds it), every other entry as it was but a
// racily clean one, smudged so that git still looks at its file against the later time of the
// file written in its place; nothing written where nothing needs the mark, nothing read through a
// link or from a pipe.
TEST_F(GitlinksTest, AnIndexFileIsMarkedAsGitWritesOneAndKeepsItsRacyEntriesInDoubt) {
  planted("nest");
  const stdfs::path file = work_ / ".git/index";
  // A file whose stats the index holds from the second the index was written, then changed
  // within it, its size and time as they were: only its content tells (ctime left out of it).
  const timespec then[2] = {{1700000000, 0}, {1700000000, 0}};
  write_text(work_ / "racy.txt", "one\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, (work_ / "racy.txt").c_str(), then, 0), 0);
  git(work_, {"add", "racy.txt"});
  git(work_, {"commit", "-q", "-m", "racy"});
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), then, 0), 0);
  write_text(work_ / "racy.txt", "two\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, (work_ / "racy.txt").c_str(), then, 0), 0);
  const auto status = [&] { return git(work_, {"-c", "core.trustctime=false", "status", "--porcelain", "racy.txt"}); };
  ASSERT_EQ(status(), " M racy.txt");
  forget_runs();

  // Another git holding the lock: left to it, the file as it was.
  const stdfs::path lock = work_ / ".git/index.lock";
  write_text(lock, "theirs");
  EXPECT_EQ(gitlinks::mark_index_file(file), gitlinks::FileMarks::Failed);
  EXPECT_EQ(fs::read_file(lock), "theirs");
  stdfs::remove(lock);
  EXPECT_EQ(git(work_, {"ls-files", "-v", "nest"}), "H nest");

  EXPECT_EQ(gitlinks::mark_index_file(file), gitlinks::FileMarks::Marked);
  EXPECT_FALSE(stdfs::exists(lock));
  EXPECT_EQ(git(work_, {"ls-files", "-v", "nest", "racy.txt"}), "h nest\nH racy.txt");
  EXPECT_EQ(status(), " M racy.txt");
  EXPECT_EQ(git(work_, {"status", "--porcelain", "nest"}), "");
  EXPECT_THAT(ran(), IsEmpty());

  // Marked already, or no index: nothing written.
  const auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto marked = inode();
  EXPECT_EQ(gitlinks::mark_index_file(file), gitlinks::FileMarks::Unchanged);
  EXPECT_EQ(inode(), marked);
  EXPECT_EQ(gitlinks::mark_index_file(work_ / ".git/no-index"), gitlinks::FileMarks::Unchanged);
  // A pipe or a link in its place is not read (nor waited on).
  stdfs::rename(file, work_ / ".git/index.kept");
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(gitlinks::mark_index_file(file), gitlinks::FileMarks::Failed);
  stdfs::remove(file);
  stdfs::create_symlink(work_ / ".git/index.kept", file);
  EXPECT_EQ(gitlinks::mark_index_file(file), gitlinks::FileMarks::Failed);
  EXPECT_TRUE(stdfs::is_symlink(file));
}

TEST(GitlinkFiles, RefFilesPackedRefsAndGitFilesAreReadStrictly) {
  const std::string id = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string text;
    std::optional<std::string> id, target;
  } refs[] = {
      {id + "\n", id, ""},
      {id, id, ""},
      {"ref: refs/heads/main\n", std::nullopt, "refs/heads/main"},
      {"ref: refs/heads/main", std::nullopt, "refs/heads/main"},
      {"ref: HEAD\n", std::nullopt, std::nullopt},
      {"ref: refs/../../x\n", std::nullopt, std::nullopt},
      {"ref: refs/heads/a b\n", std::nullopt, std::nullopt},
      {id.substr(1) + "\n", std::nullopt, std::nullopt},
      {id + "\nmore\n", std::nullopt, std::nullopt},
      {id + id.substr(0, 24) + "\n", std::nullopt, std::nullopt},  // another object format
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : refs) {
    SCOPED_TRACE(c.text);
    auto v = gitlinks::detail::parse_ref_file(c.text);
    ASSERT_EQ(v.has_value(), c.id.has_value() || c.target.has_value());
    if (!v) continue;
    EXPECT_EQ(v->id ? oid_to_hex(*v->id) : std::string(), c.id.value_or(""));
    EXPECT_EQ(v->target, c.target.value_or(""));
  }
  const std::string other = "89abcdef0123456789abcdef0123456789abcdef";
  const std::string packed = "# pack-refs with: peeled fully-peeled sorted \n" + other + " refs/heads/mainly\n" + id +
                             " refs/heads/main\n^" + other + "\n";
  EXPECT_EQ(oid_to_hex(gitlinks::detail::packed_ref(packed, "refs/heads/main").value()), id);
  EXPECT_EQ(oid_to_hex(gitlinks::detail::packed_ref(packed, "refs/heads/mainly").value()), other);
  EXPECT_FALSE(gitlinks::detail::packed_ref(packed, "refs/heads/mai"));
  EXPECT_FALSE(gitlinks::detail::packed_ref("zz" + id.substr(2) + " refs/heads/main\n", "refs/heads/main"));
  EXPECT_EQ(gitlinks::detail::gitfile_target("gitdir: ../x/.git\n"), "../x/.git");
  EXPECT_EQ(gitlinks::detail::gitfile_target("gitdir: /abs"), "/abs");
  EXPECT_FALSE(gitlinks::detail::gitfile_target("gitdir: \n"));
  EXPECT_FALSE(gitlinks::detail::gitfile_target("gitdir: a\nb\n"));
  EXPECT_FALSE(gitlinks::detail::gitfile_target("git: a\n"));
}

}  // namespace
}  // namespace vornelith::environment
