#pragma once
// Helpers shared by the git service's implementation files; not part of its public surface.

#include <git2.h>
#include <sys/types.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "environment/git2.hpp"

namespace vornelith::environment::detail {

// Throws Error::git("<step>: <libgit2's message>").
[[noreturn]] void fail(std::string_view step, int rc);
inline int check(int rc, std::string_view step) {
  if (rc < 0) fail(step, rc);
  return rc;
}
[[noreturn]] void fail_text(std::string_view step, std::string_view cause);

// Text from libgit2 bytes: nullopt / empty / U+FFFD-replaced when not valid UTF-8.
std::optional<std::string> utf8_or_none(const char* s);
std::string utf8_or_empty(const char* s);
std::string utf8_lossy(const char* s);
std::string utf8_lossy(std::string_view s);

// Looks up a reference by full name; null when it does not exist or cannot be read.
ReferencePtr find_reference(git_repository* repo, const std::string& name);
// A local branch's upstream as git_branch_upstream finds it (branch.<name>.remote and .merge: a
// remote "." names a local branch, another the remote-tracking ref the remote's first fetch
// refspec that takes the merge ref maps it to, for a remote with a URL); null when there is none.
// Read from the configuration: libgit2 1.5 looks the remote up, and its URL rewriting matches
// every configuration entry with a matcher (PCRE2) that leaks some 20 KiB an entry, each call.
ReferencePtr upstream_of(git_repository* repo, git_reference* branch);
// The id a reference name resolves to (symbolic references followed); nullopt otherwise.
std::optional<git_oid> reference_name_to_id(git_repository* repo, const std::string& name);
// The direct target of a local branch; nullopt when missing or symbolic.
std::optional<git_oid> local_branch_target(git_repository* repo, const std::string& branch);
// libgit2's ahead/behind, nullopt on failure.
std::optional<std::pair<size_t, size_t>> ahead_behind(git_repository* repo, const git_oid& a, const git_oid& b);

// HEAD's direct target; nullopt when there is no HEAD or it is not a direct reference.
std::optional<git_oid> head_target(git_repository* repo);

// The short branch name of a repository's HEAD, when HEAD is a branch with a UTF-8 name.
std::optional<std::string> head_branch_name(git_repository* repo);

// Calls visit(name, repository) for each linked worktree of `repo` whose repository opens, until
// visit returns true; nothing when the worktrees cannot be listed.
void visit_linked_worktrees(git_repository* repo, const std::function<bool(const char*, git_repository*)>& visit);

// The diff of a commit's tree against its first parent's (against nothing for a root commit);
// fails with "Failed to get tree", "Failed to get parent", "Failed to get parent tree" or
// "Failed to diff".
DiffPtr diff_against_first_parent(git_repository* repo, git_commit* commit, const git_diff_options* opts);

// HEAD's direct target; fails with "No HEAD".
git_oid head_target_or_fail(git_repository* repo);
// The base branch's commit: origin/<base>, else the local branch; fails with
// "Cannot resolve base branch '<base>': ...".
git_oid resolve_base_branch(git_repository* repo, const std::string& base);

class HeldIndexFile;
// `work` on `repo` with `held` (its held index file, or none), or for a sandboxed session's
// worktree (whose repository the door opens with no work tree off the walls) on its walled step's
// repository (git_door::worktree_step) with none held: there the kernel holds libgit2's reads of
// the worktree and the entry to what the agent reaches, and the entry holds no FIFO or link.
void on_worktree(git_repository* repo, HeldIndexFile* held,
                 const std::function<void(git_repository* repo, HeldIndexFile* held)>& work);

// Makes `index` (or none) the repository's index. libgit2 gives the index to the repository, then
// takes it away from whatever index the repository had: where that was the same one, the index is
// left owned by no repository, and a later diff or status that meets a gitlink (its submodule
// look-up reads the index's owner) dereferences null. Every replacement of a repository's index
// goes through here, which lets go of the old index first.
int set_index(git_repository* repo, git_index* index);

// A repository's index file opened for reading: without following a symbolic link anywhere on
// its path (libgit2 resolved the git directory's own, so a link there is one made since) and
// without waiting on a pipe. The descriptor of a regular file; else none, with `error` set:
// ENOENT when there is no file, ELOOP for a link, EINVAL for anything but a regular file (its
// type in `type`), or the open's own error.
struct OpenedIndexFile {
  fs::UniqueFd fd{-1};
  int error = 0;
  mode_t type = 0;
};
OpenedIndexFile open_index_file(const std::string& path);

// An index file's bytes (`data`) with each stage-0 gitlink marked assume-unchanged and, as git
// smudges them when it writes an index, every other entry changed no earlier than the second the
// file was written (`written`, its modification time) given size 0, so that git and the scan look
// at its file again rather than take it as clean against the later time of the file written in
// its place; its checksum made anew. An empty string where no gitlink needs the mark; none for a
// file this reader does not know (an extension it must understand, a name it refuses) or, where
// one does, whose checksum does not match.
std::optional<std::string> index_with_gitlinks_marked(std::string_view data, int64_t written);

// The index file of a checkout whose git directory the agent writes, held open for one
// service's reading (never writing) of it: opened once as above before anything reads it, kept
// only as a regular file. The scan reads the descriptor; libgit2 reads that same file through
// the descriptor's name under /proc/self/fd, never through the path, so nothing put there since
// (a pipe that would hang the read) is read. No file is held as an empty index, as libgit2
// reads a missing one.
class HeldIndexFile {
 public:
  // Fails with "Failed to open the index file <path>: <why>" for a link, pipe, device, socket or
  // directory there, or when the file cannot be opened.
  explicit HeldIndexFile(git_repository* repo);

  // -1 when there is no index file.
  int fd() const { return fd_.get(); }
  // The name libgit2 opens the held file by.
  const std::string& libgit2_path() const { return libgit2_path_; }
  // Makes the held file, as libgit2 reads it, the repository's index (once; libgit2's result).
  int adopt(git_repository* repo);
  git_index* adopted() const { return adopted_.get(); }

 private:
  fs::UniqueFd fd_{-1};
  std::string libgit2_path_;
  IndexPtr adopted_;
};

// False for an index small enough (about 600 files) that libgit2 walks the whole tree for less
// than the scan below costs to narrow it.
bool index_worth_scanning(git_repository* repo, HeldIndexFile* held);

// An entry of an index file as libgit2 reads it: what a checkout of it writes.
struct IndexedEntry {
  uint32_t mode;
  const git_oid& id;
  int stage;
  std::string_view path;
};
// Whether `ok` holds for every entry of the index file `bytes`, in the file's order, read as the
// working tree's scan reads it (`ok` is not called past the first false); nullopt where that
// reading cannot answer for libgit2's (a checksum that does not match, a name or extension
// libgit2 reads otherwise or refuses): libgit2 must read it.
std::optional<bool> index_entries_all(std::string_view bytes, const std::function<bool(const IndexedEntry&)>& ok);

// The paths of the working tree whose status against HEAD and the index may be anything but
// unchanged: files whose stats differ from the index's record of them (or that are too new to
// trust it), names no index entry has (directories with a trailing '/'), staged paths. Every
// other path is unchanged on both sides. nullopt when the scan cannot vouch for that (a bare
// repository, case-insensitive names, an index format or extension it does not read, a tracked
// file or directory replaced by something else, a repository inside a tracked directory, the
// index rewritten meanwhile, no HEAD) or when so many paths qualify that the list would not pay.
// With `held`, its descriptor is the index file read and its adoption libgit2's.
std::optional<std::vector<std::string>> workdir_change_candidates(git_repository* repo,
                                                                  HeldIndexFile* held = nullptr);

// The same paths and, when asked for and nothing is staged, an index in memory holding only their
// entries (and the ".gitattributes" ones), to stand in for the repository's: libgit2 answers for
// those files as with the index file, and the repository never reads that file, whose whole-file
// checksum is a diff's slowest step. `index` is null where the repository's own must serve.
// `index_accepted`, valid wherever the repository was not to read its index file itself (with a
// stand-in or without), answers whether libgit2 accepts that file (read alongside on a thread of
// its own): if not, its refusal is still the answer.
struct WorkdirChanges {
  std::vector<std::string> paths;
  IndexPtr index;
  std::future<bool> index_accepted;
  // The tracked paths among them as the scan found them, in path order: their size and mode.
  struct Seen {
    std::string path;
    uint64_t size = 0;
    uint32_t mode = 0;
  };
  std::vector<Seen> seen;
  const Seen* seen_at(const std::string& path) const {
    auto it = std::lower_bound(seen.begin(), seen.end(), path, [](const Seen& s, const std::string& p) { return s.path < p; });
    return it != seen.end() && it->path == path ? &*it : nullptr;
  }

  WorkdirChanges() = default;
  WorkdirChanges(WorkdirChanges&&) = default;
  WorkdirChanges& operator=(WorkdirChanges&&) = default;
  // The reading alongside ends before its answer is dropped: it is of this repository's files.
  ~WorkdirChanges() {
    if (index_accepted.valid()) index_accepted.wait();
  }
};
std::optional<WorkdirChanges> scan_workdir_changes(git_repository* repo, bool want_stand_in,
                                                   HeldIndexFile* held = nullptr);

// The work on a stand-in (scan_workdir_changes) over many paths, cut into consecutive runs of
// them: libgit2 works through the files of one status or diff one after the other, some forty
// system calls a file (attributes looked up afresh for each, files read twice), and past a few
// dozen files that is most of the time. Each run but the first is worked on a thread of its own,
// with its own opening of the repository (the same directories by name, else the calling thread
// does the run) and a stand-in holding that run's entries and the ".gitattributes" ones;
// `work(run, repository, stand_in, run_paths)` is called once a run, on different threads at once.
// The runs are in path order, as a diff's or status's files are: their results joined in run order
// are the whole's. Rethrows the first run's failure. run_count: how many runs that many paths make
// (one below 64, at most four).
using RunWork = std::function<void(size_t, git_repository*, git_index*, const std::vector<std::string>&)>;
size_t run_count(size_t paths);
void in_runs(git_repository* repo, git_index* stand_in, const std::vector<std::string>& paths, const RunWork& work);

// Tracked files told changed or not straight from their bytes, as the diff's direct route makes
// their patches (git_diff.cpp): where no attribute and no line-end setting can touch `paths` (the
// stand-in holds every ".gitattributes" entry of the index), a regular file whose mode is the
// index entry's is unchanged when its bytes hash to the entry's blob, else modified; anything else
// (a link, a deleted or unreadable file, a mode change, a name git quotes, a path not in the
// stand-in) is left to libgit2. make() is null where the route cannot be taken at all.
class DirectStatus {
 public:
  enum class State { Unchanged, Modified, LeftToLibgit2 };
  static std::unique_ptr<DirectStatus> make(git_repository* repo, git_index* stand_in,
                                            const std::vector<std::string>& paths);
  ~DirectStatus();
  // With `seen` (the file as the scan found it): a regular file whose size is not the one the
  // entry recorded (a recorded size of 0 aside) is modified unread, as libgit2 tells it.
  State of(git_index* stand_in, const std::string& path, const WorkdirChanges::Seen* seen = nullptr) const;

 private:
  struct Files;
  explicit DirectStatus(std::unique_ptr<Files> files);
  std::unique_ptr<Files> files_;
};

// The "Invalid OID '<text>': ..." failure for ids that must be 40 hex digits.
git_oid parse_commit_id(const std::string& text);

}  // namespace vornelith::environment::detail
