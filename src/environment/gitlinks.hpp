#pragma once
// Gitlinks: the entries of an index that stand for a repository nested in the work tree (an
// agent's `git init` and `git add`, a submodule). The program reads such a repository's commit
// itself, from its HEAD and refs, never opening it as a repository: libgit2 would read its
// configuration and, on a status, diff or add, load the submodules' list of `.gitmodules` (which
// Debian's libgit2 1.5 does losing memory for every entry, at every call), and the git program
// would run its monitor, filters and hooks. The user's git is kept out of it by the
// assume-unchanged mark, which git honours before it looks at the entry's directory.

#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/beneath.hpp"

namespace vornelith::environment::gitlinks {

// Marks every gitlink of `index` assume-unchanged (GIT_INDEX_ENTRY_VALID), in memory: git then
// takes the entry as it stands and never enters its directory (its `status`, `diff`, `add` and
// `commit`, its prompt's diff, whatever `.gitmodules` says). Every writer of an index the user's
// git reads for a sandboxed session calls it before it writes the index. The number of entries it
// marked (those already marked are left as they are).
size_t mark_unchanged(git_index* index);

// The index file `file` with its gitlinks marked as mark_unchanged marks them
// (environment::detail::index_with_gitlinks_marked: every other entry left as it is but the racily clean ones,
// smudged as git smudges them), written back as git writes it, under its `index.lock`, only where
// one was unmarked and the file is still the one read. Unchanged: none needed a mark (nothing
// written); Failed: the file could not be read or written (another git held its lock, it changed
// meanwhile, a link, pipe or file the reader does not know), to try again.
enum class FileMarks { Unchanged, Marked, Failed };
FileMarks mark_index_file(const std::filesystem::path& file);

// The index's gitlinks unmarked for as long as this lives, then marked again as they were: the
// program's own status, diff and capture see a gitlink's directory gone, or a file in its place,
// as git would without the mark (libgit2 passes over a marked entry altogether).
class Unmarked {
 public:
  explicit Unmarked(git_index* index);
  ~Unmarked();
  Unmarked(const Unmarked&) = delete;
  Unmarked& operator=(const Unmarked&) = delete;

 private:
  git_index* index_;
  std::vector<std::string> paths_;
};

// What one pass over an index's gitlinks reads of the nested repositories' `packed-refs` files: a
// file several of them share (their `.git` files naming one git directory, or links of one file)
// is read and sorted once, and all the files of the pass together come to at most 64 MiB, past
// which a HEAD that needs another names no commit. Without it, the agent's gitlinks could each
// have one large file read again at every status.
class PackedRefs {
 public:
  PackedRefs();
  ~PackedRefs();
  PackedRefs(const PackedRefs&) = delete;
  PackedRefs& operator=(const PackedRefs&) = delete;

  // The id the `packed-refs` file beneath `common_dir` gives the ref `name`; none where it gives
  // none, cannot be read or would pass the budget.
  std::optional<git_oid> find(int common_dir, std::string_view name);

 private:
  struct File;
  std::vector<File> files_;
  size_t read_ = 0;
};

// The commit the repository nested at `path` (relative to the work tree) has checked out: its HEAD
// as its own files name it (`.git` a directory, or a file naming one, with a `commondir`; loose
// refs, then `packed-refs`, through `packed` when given), each file read beneath its directory,
// non-blocking, no link followed but a `.git` file's, small files only. None where `path` is no
// directory holding a `.git`, or its HEAD names no commit the files hold (unborn, unreadable,
// another object format).
std::optional<git_oid> nested_head(const fs::beneath::Root& work_tree, std::string_view path,
                                   PackedRefs* packed = nullptr);

// A gitlink of the index whose directory has another commit checked out.
struct Moved {
  std::string path;
  git_oid recorded{};  // the index's
  git_oid head{};      // the directory's, as nested_head reads it
};
// Those of the index's stage-0 gitlinks (all, or those of `paths`), in the index's order.
std::vector<Moved> moved(git_index* index, const fs::beneath::Root& work_tree,
                         const std::vector<std::string>* paths = nullptr);

// What an add of everything found: libgit2's failure (rc < 0) and the step that failed.
struct AddAll {
  int rc = 0;
  const char* step = "";
};
// `git add -A` of `pathspec` into `index`, by libgit2's add_all then update_all, the gitlinks
// marked meanwhile so that libgit2 passes them (and any repository nested in the work tree) by;
// then each gitlink set as git sets it: its directory's commit (nested_head), removed where its
// directory is gone, the file staged where a file or link took its place, kept where no
// repository is there or none can be read; an untracked directory holding a `.git` staged as its
// commit where one can be read. Each gitlink's mark as it was before.
AddAll add_all(git_index* index, const std::filesystem::path& work_tree, const git_strarray* pathspec);

// How many stage-0 gitlinks of `index` changed their commit: another than the gitlink of `head` (a
// commit's tree, null for none) at its path, or another checked out in its directory. What a
// status without the submodules' lookup (libgit2's EXCLUDE_SUBMODULES, which hides a gitlink's
// change of commit on both sides) leaves out.
size_t commit_changes(git_index* index, const git_tree* head, const fs::beneath::Root& work_tree);
// The same for the repository's own index, HEAD and work tree (0 where it has no work tree).
size_t commit_changes(git_repository* repo);

namespace detail {
// What a HEAD or a loose ref holds: a commit id, or the name of the ref it follows.
struct RefValue {
  std::optional<git_oid> id;
  std::string target;  // a valid ref name below "refs/", when it names one
};
// None for anything else (another object format, an invalid name, bytes after the value).
std::optional<RefValue> parse_ref_file(std::string_view text);
// The id `packed-refs` text gives the ref `name` (its first line of that name).
std::optional<git_oid> packed_ref(std::string_view text, std::string_view name);
// The directory a `.git` file names ("gitdir: <path>"); none for anything else.
std::optional<std::string> gitfile_target(std::string_view text);
}  // namespace detail

}  // namespace vornelith::environment::gitlinks
