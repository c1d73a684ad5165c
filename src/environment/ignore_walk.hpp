#pragma once
// A gitignore-aware directory walk that needs no repository: ".gitignore" and ".ignore" files of
// the walked directories and of the root's parents are honoured (".gitignore" up to the
// enclosing repository's root; everything when there is none), the user's global excludes and
// a repository's info/exclude are not. Hidden entries are included, every entry named ".git" is
// skipped with everything below it (unless the hooks ask for ".git" files), and symbolic links
// are reported, never followed.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vornelith::environment {

struct WalkEntry {
  std::string rel;              // path relative to the root, "/" separators, bytes as on disk
  std::filesystem::path path;   // root / rel
  std::filesystem::file_type type;  // of the entry itself: regular, symlink or other
  // The open directory holding the entry and the entry's name in it, valid during the visit
  // (for openat and friends, which spare the kernel the walk down the whole path).
  int dir_fd = -1;
  const char* name = nullptr;
};

struct IgnoreWalkHooks {
  // Asked about an entry the ignore rules exclude (a directory with is_dir true); answering
  // true keeps it: a file is visited, a directory is entered, where inside it only entries
  // that this hook keeps are visited. Empty: ignored entries are dropped.
  std::function<bool(std::string_view rel, bool is_dir)> keep_ignored;
  // A ".git" entry that is a file (a linked worktree's pointer to its repository) is visited
  // like any other file instead of being skipped; ".git" directories are always skipped.
  bool list_git_files = false;
  // The ".ignore" files of every parent of the root are honoured, also above a repository's
  // root (".gitignore" files of parents still stop at the enclosing repository's root).
  bool all_parent_ignore_files = false;
};

// Calls visit for every entry below root that is not a directory. Unreadable directories and
// entries are passed over.
void walk_ignoring(const std::filesystem::path& root, const IgnoreWalkHooks& hooks,
                   const std::function<void(const WalkEntry&)>& visit);

// gitignore glob matching (wildmatch with path semantics: "*" and "?" stop at "/", "**" spans
// directories); exposed for the walker's rules.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vornelith::environment
