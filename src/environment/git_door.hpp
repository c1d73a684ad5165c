#pragma once
// The one door of the program's own git runs in a checkout or a repository, by the git program or
// by libgit2. A session worktree's `.git` file and its git directory's `commondir` and `gitdir`
// files can be rewritten by the sandboxed agent working there; the door reads them itself,
// accepts only the layout the program made (the worktree's git directory is
// <store>/worktrees/<name>/, naming the worktree back, below a store of the store home) and
// refuses anything else with an Error::git and a log line naming the session. The git program
// then gets the git directory, the common directory and the work tree named in its environment,
// so it reads none of those files; libgit2, which reads `commondir` itself, is checked after
// opening. Either way the configuration is the common directory's own (plus the user's global
// and system ones), so the hooks are the store's, and nothing the agent writes names a program
// to run.
//
// A per-session object directory (<git dir>/objects, where a confined agent's git writes new
// objects) is kept in the store (`session_objects::keep`) when the door opens the worktree or
// runs git there; neither reads that directory itself, only the store's objects.

#include <git2.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vornelith::environment::git_door {

// Where a repository's parts are, as the door read them.
struct Layout {
  std::filesystem::path work_tree;   // empty for a bare repository or a git directory opened as such
  std::filesystem::path git_dir;     // canonical
  std::filesystem::path common_dir;  // canonical; the git directory itself unless a linked worktree
  // <git dir>/objects of a linked worktree, when that directory exists.
  std::optional<std::filesystem::path> own_objects;
};

// The layout of the repository at `path` (a working-tree root, a git directory or a bare
// repository), checked. Throws Error::git "Refused to use the git directory of <path>: <why>"
// (and logs a warning naming the session) when it is not what the program made; Error::git
// "Not a git repository: <path>" when there is none.
Layout layout_of(const std::filesystem::path& path);

// The same check on a repository libgit2 opened from `path`: its git and common directories must
// be the ones layout_of reads now.
void check_opened(const std::filesystem::path& path, git_repository* repo);

// Moves a session worktree's own objects, when it has some, into its store's object database.
void keep_own_objects(git_repository* repo);

// Drop-ins for git_repository_open_ext and git_repository_open: the repository opened as libgit2
// opens it, then checked against its working tree (or git directory when bare) with its own
// objects kept in the store; a refusal is libgit2's last error and GIT_ERROR, *out left null.
int open_ext(git_repository** out, const char* path, unsigned int flags, const char* ceiling_dirs);
int open(git_repository** out, const char* path);

// libgit2's repository at exactly `path` (no search upwards), checked; throws Error::git
// "Failed to open repository: <cause>" or the refusal.
git_repository* open_checked(const std::filesystem::path& path);

// What the program's git run in `path` gets: the options before the subcommand (no fsmonitor,
// `cat` as pager, no external diff, only the https, ssh and file transports) and the environment
// naming the layout (GIT_DIR, GIT_COMMON_DIR, GIT_WORK_TREE; inherited GIT_* variables that name
// other places unset, GIT_OBJECT_DIRECTORY and GIT_ALTERNATE_OBJECT_DIRECTORIES among them). A
// session worktree's own objects are kept in the store first. Throws as layout_of, but where there is
// no repository git gets the options alone and looks at no directory above `path`.
struct ProgramRun {
  std::vector<std::string> options;
  std::map<std::string, std::optional<std::string>> env;
};
ProgramRun program_run(const std::filesystem::path& path);
// The same for a layout already read.
ProgramRun program_run(const Layout& layout);

}  // namespace vornelith::environment::git_door
