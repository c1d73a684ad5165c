// The parallel working-tree scan names every path whose status can differ from unchanged:
// libgit2 limited to those paths answers exactly what it answers over the whole tree.

#include <git2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <utime.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "common/hash.hpp"
#include "common/subprocess.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_service.hpp"
#include "git_fixture.hpp"
#include "support/unwaited_pipe.hpp"

namespace vornelith::environment {
namespace {

using testing::git;
using ::testing::Contains;
using ::testing::Not;

namespace stdfs = std::filesystem;

RepoPtr open_raw(const stdfs::path& repo) {
  git_repository* raw = nullptr;
  EXPECT_EQ(git_repository_open(&raw, repo.c_str()), 0);
  return RepoPtr(raw);
}

// Status entries as "<flags> <path>", over the whole tree or over `only` as exact paths.
std::vector<std::string> raw_status(const stdfs::path& repo, const std::vector<std::string>* only) {
  auto handle = open_raw(repo);
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  std::optional<StrArrayView> pathspec;
  if (only) {
    if (only->empty()) return {};
    pathspec.emplace(*only);
    opts.pathspec = *pathspec->get();
    opts.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
  }
  git_status_list* list = nullptr;
  EXPECT_EQ(git_status_list_new(&list, handle.get(), &opts), 0);
  StatusListPtr owner(list);
  std::vector<std::string> out;
  for (size_t i = 0; i < git_status_list_entrycount(list); ++i) {
    const git_status_entry* e = git_status_byindex(list, i);
    const git_diff_delta* d = e->head_to_index ? e->head_to_index : e->index_to_workdir;
    out.push_back(std::to_string(e->status) + " " + d->old_file.path);
  }
  return out;
}

// The working-tree diff against HEAD as each delta's status, paths and patch text.
std::vector<std::string> raw_diff(const stdfs::path& repo, const std::vector<std::string>* only) {
  auto handle = open_raw(repo);
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  std::optional<StrArrayView> pathspec;
  if (only) {
    if (only->empty()) return {};
    pathspec.emplace(*only);
    opts.pathspec = *pathspec->get();
    opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  }
  git_object* tree = nullptr;
  EXPECT_EQ(git_revparse_single(&tree, handle.get(), "HEAD^{tree}"), 0);
  ObjectPtr tree_owner(tree);
  git_diff* diff = nullptr;
  EXPECT_EQ(git_diff_tree_to_workdir_with_index(&diff, handle.get(), reinterpret_cast<git_tree*>(tree), &opts), 0);
  DiffPtr owner(diff);
  std::vector<std::string> out;
  for (size_t i = 0; i < git_diff_num_deltas(diff); ++i) {
    git_patch* patch = nullptr;
    EXPECT_EQ(git_patch_from_diff(&patch, diff, i), 0);
    PatchPtr patch_owner(patch);
    git_buf text = GIT_BUF_INIT;
    if (patch) {
      EXPECT_EQ(git_patch_to_buf(&text, patch), 0);
    }
    const git_diff_delta* d = git_diff_get_delta(diff, i);
    out.push_back(std::to_string(d->status) + " " + d->old_file.path + " " + d->new_file.path + "\n" +
                  std::string(text.ptr ? text.ptr : "", text.size));
    git_buf_dispose(&text);
  }
  return out;
}

// The whole-tree working-tree diff as the service renders it: each path once, in first-seen order,
// with the patch text of its deltas (a type change is two), none for a delta without lines.
// Without commits, against the empty tree.
std::vector<std::string> whole_tree_diff(const stdfs::path& repo) {
  auto handle = open_raw(repo);
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  git_object* tree = nullptr;
  if (git_repository_head_unborn(handle.get()) != 1) {
    EXPECT_EQ(git_revparse_single(&tree, handle.get(), "HEAD^{tree}"), 0);
  }
  ObjectPtr tree_owner(tree);
  git_diff* diff = nullptr;
  EXPECT_EQ(git_diff_tree_to_workdir_with_index(&diff, handle.get(), reinterpret_cast<git_tree*>(tree), &opts), 0);
  DiffPtr owner(diff);
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < git_diff_num_deltas(diff); ++i) {
    git_patch* patch = nullptr;
    EXPECT_EQ(git_patch_from_diff(&patch, diff, i), 0);
    PatchPtr patch_owner(patch);
    git_buf text = GIT_BUF_INIT;
    EXPECT_EQ(git_patch_to_buf(&text, patch), 0);
    const std::string path = git_diff_get_delta(diff, i)->new_file.path;
    const std::string patch_text(text.ptr, text.size);
    git_buf_dispose(&text);
    if (patch_text.empty()) continue;
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == path; });
    if (it == files.end()) {
      files.emplace_back(path, patch_text);
    } else {
      it->second += patch_text;
    }
  }
  std::vector<std::string> out;
  for (const auto& [path, text] : files) out.push_back(path + "\n" + text);
  return out;
}

// The service's working-tree diff as whole_tree_diff renders it.
std::vector<std::string> service_diff(const GitService& service) {
  std::vector<std::string> out;
  for (const auto& d : service.diff_with_context(std::nullopt, 3)) out.push_back(d.path + "\n" + d.diff);
  return out;
}

// The service's status as "<word> <staged> <path>" beside libgit2's whole-tree status in the same
// terms (the first status bit set decides the word, as the service documents).
std::vector<std::string> service_status(const GitService& service) {
  std::vector<std::string> out;
  for (const auto& f : service.status_with_base(std::nullopt).files) {
    out.push_back(f.status + (f.staged ? " staged " : " ") + f.path);
  }
  return out;
}
std::vector<std::string> whole_tree_status(const stdfs::path& repo) {
  static const std::pair<unsigned, const char*> words[] = {
      {GIT_STATUS_INDEX_NEW, "added staged"},       {GIT_STATUS_INDEX_MODIFIED, "modified staged"},
      {GIT_STATUS_INDEX_DELETED, "deleted staged"}, {GIT_STATUS_INDEX_RENAMED, "renamed staged"},
      {GIT_STATUS_WT_NEW, "untracked"},             {GIT_STATUS_WT_MODIFIED, "modified"},
      {GIT_STATUS_WT_DELETED, "deleted"},           {GIT_STATUS_WT_RENAMED, "renamed"},
      {GIT_STATUS_CONFLICTED, "conflict"}};
  std::vector<std::string> out;
  for (const auto& line : raw_status(repo, nullptr)) {
    const size_t space = line.find(' ');
    const unsigned bits = static_cast<unsigned>(std::stoul(line.substr(0, space)));
    std::string word = "unknown";
    for (const auto& [bit, name] : words) {
      if (bits & bit) {
        word = name;
        break;
      }
    }
    out.push_back(word + " " + line.substr(space + 1));
  }
  return out;
}

size_t index_entries(git_repository* repo) {
  git_index* index = nullptr;
  EXPECT_EQ(git_repository_index(&index, repo), 0);
  IndexPtr owner(index);
  return index ? git_index_entrycount(index) : 0;
}

std::optional<std::vector<std::string>> candidates_of(const stdfs::path& repo) {
  return detail::workdir_change_candidates(open_raw(repo).get());
}

class WorkdirScanTest : public testing::GitTest {
 protected:
  // A committed tree whose files are all older than the index, so their recorded stats count.
  stdfs::path committed_repo(const std::string& name, int index_version) {
    auto repo = init_repo(name);
    for (const char* p : {"keep/a.txt", "keep/b.txt", "deep/a/b/c.txt", "mod/same_size.txt", "mod/grow.txt",
                          "exec.sh", "gone/x.txt", "gone/y.txt", "del.txt", "staged_mod.txt", "staged_del.txt",
                          "link_target.txt", "to_link.txt", "name with space.txt", "\xc3\xbc.txt"}) {
      write(repo, p, std::string(p) + " text\n");
    }
    write(repo, ".gitignore", "ignored_dir/\n*.tmp\n");
    write(repo, ".gitattributes", "*.dat -diff\n");
    write(repo, "data.dat", "one\n");
    write(repo, "sub/.gitignore", "*.log\n!keep.log\n");
    commit_all(repo, "base");
    const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& e : stdfs::recursive_directory_iterator(repo)) {
      if (e.path().filename() == ".git") continue;
      if (e.path().string().find("/.git/") != std::string::npos) continue;
      if (e.is_regular_file()) stdfs::last_write_time(e.path(), old);
    }
    git(repo, {"update-index", "-q", "--refresh"});
    git(repo, {"update-index", "--index-version", std::to_string(index_version)});
    return repo;
  }
};

TEST_F(WorkdirScanTest, LimitedToTheCandidatesLibgit2AnswersAsOverTheWholeTree) {
  for (int version : {2, 4}) {
    SCOPED_TRACE("index version " + std::to_string(version));
    auto repo = committed_repo("v" + std::to_string(version), version);
    {
      auto clean = candidates_of(repo);
      ASSERT_TRUE(clean.has_value());
      EXPECT_TRUE(clean->empty());
      EXPECT_TRUE(GitService::open(repo.string()).status_with_base(std::nullopt).files.empty());
      EXPECT_TRUE(GitService::open(repo.string()).diff_with_context(std::nullopt, 3).empty());
    }
    // Same size, another modification time than the one recorded.
    write(repo, "mod/same_size.txt", "MOD/same_size.txt text\n");
    stdfs::last_write_time(repo / "mod/same_size.txt", stdfs::file_time_type::clock::now() - std::chrono::minutes(5));
    write(repo, "mod/grow.txt", "mod/grow.txt text\nmore\n");
    stdfs::permissions(repo / "exec.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
    stdfs::remove_all(repo / "gone");
    stdfs::remove(repo / "del.txt");
    git(repo, {"rm", "-q", "--cached", "staged_del.txt"});
    write(repo, "staged_mod.txt", "staged\n");
    git(repo, {"add", "staged_mod.txt"});
    stdfs::remove(repo / "to_link.txt");
    stdfs::create_symlink("link_target.txt", repo / "to_link.txt");
    write(repo, "new.txt", "new\n");
    write(repo, "keep/new_in_tracked.txt", "n\n");
    write(repo, "fresh/dir/deep.txt", "d\n");
    write(repo, "ignored_dir/x", "i\n");
    write(repo, "sub/x.log", "ignored\n");
    write(repo, "sub/keep.log", "kept\n");
    write(repo, "top.tmp", "ignored\n");
    stdfs::create_directories(repo / "emptydir");
    testing::init_repo(repo / "nested");
    write(repo, "nested/n.txt", "n\n");
    stdfs::create_symlink("keep/a.txt", repo / "newlink");
    write(repo, "ita.txt", "intent\n");
    git(repo, {"add", "-N", "ita.txt"});
    write(repo, "staged_new.txt", "s\n");
    git(repo, {"add", "staged_new.txt"});

    auto candidates = candidates_of(repo);
    ASSERT_TRUE(candidates.has_value());
    for (const char* clean : {"keep/a.txt", "keep/b.txt", "deep/a/b/c.txt", "link_target.txt"}) {
      EXPECT_THAT(*candidates, Not(Contains(clean)));
    }
    const auto whole = raw_status(repo, nullptr);
    EXPECT_EQ(raw_status(repo, &*candidates), whole);
    EXPECT_THAT(whole, Contains("256 mod/same_size.txt"));  // a change the stats alone reveal
    EXPECT_EQ(raw_diff(repo, &*candidates), raw_diff(repo, nullptr));
    EXPECT_EQ(GitService::open(repo.string()).status_with_base(std::nullopt).files.size(), whole.size());
  }
}

TEST_F(WorkdirScanTest, TheServicesDiffOfTheCandidatesIsTheWholeTreeDiff) {
  auto repo = committed_repo("unstaged", 2);
  write(repo, "mod/same_size.txt", "MOD/same_size.txt text\n");
  stdfs::last_write_time(repo / "mod/same_size.txt", stdfs::file_time_type::clock::now() - std::chrono::minutes(5));
  // Rewritten with the very bytes it had: changed stats, unchanged content.
  write(repo, "keep/b.txt", "keep/b.txt text\n");
  write(repo, "mod/grow.txt", "mod/grow.txt text\nmore\n");
  stdfs::permissions(repo / "exec.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
  stdfs::remove_all(repo / "gone");
  stdfs::remove(repo / "to_link.txt");
  stdfs::create_symlink("link_target.txt", repo / "to_link.txt");
  write(repo, "keep/new_in_tracked.txt", "n\n");
  write(repo, "fresh/dir/deep.txt", "d\n");
  write(repo, "sub/x.log", "ignored\n");
  write(repo, "sub/keep.log", "kept\n");
  write(repo, "\xc3\xbc.txt", "changed\n");
  testing::init_repo(repo / "nested");
  write(repo, "nested/n.txt", "n\n");
  // Attributes only the index still has: the diff must still take data.dat for binary.
  write(repo, "data.dat", "two\n");
  stdfs::remove(repo / ".gitattributes");

  {
    auto changes = detail::scan_workdir_changes(open_raw(repo).get(), true);
    ASSERT_TRUE(changes.has_value());
    EXPECT_NE(changes->index, nullptr);  // the diff never has the repository read its index
    EXPECT_TRUE(changes->index_accepted.get());
    EXPECT_THAT(changes->paths, Contains("keep/b.txt"));
    EXPECT_THAT(changes->paths, Not(Contains("keep/a.txt")));
  }
  std::vector<std::string> rendered;
  for (const auto& d : GitService::open(repo.string()).diff_with_context(std::nullopt, 3)) {
    rendered.push_back(d.path + "\n" + d.diff);
  }
  const auto whole = whole_tree_diff(repo);
  EXPECT_EQ(rendered, whole);
  EXPECT_EQ(whole.size(), 12u);  // keep/b.txt unchanged
  EXPECT_THAT(whole, Contains("data.dat\ndiff --git a/data.dat b/data.dat\nindex 5626abf..f719efd 100644\n"
                              "Binary files a/data.dat and b/data.dat differ\n"));
  EXPECT_EQ(GitService::open(repo.string()).status_with_base(std::nullopt).files.size(),
            raw_status(repo, nullptr).size());
}

// The service's diff over the scan's paths, with the index of those paths alone standing in for
// the repository's where it can, against libgit2's diff of the whole tree: line ends and filters
// the attributes ask for, modes, links, type changes, ignored and untracked files.
TEST_F(WorkdirScanTest, TheStandInIndexGivesTheWholeTreeDiff) {
  using stdfs::path;
  struct Case {
    const char* name;
    bool stand_in;  // whether the diff goes through the stand-in index
    std::function<void(const path&)> change;
  };
  const Case cases[] = {
      {"contents changed, emptied, filled, rewritten unchanged", true,
       [](const path& r) {
         testing::write_text(r / "a.txt", "one\nTWO\nthree\n");
         testing::write_text(r / "b.txt", "b\n");
         testing::write_text(r / "dir/g.txt", "");
         testing::write_text(r / "empty.txt", "now\n");
       }},
      // Same size and modification time as recorded, ctime not trusted: libgit2 sees no change
      // where the index is newer than the file, and reads the file where it is not.
      {"changed behind the recorded stats", true,
       [](const path& r) {
         git(r, {"config", "core.trustctime", "false"});
         const auto was = stdfs::last_write_time(r / "a.txt");
         testing::write_text(r / "a.txt", "one\ntwo\nthrEE\n");
         stdfs::last_write_time(r / "a.txt", was);
         testing::write_text(r / "b.txt", "b\nchanged\n");
       }},
      {"changed behind the recorded stats, racily clean", true,
       [](const path& r) {
         git(r, {"config", "core.trustctime", "false"});
         const auto was = stdfs::last_write_time(r / "a.txt");
         testing::write_text(r / "a.txt", "one\ntwo\nthrEE\n");
         stdfs::last_write_time(r / "a.txt", was);
         stdfs::last_write_time(r / ".git/index", was);
       }},
      {"changed behind the recorded stats, the index file dated 1970 (never racy to libgit2)", true,
       [](const path& r) {
         git(r, {"config", "core.trustctime", "false"});
         const auto was = stdfs::last_write_time(r / "a.txt");
         testing::write_text(r / "a.txt", "one\ntwo\nthrEE\n");
         stdfs::last_write_time(r / "a.txt", was);
         testing::write_text(r / "b.txt", "b\nchanged\n");
         ::utimbuf epoch{0, 0};
         ASSERT_EQ(::utime((r / ".git/index").c_str(), &epoch), 0);
       }},
      {"deleted file and directory", true,
       [](const path& r) {
         stdfs::remove(r / "b.txt");
         stdfs::remove_all(r / "dir");
       }},
      {"executable bit set", true,
       [](const path& r) { stdfs::permissions(r / "exec.sh", stdfs::perms::owner_exec, stdfs::perm_options::add); }},
      {"executable bit set, file modes not trusted", true,
       [](const path& r) {
         git(r, {"config", "core.filemode", "false"});
         stdfs::permissions(r / "exec.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
         testing::write_text(r / "b.txt", "B\n");
       }},
      {"links retargeted, replaced by a file, replacing a file", true,
       [](const path& r) {
         stdfs::remove(r / "link");
         stdfs::create_symlink("b.txt", r / "link");
         stdfs::remove(r / "link2");
         testing::write_text(r / "link2", "a.txt");  // the link's very text
         stdfs::remove(r / "b.txt");
         stdfs::create_symlink("a.txt", r / "b.txt");
       }},
      {"untracked, ignored and excluded files", true,
       [](const path& r) {
         testing::write_text(r / "new.txt", "n\n");
         testing::write_text(r / "newdir/deep/x.txt", "x\n");
         testing::write_text(r / "dir/new.txt", "n\n");
         testing::write_text(r / "x.tmp", "ignored\n");
         testing::write_text(r / "build/new.o", "ignored\n");
         testing::write_text(r / "build/out.o", "tracked, changed\n");
         testing::write_text(r / "sub/y.log", "ignored\n");
         testing::write_text(r / "sub/deeper/z.log", "ignored\n");
         testing::write_text(r / "sub/z.txt", "z\n");
         testing::write_text(r / ".git/info/exclude", "excluded*\n");
         testing::write_text(r / "excluded.txt", "e\n");
         testing::write_text(r / "dir/excluded_dir/e.txt", "e\n");
         testing::write_text(r / "ignored_only/a.tmp", "i\n");
       }},
      {"CRLF that core.autocrlf turns back into the recorded text", true,
       [](const path& r) {
         git(r, {"config", "core.autocrlf", "true"});
         testing::write_text(r / "a.txt", "one\r\ntwo\r\nthree\r\n");
         testing::write_text(r / "b.txt", "b\r\nmore\r\n");
       }},
      {"CRLF that a subdirectory's eol=crlf turns back into the recorded text", true,
       [](const path& r) {
         testing::write_text(r / "sub/x.crlf", "x\r\ny\r\n");
         testing::write_text(r / "sub/w.crlf", "w\r\nchanged\r\n");
       }},
      {"text=auto over a file recorded with CRLF", true,
       [](const path& r) {
         testing::write_text(r / ".gitattributes", "*.dat -diff\n*.id ident\n*.txt text=auto\n");
         testing::write_text(r / "crlf.txt", "c\r\nd\r\nmore\r\n");
         testing::write_text(r / "a.txt", "one\r\ntwo\r\nthree\r\n");
       }},
      {"an expanded ident", true,
       [](const path& r) { testing::write_text(r / "v.id", "$Id: 0123456789012345678901234567890123456789 $\n"); }},
      {"attributes changed and deleted in the working tree", true,
       [](const path& r) {
         testing::write_text(r / ".gitattributes", "*.id ident\n");
         testing::write_text(r / "data.dat", "two\n");
         stdfs::remove(r / "sub/.gitattributes");
         testing::write_text(r / "sub/x.crlf", "x\r\ny\r\n");
       }},
      {"names that need quoting", true,
       [](const path& r) {
         testing::write_text(r / "tab\tname.txt", "changed\n");
         testing::write_text(r / "quote\"d \\.txt", "new\n");
       }},
      {"the index's cached tree gone, the same tree staged again", true,
       [](const path& r) {
         git(r, {"rm", "-q", "--cached", "b.txt"});
         git(r, {"add", "b.txt"});
         testing::write_text(r / "a.txt", "one\nTWO\nthree\n");
       }},
      {"a file replaced by a directory", false,
       [](const path& r) {
         stdfs::remove(r / "b.txt");
         testing::write_text(r / "b.txt/inner", "i\n");
       }},
      {"a directory replaced by a file", false,
       [](const path& r) {
         stdfs::remove_all(r / "dir");
         testing::write_text(r / "dir", "file\n");
       }},
      {"a staged change", false,
       [](const path& r) {
         testing::write_text(r / "a.txt", "staged\n");
         git(r, {"add", "a.txt"});
         testing::write_text(r / "a.txt", "staged, then changed\n");
         testing::write_text(r / "b.txt", "B\n");
       }},
      {"a skip-worktree entry", false,
       [](const path& r) {
         git(r, {"update-index", "--skip-worktree", "b.txt"});
         testing::write_text(r / "b.txt", "behind skip-worktree\n");
         testing::write_text(r / "a.txt", "changed\n");
       }},
      {"case-insensitive names", false,
       [](const path& r) {
         git(r, {"config", "core.ignorecase", "true"});
         testing::write_text(r / "a.txt", "changed\n");
       }},
      {"no commit on the branch", false,
       [](const path& r) {
         git(r, {"update-ref", "-d", "refs/heads/main"});
         testing::write_text(r / "a.txt", "changed\n");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = init_repo("stand_in" + std::to_string(n++));
    write(repo, "a.txt", "one\ntwo\nthree\n");
    write(repo, "b.txt", "b\n");
    write(repo, "empty.txt", "");
    write(repo, "exec.sh", "#!/bin/sh\n");
    write(repo, "dir/f.txt", "f\n");
    write(repo, "dir/g.txt", "g\n");
    write(repo, "crlf.txt", "c\r\nd\r\n");
    write(repo, ".gitattributes", "*.dat -diff\n*.id ident\n");
    write(repo, "data.dat", "one\n");
    write(repo, "v.id", "$Id$\n");
    write(repo, ".gitignore", "build/\n*.tmp\n");
    write(repo, "build/out.o", "tracked though ignored\n");
    write(repo, "sub/.gitattributes", "*.crlf text eol=crlf\n");
    write(repo, "sub/.gitignore", "*.log\n");
    write(repo, "sub/x.crlf", "x\ny\n");
    write(repo, "sub/w.crlf", "w\n");
    write(repo, "tab\tname.txt", "t\n");
    stdfs::create_symlink("a.txt", repo / "link");
    stdfs::create_symlink("a.txt", repo / "link2");
    git(repo, {"add", "-f", "build/out.o"});
    commit_all(repo, "base");
    for (const auto& e : stdfs::recursive_directory_iterator(repo)) {
      if (*e.path().lexically_relative(repo).begin() != ".git" && e.is_regular_file() && !e.is_symlink()) {
        stdfs::last_write_time(e.path(), stdfs::file_time_type::clock::now() - std::chrono::hours(1));
      }
    }
    git(repo, {"update-index", "-q", "--refresh"});
    ASSERT_TRUE(service_diff(GitService::open(repo.string())).empty());
    c.change(repo);

    {
      auto changes = detail::scan_workdir_changes(open_raw(repo).get(), true);
      EXPECT_EQ(changes && changes->index != nullptr, c.stand_in);
    }
    const auto whole = whole_tree_diff(repo);
    const auto service = GitService::open(repo.string());
    EXPECT_EQ(service_diff(service), whole);
    EXPECT_EQ(service_status(service), whole_tree_status(repo));
    EXPECT_FALSE(whole.empty() && c.stand_in);
    // Afterwards the service's repository reads its own index again.
    EXPECT_EQ(index_entries(service.repo()), index_entries(open_raw(repo).get()));
  }
}

// Without attribute files (or with only the program's top one), tracked files are patched
// straight from their blobs and bytes, and new files from their bytes: the
// diff is the one libgit2 makes where an attributes file (one that matches nothing) has it look
// every file up, and libgit2's own whole-tree diff. Within budgets (over one run and over
// several) each listed patch is the whole diff's (the last one cut short where it says so), the
// budget holds, and the files listed and left out are as many as libgit2's route gives. Files the route leaves to libgit2 sit among them: binaries, modes, links,
// deletions, empty new files, quoted names, a new attributes file (in the tree or in a new
// directory, at any depth), line ends converted.
TEST_F(WorkdirScanTest, WithoutAttributesChangedFilesArePatchedAsLibgit2PatchesThem) {
  using stdfs::path;
  const std::string program = "#include <stdio.h>\n\nint main(void) {\n  int a = 1;\n  int b = 2;\n  int c = 3;\n"
                              "  int d = 4;\n  int e = 5;\n  int f = 6;\n  int g = 7;\n  return a + b;\n}\n\n"
                              "static int helper(int x) {\n  int y = x * 2;\n  int z = y + 1;\n  return z;\n}\n";
  struct Case {
    const char* name;
    std::function<void(const path&)> change;
  };
  const Case cases[] = {
      {"contents changed in two hunks under function lines, emptied, filled, rewritten unchanged",
       [&](const path& r) {
         std::string edited = program;
         edited.replace(edited.find("int b = 2"), 9, "int b = 20");
         edited.replace(edited.find("int z = y + 1"), 13, "int z = y - 1");
         testing::write_text(r / "src/main.c", edited);
         testing::write_text(r / "b.txt", "");
         testing::write_text(r / "empty.txt", "now\n");
         testing::write_text(r / "a.txt", "one\ntwo\nthree\n");
       }},
      {"end-of-file newlines taken and added, an executable's contents",
       [](const path& r) {
         testing::write_text(r / "a.txt", "one\ntwo\nthree");
         testing::write_text(r / "nonl.txt", "no newline\nnow ends\n");
         testing::write_text(r / "exec.sh", "#!/bin/sh\necho changed\n");
       }},
      {"the executable bit set",
       [](const path& r) {
         stdfs::permissions(r / "b.txt", stdfs::perms::owner_exec, stdfs::perm_options::add);
         testing::write_text(r / "dir/f.txt", "f changed\n");
       }},
      {"file modes not trusted",
       [](const path& r) {
         git(r, {"config", "core.filemode", "false"});
         stdfs::permissions(r / "b.txt", stdfs::perms::owner_exec, stdfs::perm_options::add);
         testing::write_text(r / "b.txt", "b changed\n");
         stdfs::permissions(r / "exec.sh", stdfs::perms::owner_exec, stdfs::perm_options::remove);
         testing::write_text(r / "exec.sh", "#!/bin/sh\nexit 1\n");
       }},
      {"a binary, a link for a file, a deletion, a new file, a name git quotes",
       [](const path& r) {
         testing::write_text(r / "data.bin", std::string("bin\0ary\0changed", 15));
         stdfs::remove(r / "b.txt");
         stdfs::create_symlink("a.txt", r / "b.txt");
         stdfs::remove(r / "dir/g.txt");
         testing::write_text(r / "dir/new.txt", "new\n");
         testing::write_text(r / "tab\tname.txt", "changed\n");
         testing::write_text(r / "a.txt", "one\nTWO\nthree\n");
       }},
      {"new files: in a new directory and deeper, executable, empty, without a newline, binary, a link, ignored",
       [](const path& r) {
         testing::write_text(r / "fresh/one.txt", "one\ntwo\n");
         testing::write_text(r / "fresh/deeper/still/two.txt", "two\n");
         testing::write_text(r / "fresh/nonl.txt", "no newline");
         testing::write_text(r / "fresh/empty.txt", "");
         testing::write_text(r / "fresh/data.bin", std::string("new\0binary", 10));
         testing::write_text(r / "dir/run.sh", "#!/bin/sh\necho new\n");
         stdfs::permissions(r / "dir/run.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
         stdfs::create_symlink("../a.txt", r / "fresh/link");
         testing::write_text(r / ".gitignore", "*.log\n");
         testing::write_text(r / "fresh/left.log", "ignored\n");
         testing::write_text(r / "top-new.txt", "at the top\n");
       }},
      {"a new executable where file modes are not trusted",
       [](const path& r) {
         git(r, {"config", "core.filemode", "false"});
         testing::write_text(r / "fresh/run.sh", "#!/bin/sh\n");
         stdfs::permissions(r / "fresh/run.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
         testing::write_text(r / "dir/new.txt", "new\n");
       }},
      {"an attributes file in a new directory",
       [](const path& r) {
         testing::write_text(r / "fresh/.gitattributes", "*.txt -diff\n");
         testing::write_text(r / "fresh/one.txt", "one\n");
         testing::write_text(r / "a.txt", "one\nTWO\nthree\n");
       }},
      {"an attributes file deeper in a new directory",
       [](const path& r) {
         testing::write_text(r / "fresh/sub/.gitattributes", "*.txt -diff\n");
         testing::write_text(r / "fresh/sub/two.txt", "two\n");
         testing::write_text(r / "fresh/three.txt", "three\n");
         testing::write_text(r / "a.txt", "one\nTWO\nthree\n");
       }},
      {"an attributes file new in a directory of the tree",
       [](const path& r) {
         testing::write_text(r / "dir/.gitattributes", "*.txt -diff\n");
         testing::write_text(r / "dir/f.txt", "f changed\n");
         testing::write_text(r / "a.txt", "one\nTWO\nthree\n");
       }},
      {"line ends core.autocrlf converts, and an abbreviation of its own",
       [](const path& r) {
         git(r, {"config", "core.autocrlf", "true"});
         git(r, {"config", "core.abbrev", "12"});
         testing::write_text(r / "a.txt", "one\r\ntwo\r\nthree\r\n");
         testing::write_text(r / "b.txt", "b\r\nmore\r\n");
       }},
      {"the index's cached tree gone, the same tree staged again",
       [](const path& r) {
         git(r, {"rm", "-q", "--cached", "b.txt"});
         git(r, {"add", "b.txt"});
         testing::write_text(r / "a.txt", "one\nTWO\nthree\n");
         testing::write_text(r / "src/main.c", "int main(void) { return 1; }\n");
       }},
      {"many files, over several runs",
       [](const path& r) {
         for (int i = 0; i < 160; ++i)
           testing::write_text(r / fmt::format("many/{}/f{:03}.txt", i % 9, i),
                               fmt::format("file {}\nline two changed\nline three\n{}", i, i % 3 ? "more\n" : ""));
         stdfs::permissions(r / "many/1/f010.txt", stdfs::perms::owner_exec, stdfs::perm_options::add);
         stdfs::remove(r / "many/2/f011.txt");
         testing::write_text(r / "many/3/f012.txt", std::string("\0binary", 7));
       }},
  };
  // Each case without an attributes file, and with the top one every session's worktree has
  // (rules beneath the program's directory alone: its files libgit2's, the others patched straight).
  const std::string program_rules = "# kept by the program\n.vorn/* -diff\n  .vorn/* merge=ours\r\n\n";
  std::vector<std::pair<std::string, Case>> runs;
  for (const auto& c : cases) {
    runs.emplace_back("", c);
    runs.emplace_back(program_rules, c);
  }
  // Rules that reach other files too, in the tree or only in the index: libgit2's road.
  for (const char* more : {"*.txt -diff\n", "*.c diff=cpp\n", "[attr]text-off -text\n", "\".vorn/*\" -diff\n*.txt -diff\n"})
    runs.emplace_back(program_rules, Case{"the program's rules and more",
                                          [more, program_rules](const path& r) {
                                            testing::write_text(r / ".gitattributes", program_rules + more);
                                            testing::write_text(r / "a.txt", "one\nTWO\nthree\n");
                                            testing::write_text(r / "src/main.c", "int main(void) { return 2; }\n");
                                          }});
  runs.emplace_back(program_rules + "*.txt -diff\n", Case{"the tree's attributes file gone, the index's rules reaching on",
                                                          [](const path& r) {
                                                            stdfs::remove(r / ".gitattributes");
                                                            testing::write_text(r / "a.txt", "one\nTWO\nthree\n");
                                                          }});
  const DiffBudget budgets[] = {{1000, 1 << 20}, {3, 1 << 20}, {1000, 300}, {5, 120}, {0, 0}};
  int n = 0;
  for (const auto& [top, c] : runs) {
    SCOPED_TRACE(std::string(c.name) + (top.empty() ? "" : ", under the attributes file " + top));
    auto repo = init_repo("direct" + std::to_string(n++));
    if (!top.empty()) {
      write(repo, ".gitattributes", top);
      write(repo, ".vorn/notes.txt", "kept by the program\n");
    }
    write(repo, "a.txt", "one\ntwo\nthree\n");
    write(repo, "b.txt", "b\n");
    write(repo, "empty.txt", "");
    write(repo, "nonl.txt", "no newline");
    write(repo, "exec.sh", "#!/bin/sh\n");
    stdfs::permissions(repo / "exec.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
    write(repo, "src/main.c", program);
    write(repo, "dir/f.txt", "f\n");
    write(repo, "dir/g.txt", "g\n");
    write(repo, "data.bin", std::string("bin\0ary", 7));
    write(repo, "tab\tname.txt", "t\n");
    for (int i = 0; i < 160; ++i)
      write(repo, fmt::format("many/{}/f{:03}.txt", i % 9, i), fmt::format("file {}\nline two\nline three\n", i));
    commit_all(repo, "base");
    for (const auto& e : stdfs::recursive_directory_iterator(repo)) {
      if (*e.path().lexically_relative(repo).begin() != ".git" && e.is_regular_file() && !e.is_symlink()) {
        stdfs::last_write_time(e.path(), stdfs::file_time_type::clock::now() - std::chrono::hours(1));
      }
    }
    git(repo, {"update-index", "-q", "--refresh"});
    c.change(repo);
    if (!top.empty()) testing::write_text(repo / ".vorn/notes.txt", "changed by the program\n");

    const auto whole = whole_tree_diff(repo);
    ASSERT_FALSE(whole.empty());
    const auto straight = service_diff(GitService::open(repo.string()));
    std::vector<BoundedDiff> bounded;
    for (const auto& b : budgets) bounded.push_back(GitService::open(repo.string()).diff_within(3, b));
    // The same tree where libgit2 looks every file's attributes up.
    testing::write_text(repo / ".git/info/attributes", "no-such-name -diff\n");
    EXPECT_EQ(straight, service_diff(GitService::open(repo.string())));
    EXPECT_EQ(straight, whole);
    for (size_t i = 0; i < std::size(budgets); ++i) {
      SCOPED_TRACE(fmt::format("within {} files, {} bytes", budgets[i].max_files, budgets[i].max_bytes));
      const BoundedDiff& got = bounded[i];
      const BoundedDiff by_libgit2 = GitService::open(repo.string()).diff_within(3, budgets[i]);
      EXPECT_EQ(got.files.size() + got.more_files, by_libgit2.files.size() + by_libgit2.more_files);
      EXPECT_LE(got.files.size(), budgets[i].max_files);
      size_t bytes = 0;
      for (size_t f = 0; f < got.files.size(); ++f) {
        const auto& file = got.files[f];
        bytes += file.diff.size();
        const auto listed = std::find_if(straight.begin(), straight.end(),
                                         [&](const std::string& d) { return d.starts_with(file.path + "\n"); });
        ASSERT_NE(listed, straight.end()) << file.path;
        const std::string whole_patch = listed->substr(file.path.size() + 1);
        if (got.cut && f + 1 == got.files.size()) {
          EXPECT_TRUE(whole_patch.starts_with(file.diff)) << file.diff;
        } else {
          EXPECT_EQ(file.diff, whole_patch);
        }
      }
      EXPECT_LE(bytes, budgets[i].max_bytes);
    }
  }
}

// A status over enough files that the scan narrows it (and cuts its candidates into runs): without
// attribute files (or with only the program's top one) the tracked candidates are told from their
// bytes, and the status is libgit2's own whole-tree status, and the one where libgit2 looks every
// file's attributes up: files rewritten with their bytes unchanged, changed at their size or not,
// emptied and filled, a mode change (trusted or not), a deletion, a link for a file, new files in
// new directories and old, ignored ones, names git quotes, line ends converted, an attributes file
// new in a directory.
TEST_F(WorkdirScanTest, ATrackedFileToldFromItsBytesHasTheStatusLibgit2Gives) {
  using stdfs::path;
  struct Case {
    const char* name;
    std::function<void(const path&)> change;
  };
  const Case cases[] = {
      {"rewritten unchanged, changed at the same size and not, emptied, filled",
       [](const path& r) {
         testing::write_text(r / "a.txt", "one\ntwo\nthree\n");
         testing::write_text(r / "b.txt", "B\n");
         testing::write_text(r / "dir/f.txt", "f changed more\n");
         testing::write_text(r / "nonl.txt", "");
         testing::write_text(r / "empty.txt", "now\n");
       }},
      {"a mode change, and one where modes are not trusted",
       [](const path& r) {
         stdfs::permissions(r / "b.txt", stdfs::perms::owner_exec, stdfs::perm_options::add);
         stdfs::permissions(r / "exec.sh", stdfs::perms::owner_exec, stdfs::perm_options::remove);
         testing::write_text(r / "exec.sh", "#!/bin/sh\nexit 1\n");
       }},
      {"modes not trusted",
       [](const path& r) {
         git(r, {"config", "core.filemode", "false"});
         stdfs::permissions(r / "b.txt", stdfs::perms::owner_exec, stdfs::perm_options::add);
         testing::write_text(r / "dir/g.txt", "g changed\n");
       }},
      {"a deletion, a link for a file, new and ignored files, a name git quotes",
       [](const path& r) {
         stdfs::remove(r / "dir/g.txt");
         stdfs::remove(r / "b.txt");
         stdfs::create_symlink("a.txt", r / "b.txt");
         testing::write_text(r / ".gitignore", "*.log\n");
         testing::write_text(r / "fresh/deeper/one.txt", "one\n");
         testing::write_text(r / "dir/new.txt", "new\n");
         testing::write_text(r / "dir/left.log", "ignored\n");
         testing::write_text(r / "tab\tname.txt", "changed\n");
       }},
      {"line ends core.autocrlf converts",
       [](const path& r) {
         git(r, {"config", "core.autocrlf", "true"});
         testing::write_text(r / "a.txt", "one\r\ntwo\r\nthree\r\n");
         testing::write_text(r / "b.txt", "b\r\nmore\r\n");
       }},
      {"staged with its line ends converted, then its bytes the blob's at another size than recorded",
       [](const path& r) {
         git(r, {"config", "core.autocrlf", "true"});
         testing::write_text(r / "dir/f.txt", "f\r\n");
         git(r, {"add", "dir/f.txt"});  // its blob the same, its recorded size the converted file's
         git(r, {"config", "core.autocrlf", "false"});
         testing::write_text(r / "dir/f.txt", "f\n");
         testing::write_text(r / "a.txt", "one\nTWO\nthree\n");
       }},
      {"an attributes file new in a directory of the tree",
       [](const path& r) {
         testing::write_text(r / "dir/.gitattributes", "*.txt text eol=crlf\n");
         testing::write_text(r / "dir/f.txt", "f\r\n");
         testing::write_text(r / "a.txt", "one\nTWO\nthree\n");
       }},
      {"many changed files, over several runs",
       [](const path& r) {
         for (int i = 0; i < 900; i += 3)
           testing::write_text(r / fmt::format("many/{}/f{:04}.txt", i % 9, i),
                               i % 2 ? fmt::format("file {}\nline two\nline three\n", i)  // the same bytes
                                     : fmt::format("file {}\nline 2\nline three\n", i));
       }},
  };
  const std::string program_rules = "# kept by the program\n.vorn/* -diff\n";
  int n = 0;
  for (const std::string& top : {std::string(), program_rules}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (top.empty() ? "" : ", under the program's attributes file"));
      auto repo = init_repo("told" + std::to_string(n++));
      if (!top.empty()) {
        write(repo, ".gitattributes", top);
        write(repo, ".vorn/notes.txt", "kept by the program\n");
      }
      write(repo, "a.txt", "one\ntwo\nthree\n");
      write(repo, "b.txt", "b\n");
      write(repo, "empty.txt", "");
      write(repo, "nonl.txt", "no newline");
      write(repo, "exec.sh", "#!/bin/sh\n");
      stdfs::permissions(repo / "exec.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
      write(repo, "dir/f.txt", "f\n");
      write(repo, "dir/g.txt", "g\n");
      write(repo, "tab\tname.txt", "t\n");
      for (int i = 0; i < 900; ++i)
        write(repo, fmt::format("many/{}/f{:04}.txt", i % 9, i), fmt::format("file {}\nline two\nline three\n", i));
      commit_all(repo, "base");
      for (const auto& e : stdfs::recursive_directory_iterator(repo)) {
        if (*e.path().lexically_relative(repo).begin() != ".git" && e.is_regular_file() && !e.is_symlink())
          stdfs::last_write_time(e.path(), stdfs::file_time_type::clock::now() - std::chrono::hours(1));
      }
      git(repo, {"update-index", "-q", "--refresh"});
      c.change(repo);
      if (!top.empty()) testing::write_text(repo / ".vorn/notes.txt", "changed by the program\n");
      ASSERT_TRUE(detail::index_worth_scanning(open_raw(repo).get(), nullptr));

      const auto whole = whole_tree_status(repo);
      ASSERT_FALSE(whole.empty());
      EXPECT_EQ(service_status(GitService::open(repo.string())), whole);
      // The same tree where libgit2 looks every file's attributes up.
      testing::write_text(repo / ".git/info/attributes", "no-such-name -diff\n");
      EXPECT_EQ(service_status(GitService::open(repo.string())), whole);
    }
  }
}

// The store links its info files to a place of their own, made or not: a link to no file holds no
// rules, a link to rules has them read, as libgit2 reads them, in the repository and in a worktree.
TEST_F(WorkdirScanTest, AnInfoAttributesLinkCountsForWhatItLeadsTo) {
  auto repo = init_repo("info-link");
  write(repo, "a.txt", "one\ntwo\n");
  write(repo, "dir/b.txt", "b\n");
  write(repo, "c.c", "int c;\n");
  commit_all(repo, "base");
  git(repo, {"worktree", "add", "-q", "-b", "side", (tmp_ / "info-link-wt").string()});
  for (const stdfs::path& at : {repo, tmp_ / "info-link-wt"}) {
    SCOPED_TRACE(at.string());
    write(at, "a.txt", "one\nTWO\n");
    write(at, "dir/b.txt", "b changed\n");
    write(at, "c.c", "int c = 1;\n");
    write(at, "new.txt", "new\n");
    stdfs::create_directories(repo / ".git/vornelith-info");
    stdfs::remove(repo / ".git/info/attributes");
    stdfs::create_symlink("../vornelith-info/attributes", repo / ".git/info/attributes");
    const auto plain = service_diff(GitService::open(at.string()));
    EXPECT_EQ(plain, whole_tree_diff(at));
    EXPECT_NE(plain.front().find("+TWO"), std::string::npos) << plain.front();
    testing::write_text(repo / ".git/vornelith-info/attributes", "*.txt -diff\n");
    const auto ruled = service_diff(GitService::open(at.string()));
    EXPECT_EQ(ruled, whole_tree_diff(at));
    EXPECT_EQ(ruled.front().find("+TWO"), std::string::npos) << ruled.front();
    stdfs::remove(repo / ".git/vornelith-info/attributes");
  }
}

// Enough changed files that the stand-in diff and status are cut into runs, each on a thread of its
// own: joined, the runs give libgit2's whole-tree diff byte for byte and its status, whichever run the files of each
// kind fall in (binary by attribute, line ends a subdirectory's attributes convert, a mode change,
// links, untracked directories, deletions, names that need quoting), with the index file held too.
TEST_F(WorkdirScanTest, TheStandInDiffAndStatusCutIntoRunsAreTheWholeTrees) {
  auto repo = init_repo("runs");
  write(repo, ".gitattributes", "*.dat -diff\n");
  write(repo, ".gitignore", "*.tmp\n");
  write(repo, "m/.gitattributes", "*.crlf text eol=crlf\n");
  const auto name = [](int i) {
    return fmt::format("{}/f{:03}.{}", char('a' + i % 26), i, i % 7 == 0 ? "dat" : "txt");
  };
  for (int i = 0; i < 300; ++i) write(repo, name(i), fmt::format("file {}\nline two\nline three\n", i));
  for (int i = 0; i < 8; ++i) {
    write(repo, fmt::format("m/x{}.crlf", i), "x\ny\n");
    write(repo, fmt::format("x/exec{}.sh", i), "#!/bin/sh\n");
    stdfs::create_symlink("../a/f000.dat", repo / fmt::format("x/link{}", i));
  }
  write(repo, "q/tab\tname.txt", "t\n");
  commit_all(repo, "base");
  for (const auto& e : stdfs::recursive_directory_iterator(repo)) {
    if (*e.path().lexically_relative(repo).begin() != ".git" && e.is_regular_file() && !e.is_symlink()) {
      stdfs::last_write_time(e.path(), stdfs::file_time_type::clock::now() - std::chrono::hours(1));
    }
  }
  git(repo, {"update-index", "-q", "--refresh"});
  for (int i = 0; i < 300; i += 2) write(repo, name(i), fmt::format("file {}\nline 2\nline three\nmore\n", i));
  for (int i = 1; i < 300; i += 25) stdfs::remove(repo / name(i));
  for (int i = 0; i < 8; ++i) {
    write(repo, fmt::format("m/x{}.crlf", i), i % 2 ? "x\r\ny\r\n" : "x\r\nchanged\r\n");
    if (i % 2) {
      stdfs::permissions(repo / fmt::format("x/exec{}.sh", i), stdfs::perms::owner_exec, stdfs::perm_options::add);
    }
    stdfs::remove(repo / fmt::format("x/link{}", i));
    stdfs::create_symlink("../b/f001.txt", repo / fmt::format("x/link{}", i));
    write(repo, fmt::format("new{}/deep/u.txt", i), fmt::format("untracked {}\n", i));
    write(repo, fmt::format("{}/new{}.txt", char('a' + i), i), "new\n");
    write(repo, fmt::format("{}/ignored{}.tmp", char('a' + i), i), "ignored\n");
  }
  write(repo, "q/tab\tname.txt", "changed\n");

  {
    auto changes = detail::scan_workdir_changes(open_raw(repo).get(), true);
    ASSERT_TRUE(changes.has_value());
    EXPECT_NE(changes->index, nullptr);
    EXPECT_GE(changes->paths.size(), 200u);  // four runs of them
  }
  const auto whole = whole_tree_diff(repo);
  EXPECT_GE(whole.size(), 180u);
  EXPECT_EQ(service_diff(GitService::open(repo.string())), whole);
  const auto status = whole_tree_status(repo);
  EXPECT_EQ(service_status(GitService::open(repo.string())), status);
  EXPECT_EQ(GitService::open(repo.string()).status_count(), status.size());
  auto held = GitService::open(repo.string());
  held.hold_index_file();
  EXPECT_EQ(service_diff(held), whole);
  EXPECT_EQ(service_status(held), status);
  EXPECT_EQ(index_entries(held.repo()), index_entries(open_raw(repo).get()));
}

// Gitlinks, skip-worktree and assume-unchanged entries (an index of version 3 for the flags they
// need): the candidates still give the whole tree's answer.
TEST_F(WorkdirScanTest, GitlinksAndFlaggedEntriesAnswerAsOverTheWholeTree) {
  auto repo = committed_repo("flags", 2);
  testing::init_repo(repo / "sm");
  write(repo, "sm/s.txt", "s\n");
  const std::string first = commit_all(repo / "sm", "one");
  git(repo, {"update-index", "--add", "--cacheinfo", "160000," + first + ",sm"});
  git(repo, {"commit", "-q", "-m", "gitlink"});
  git(repo, {"update-index", "--skip-worktree", "keep/a.txt"});
  git(repo, {"update-index", "--assume-unchanged", "keep/b.txt"});
  {
    std::ifstream in(repo / ".git/index", std::ios::binary);
    char header[8] = {};
    in.read(header, 8);
    ASSERT_EQ(header[7], 3);  // the version
  }
  write(repo, "keep/a.txt", "changed behind skip-worktree\n");
  write(repo, "keep/b.txt", "changed behind assume-unchanged\n");
  write(repo, "sm/s.txt", "s2\n");
  commit_all(repo / "sm", "two");
  write(repo, "mod/grow.txt", "mod/grow.txt text\nmore\n");

  auto candidates = candidates_of(repo);
  ASSERT_TRUE(candidates.has_value());
  const auto whole = raw_status(repo, nullptr);
  EXPECT_EQ(raw_status(repo, &*candidates), whole);
  EXPECT_THAT(whole, Contains(::testing::EndsWith(" sm")));
  EXPECT_EQ(raw_diff(repo, &*candidates), raw_diff(repo, nullptr));
  EXPECT_EQ(GitService::open(repo.string()).status_with_base(std::nullopt).files.size(), whole.size());
}

// Candidates go to libgit2 as exact paths, yet it still reads a leading '!' as a negation and a
// wildcard as a reason not to match the files beneath a directory: such names must still show.
TEST_F(WorkdirScanTest, NamesAPathspecReadsAsPatternsStillShow) {
  const char* names[] = {"!neg.txt", "wild*card/inner.txt", "q?.txt", "br[ck]/x.txt", "back\\slash.txt",
                         "#hash.txt", " lead.txt", "trail.txt ", "mod/grow.txt", "!del.txt", "del.txt"};
  auto repo = committed_repo("patterns", 2);
  write(repo, "mod/grow.txt", "mod/grow.txt text\nmore\n");
  for (const char* name : names) {
    write(repo, name, "x\n");
  }
  const auto whole = raw_status(repo, nullptr);
  EXPECT_EQ(whole.size(), std::size(names));
  std::vector<std::string> got;
  for (const auto& f : GitService::open(repo.string()).status_with_base(std::nullopt).files) got.push_back(f.path);
  std::vector<std::string> want;
  for (const auto& line : whole) want.push_back(line.substr(line.find(' ') + 1));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  std::vector<std::string> diffed;
  for (const auto& d : GitService::open(repo.string()).diff_with_context(std::nullopt, 3)) diffed.push_back(d.path);
  std::sort(diffed.begin(), diffed.end());
  EXPECT_EQ(diffed, want);
}

TEST_F(WorkdirScanTest, LeavesTheWholeTreeToLibgit2WhenItCannotVouch) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> change;
  };
  const Case cases[] = {
      {"tracked directory replaced by a file",
       [](const stdfs::path& r) {
         stdfs::remove_all(r / "keep");
         testing::write_text(r / "keep", "file\n");
       }},
      {"tracked directory replaced by a link",
       [](const stdfs::path& r) {
         stdfs::rename(r / "keep", r / "keep_real");
         stdfs::create_directory_symlink("keep_real", r / "keep");
       }},
      {"tracked file replaced by a directory",
       [](const stdfs::path& r) {
         stdfs::remove(r / "del.txt");
         testing::write_text(r / "del.txt/inner", "i\n");
       }},
      {"repository inside a tracked directory", [](const stdfs::path& r) { testing::init_repo(r / "keep"); }},
      {"case-insensitive names", [](const stdfs::path& r) { git(r, {"config", "core.ignorecase", "true"}); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = committed_repo("case" + std::to_string(n++), 2);
    c.change(repo);
    EXPECT_FALSE(candidates_of(repo).has_value());
    // The whole-tree answer, as before.
    EXPECT_EQ(GitService::open(repo.string()).status_with_base(std::nullopt).files.size(),
              raw_status(repo, nullptr).size());
  }
  // An index extension this reader does not know (libgit2 refuses this one as well).
  auto repo = committed_repo("split", 2);
  git(repo, {"update-index", "--split-index"});
  EXPECT_FALSE(candidates_of(repo).has_value());
}

// An index libgit2 refuses is refused as before, not read as clean, nor its counts trusted.
TEST_F(WorkdirScanTest, AnIndexLibgit2RefusesIsStillRefused) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> git_first;  // run before the index file is changed
    std::function<void(std::string&)> change;         // of the file's bytes
  };
  const Case cases[] = {
      {"checksum no longer matching", {}, [](std::string& b) { b.back() ^= 0x5a; }},
      {"far more entries than the file holds", {}, [](std::string& b) { b.replace(8, 4, "\xff\xff\xff\xff"); }},
      // The stand-in index is not made for it, and nothing else has changed.
      {"an entry flag of the attributes file unknown, checksum no longer matching",
       {{"update-index", "--skip-worktree", ".gitattributes"}, {"write-tree"}},
       [](std::string& b) { b.replace(b.find(".gitattributes") - 2, 2, std::string("\0\1", 2)); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = committed_repo("corrupt" + std::to_string(n++), 2);
    for (const auto& args : c.git_first) git(repo, args);
    const auto index_path = repo / ".git/index";
    auto bytes = testing::read_text(index_path);
    c.change(bytes);
    testing::write_text(index_path, bytes);
    EXPECT_FALSE(candidates_of(repo).has_value());
    EXPECT_ANY_THROW(GitService::open(repo.string()).status_with_base(std::nullopt));
    EXPECT_ANY_THROW(GitService::open(repo.string()).diff_with_context(std::nullopt, 3));
  }
}

// The index file's trailer made again for its bytes, as a writer would: only the reading of what
// the file holds can tell it apart from a sound one.
void rehash(std::string& bytes) {
  const auto digest = sha1(std::string_view(bytes).substr(0, bytes.size() - 20));
  bytes.replace(bytes.size() - 20, 20, reinterpret_cast<const char*>(digest.data()), 20);
}

// The index file at `path` changed by `change`, its trailer made again.
void rewrite_index(const stdfs::path& path, const std::function<void(std::string&)>& change) {
  auto bytes = testing::read_text(path);
  change(bytes);
  rehash(bytes);
  testing::write_text(path, bytes);
}

// The offset of the index's cached tree (TREE extension), which git writes last here.
size_t tree_extension_at(const std::string& bytes) {
  const size_t at = bytes.rfind("TREE");
  EXPECT_NE(at, std::string::npos);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at + 4);
  const size_t size = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
  EXPECT_EQ(at + 8 + size, bytes.size() - 20);
  return at;
}

// The service's status and diff are libgit2's own whole-tree answers, or fail where libgit2 fails.
void expect_as_libgit2(const stdfs::path& repo) {
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_open(&raw, repo.c_str()), 0);
  RepoPtr handle(raw);
  git_index* index = nullptr;
  const bool refused = git_repository_index(&index, handle.get()) < 0;
  git_index_free(index);
  if (refused) {
    EXPECT_ANY_THROW(GitService::open(repo.string()).status_with_base(std::nullopt));
    EXPECT_ANY_THROW(GitService::open(repo.string()).diff_with_context(std::nullopt, 3));
    return;
  }
  EXPECT_EQ(service_status(GitService::open(repo.string())), whole_tree_status(repo));
  std::vector<std::string> diffs;
  for (const auto& d : GitService::open(repo.string()).diff_with_context(std::nullopt, 3))
    diffs.push_back(d.path + "\n" + d.diff);
  EXPECT_EQ(diffs, whole_tree_diff(repo));
}

// The scan's reading of the index answers for libgit2's only where it reads all libgit2 reads:
// files whose checksum is right but whose content libgit2 refuses, or reads otherwise than a
// plain reading of the names would, get libgit2's own answer.
TEST_F(WorkdirScanTest, AnIndexWithItsChecksumMadeAgainGetsLibgit2sOwnAnswer) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;  // of the bytes of an index with a cached tree
    bool of_names = false;                     // of names as written out whole (not version 4)
  };
  const Case cases[] = {
      {"bytes after the last extension", [](std::string& b) { b.insert(b.size() - 20, "XYZ"); }},
      {"a cached tree whose record is cut short",
       [](std::string& b) {
         const size_t record = tree_extension_at(b) + 8;
         b[b.find('\n', record)] = 'x';
       }},
      {"a cached tree with bytes after its records",
       [](std::string& b) {
         const size_t at = tree_extension_at(b);
         b.insert(b.size() - 20, "\0", 1);
         b[at + 7] = static_cast<char>(b[at + 7] + 1);
       }},
      {"a name libgit2 takes for the git directory (NTFS)",
       [](std::string& b) { b.replace(b.find("sub/.gitignore"), 14, "sub/.git......"); }, true},
      {"a name length field at odds with the name",
       [](std::string& b) {
         const size_t name = b.find("del.txt");
         b[name - 1] = 0;  // the flags' low byte: the length 7 read as 0
       },
       true},
      {"an entry's name no longer ended where its length says",
       [](std::string& b) { b[b.find("exec.sh") + 7] = 'x'; }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (int version : {2, 4}) {
      if (version == 4 && c.of_names) continue;
      SCOPED_TRACE(fmt::format("{} (version {})", c.name, version));
      auto repo = committed_repo("rehashed" + std::to_string(n++), version);
      git(repo, {"write-tree"});  // a cached tree
      testing::write_text(repo / "keep/a.txt", "changed\n");
      rewrite_index(repo / ".git/index", c.change);
      expect_as_libgit2(repo);
    }
  }
}

// The cached tree of the whole index gone from the file (as the unsandboxed checkpoint writes
// it), or left there invalid by an add (as the sandboxed checkpoint's staging writes it): whether
// anything is staged is told from the tree the entries make. The status and diff are the whole
// tree's, with nothing staged and with a file staged, git's own reading agrees, and where nothing
// is staged the file is opened once, by the scan: libgit2 reading all of it besides (every entry
// allocated, then freed) was the longest part of a large tree's status.
TEST_F(WorkdirScanTest, AnIndexWithoutAValidCachedTreeAnswersAsOverTheWholeTree) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;  // of the bytes of an index with a cached tree
  };
  const Case cases[] = {
      {"no cached tree",
       [](std::string& b) {
         const size_t at = tree_extension_at(b);
         b.erase(at, b.size() - 20 - at);
       }},
      {"the whole index's cached tree invalid",
       [](std::string& b) {
         // The root record "" NUL "<entries> <subtrees>" LF <id> becomes "" NUL "-1 <subtrees>" LF.
         const size_t at = tree_extension_at(b);
         const size_t record = at + 8;
         ASSERT_EQ(b[record], '\0');
         const size_t space = b.find(' ', record), newline = b.find('\n', record);
         b.erase(newline + 1, 20);
         b.replace(record + 1, space - record - 1, "-1");
         const size_t size = b.size() - 20 - record;
         for (int i = 0; i < 4; ++i) b[at + 4 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool staged : {false, true}) {
      for (int version : {2, 4}) {
        SCOPED_TRACE(fmt::format("{}, {} (version {})", c.name, staged ? "a file staged" : "nothing staged", version));
        auto repo = committed_repo(fmt::format("no_tree{}", n++), version);
        if (staged) {
          testing::write_text(repo / "staged_mod.txt", "staged change\n");
          git(repo, {"add", "staged_mod.txt"});
        }
        git(repo, {"write-tree"});
        testing::write_text(repo / "keep/a.txt", "changed\n");
        testing::write_text(repo / "new.txt", "new\n");
        const auto index_path = repo / ".git/index";
        rewrite_index(index_path, c.change);
        expect_as_libgit2(repo);
        const auto status = service_status(GitService::open(repo.string()));
        EXPECT_EQ(std::count(status.begin(), status.end(), "modified staged staged_mod.txt"), staged ? 1 : 0);
        EXPECT_THAT(status, Contains("modified keep/a.txt"));
        EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), staged ? "staged_mod.txt" : "");
        if (staged) continue;
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // Reads and closes watched too: the kernel folds an event into an equal one just before it.
        ASSERT_GE(::inotify_add_watch(watch, index_path.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE), 0);
        {
          auto changes = detail::scan_workdir_changes(open_raw(repo).get(), true);
          ASSERT_TRUE(changes.has_value());
          EXPECT_NE(changes->index, nullptr);
          EXPECT_TRUE(!changes->index_accepted.valid() || changes->index_accepted.get());
        }
        alignas(inotify_event) char events[4096];
        int opens = 0;
        for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
          for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            opens += (e->mask & IN_OPEN) != 0;
            at += ssize_t(sizeof(inotify_event) + e->len);
          }
        }
        ::close(watch);
        EXPECT_EQ(opens, 1);
      }
    }
  }
}

// The agent's side may shorten and rewrite the index in place while the scan reads it: a reader
// of a mapped file would then fault past its end and take the program down.
TEST_F(WorkdirScanTest, AnIndexRewrittenInPlaceMeanwhileIsNoCrash) {
  auto repo = committed_repo("inplace", 2);
  const std::string blob = git(repo, {"hash-object", "-w", "keep/a.txt"});
  {
    auto handle = open_raw(repo);
    git_index* index = nullptr;
    ASSERT_EQ(git_repository_index(&index, handle.get()), 0);
    IndexPtr owner(index);
    git_index_entry entry{};
    entry.mode = GIT_FILEMODE_BLOB;
    ASSERT_EQ(git_oid_fromstr(&entry.id, blob.c_str()), 0);
    for (int i = 0; i < 20000; ++i) {
      const std::string path = "many/f" + std::to_string(i);
      entry.path = path.c_str();
      ASSERT_EQ(git_index_add(index, &entry), 0);
    }
    ASSERT_EQ(git_index_write(index), 0);
  }
  const auto index_path = repo / ".git/index";
  std::string bytes;
  {
    std::ifstream in(index_path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      const int fd = ::open(index_path.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) continue;
      const size_t half = bytes.size() / 2;
      EXPECT_EQ(::write(fd, bytes.data(), half), ssize_t(half));
      EXPECT_EQ(::write(fd, bytes.data() + half, bytes.size() - half), ssize_t(bytes.size() - half));
      ::close(fd);
    }
  });
  for (int i = 0; i < 300; ++i) {
    // Each answer is the scan's or, as the index changed beneath it, none.
    auto candidates = candidates_of(repo);
    if (candidates) {
      EXPECT_THAT(*candidates, Not(Contains("keep/a.txt")));
    }
  }
  stop = true;
  writer.join();
}

// The index is the agent's to write, and git reads one naming "../outside/f": the scan never looks
// outside the working directory for it.
TEST_F(WorkdirScanTest, NeverLooksOutsideTheWorkingDirectory) {
  auto repo = committed_repo("confined", 2);
  write(repo, "../outside/f", "f\n");
  write(repo, "../outside/secret_name.txt", "s\n");
  // An entry "!!/outside/f" renamed in the file, its checksum made again.
  const std::string blob = git(repo, {"hash-object", "-w", "keep/a.txt"});
  git(repo, {"update-index", "--add", "--cacheinfo", "100644," + blob + ",!!/outside/f"});
  const auto index_path = repo / ".git/index";
  std::string bytes;
  {
    std::ifstream in(index_path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  bytes.resize(bytes.size() - 20);
  bytes.replace(bytes.find("!!/outside/f"), 2, "..");
  testing::write_text(repo / "body", bytes);
  ProcessOptions sha;
  sha.argv = {"sha1sum", (repo / "body").string()};
  const auto digest = run_process(sha).out.substr(0, 40);
  for (size_t i = 0; i < 40; i += 2) bytes += static_cast<char>(std::stoi(digest.substr(i, 2), nullptr, 16));
  stdfs::remove(repo / "body");
  testing::write_text(index_path, bytes);
  ASSERT_THAT(git(repo, {"ls-files"}), ::testing::HasSubstr("../outside/f"));

  // libgit2 refuses such an index, so the answer is its refusal; the directory is not even opened.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (repo / "../outside").c_str(), IN_OPEN), 0);
  EXPECT_FALSE(candidates_of(repo).has_value());
  alignas(inotify_event) char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1);  // nothing opened there
  ::close(watch);
}

// The index is the agent's to replace: the scan reads it only as a regular file, neither through
// a link nor waiting on a pipe (a reader of one waits for a writer forever).
TEST_F(WorkdirScanTest, TheScanNeitherFollowsNorWaitsOnAnIndexThatIsNoFile) {
  auto repo = committed_repo("linked_index", 2);
  write(repo, "keep/a.txt", "changed\n");
  const auto index_path = repo / ".git/index";
  stdfs::rename(index_path, repo / "real_index");
  stdfs::create_symlink(repo / "real_index", index_path);
  EXPECT_FALSE(candidates_of(repo).has_value());
  // libgit2 alone follows it, as before.
  EXPECT_EQ(GitService::open(repo.string()).status_with_base(std::nullopt).files.size(),
            raw_status(repo, nullptr).size());

  auto piped = committed_repo("piped_index", 2);
  stdfs::remove(piped / ".git/index");
  vornelith::testing::UnwaitedPipe pipe(piped / ".git/index");
  EXPECT_FALSE(candidates_of(piped).has_value());
  EXPECT_FALSE(pipe.waited_on());
}

// A held index file is refused, naming it, when it is anything but a regular file, before anything
// reads it.
TEST_F(WorkdirScanTest, AHeldIndexFileIsRefusedUnlessARegularFile) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& repo, const stdfs::path& index)> place;
    const char* reason;
  };
  std::optional<vornelith::testing::UnwaitedPipe> pipe;
  const Case cases[] = {
      {"a link to an index",
       [](const stdfs::path& repo, const stdfs::path& index) {
         stdfs::rename(index, repo / "real_index");
         stdfs::create_symlink(repo / "real_index", index);
       },
       "it is reached through a symbolic link"},
      {"a link on the way to it, made after the open",
       [](const stdfs::path& repo, const stdfs::path&) {
         stdfs::rename(repo / ".git", repo / "git_real");
         stdfs::create_directory_symlink(repo / "git_real", repo / ".git");
       },
       "it is reached through a symbolic link"},
      {"a named pipe",
       [&](const stdfs::path&, const stdfs::path& index) {
         stdfs::remove(index);
         pipe.emplace(index);
       },
       "it is a named pipe, not a regular file"},
      {"a directory",
       [](const stdfs::path&, const stdfs::path& index) {
         stdfs::remove(index);
         stdfs::create_directory(index);
       },
       "it is a directory, not a regular file"},
      {"a device (where this test may make one)",
       [](const stdfs::path&, const stdfs::path& index) {
         stdfs::remove(index);
         ASSERT_EQ(::mknod(index.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
       },
       "it is a device, not a regular file"},
  };
  // Making a device takes a privilege, and opening one the device rules of the container.
  const bool devices = [&] {
    const auto probe = tmp_.path() / "probe_device";
    if (::mknod(probe.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) return false;
    const int fd = ::open(probe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    stdfs::remove(probe);
    return fd >= 0;
  }();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name).starts_with("a device") && !devices) continue;
    auto repo = committed_repo("refused" + std::to_string(n++), 2);
    auto service = GitService::open(repo.string());
    const std::string index = std::string(git_repository_path(service.repo())) + "index";
    c.place(repo, index);
    try {
      service.hold_index_file();
      ADD_FAILURE() << "held";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Failed to open the index file " + index + ": " + c.reason);
    }
    if (pipe) {
      EXPECT_FALSE(pipe->waited_on());
      pipe.reset();
    }
  }
}

// The file held is the one read, by the scan and by libgit2: a pipe put at its path since is never
// opened, and the answers are those of the file. No file is an empty index, as without holding.
TEST_F(WorkdirScanTest, AHeldIndexFileIsTheOneReadWhateverThePathNamesSince) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> change;
  };
  const Case cases[] = {
      {"changes in the working tree only",
       [&](const stdfs::path& r) {
         write(r, "keep/a.txt", "changed\n");
         write(r, "new.txt", "n\n");
         stdfs::remove(r / "del.txt");
       }},
      {"a staged change as well",
       [&](const stdfs::path& r) {
         write(r, "staged_mod.txt", "staged\n");
         git(r, {"add", "staged_mod.txt"});
         write(r, "keep/b.txt", "changed\n");
       }},
      {"no index file", [](const stdfs::path& r) { stdfs::remove(r / ".git/index"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = committed_repo("held" + std::to_string(n++), 2);
    c.change(repo);
    const auto expected_status = GitService::open(repo.string()).status_with_base(std::nullopt).files;
    const auto expected_diff = service_diff(GitService::open(repo.string()));
    ASSERT_FALSE(expected_status.empty());

    auto status_service = GitService::open(repo.string());
    status_service.hold_index_file();
    auto diff_service = GitService::open(repo.string());
    diff_service.hold_index_file();
    std::optional<vornelith::testing::UnwaitedPipe> pipe;
    if (stdfs::exists(repo / ".git/index")) {
      stdfs::rename(repo / ".git/index", repo / ".git/moved_index");
      pipe.emplace(repo / ".git/index");
    }
    EXPECT_EQ(status_service.status_with_base(std::nullopt).files, expected_status);
    EXPECT_EQ(service_diff(diff_service), expected_diff);
    // The diff after the status, on one service.
    EXPECT_EQ(service_diff(status_service), expected_diff);
    if (pipe) {
      EXPECT_FALSE(pipe->waited_on());
    }
  }
}

}  // namespace
}  // namespace vornelith::environment
