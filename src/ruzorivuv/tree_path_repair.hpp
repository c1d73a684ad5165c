#pragma once
// Repair of non-portable tree paths: checkpoint commits the system made whose trees hold entry
// names with a backslash are rewritten with each backslash a directory separator, their
// descendants among the system's commits rewritten onto them, and the session's line, WIP and
// published refs moved to the new history (with the payload ref of each moved tip). Commits the
// system did not make are never touched. Names are handled as bytes, so a name that is not
// UTF-8 keeps its bytes. A commit whose rewritten paths would collide (a "a\b" beside "a/b", or
// beside a file "a") keeps its tree, with a warning, so no blob is ever dropped.

#include <git2.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornelith::ruzorivuv::worktree {

struct OidLess {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
};

// What one pass has learnt: commits as found -> repaired ids (an unchanged commit maps to
// itself), shared by every ref of the pass so shared history is rewritten once; and the trees
// known to hold no backslash name, so history that shares subtrees is searched once.
struct RepairMemo {
  std::map<git_oid, git_oid, OidLess> commits;
  std::set<git_oid, OidLess> clean_trees;
};

// A git failure while repairing (its text is libgit2's).
class RepairGitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Two entries of a rewritten tree would land on one path (or a file on a directory's path), or a
// rewritten path would hold an empty, ".", ".." or ".git" component.
class PortablePathCollision : public std::runtime_error {
 public:
  explicit PortablePathCollision(std::string path);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The number of refs moved; Git "repair session tree paths" on failure.
size_t repair_session_tree_paths(git_repository* bare, std::string_view sid);

// The commit's repaired id (its own id when nothing changed). Walks parents iteratively.
git_oid repair_commit_tree_paths(git_repository* bare, const git_commit* commit, RepairMemo& memo);

// True when an entry name at any depth holds a backslash.
bool tree_has_nonportable_path(git_repository* bare, const git_tree* tree, RepairMemo* memo = nullptr);

// Adds every entry of the tree (recursively) to the index with backslashes made "/", below the
// prefix. Throws PortablePathCollision before adding anything when two entries would collide.
void add_tree_entries_with_portable_paths(git_repository* bare, git_index* index, const git_tree* tree,
                                          std::string_view prefix);

// A line of the message, after its leading white space, begins with "Vornelith-Kind:" and the
// message is UTF-8.
bool is_system_commit_message(std::string_view message);

}  // namespace vornelith::ruzorivuv::worktree
