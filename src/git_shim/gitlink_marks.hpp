#pragma once
// The user's git in the shell terminal of a sandboxed session (kMarkGitlinksVariable names the
// session's worktree entry there) stays out of every repository the agent nested in the worktree:
// git would run such a repository's monitor, filters and hooks, the agent's to choose, as the
// user, whatever `.gitmodules` or the configuration says. In the session's repository alone (the
// terminal's git works in the user's other repositories as they are), the shim has the user's
// configuration recurse into no submodule, adds `--ignore-submodules=dirty` to `status` and `diff`
// (the prompt's dirty-state check among them), and after each command that wrote the index (the
// user's `git add` of a nested repository brings its gitlink in unmarked), as before an add, marks
// every unmarked gitlink assume-unchanged, which git honours before it enters one. git run inside
// a nested repository there (its directory the current one, `-C` it) is refused.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::git_shim {

// The git directory the command line works in (command_git_dir, from the current directory and
// the environment's GIT_DIR) when it is `session_entry`, the session's worktree entry; none for
// any other repository.
std::optional<std::filesystem::path> in_session_repository(const std::vector<std::string_view>& args,
                                                           std::string_view session_entry);

// Whether the command line, given a subcommand and working in another repository than
// `session_entry`'s, starts in the session's worktree (at or below the directory whose `.git`
// names that entry): it would work in a repository nested there, the agent's, whose
// configuration (its monitor, filters, hooks, pager) git would run as the user. The shim refuses
// it with nested_repository_refusal.
bool in_nested_repository(const std::vector<std::string_view>& args, std::string_view session_entry);
std::string_view nested_repository_refusal();

// The command line with `-c submodule.recurse=false` first where its subcommand is one that
// setting takes into submodules (one of the user's configuration takes `restore` and `grep` into
// an active submodule's directory whatever the marks; one the user gives on the line still
// holds), and with `--ignore-submodules=dirty` where its subcommand shows a status or a diff, last
// among the options (before a "--"), so that no option of the user's reopens the nested
// repositories.
std::vector<std::string> with_nested_repositories_ignored(const std::vector<std::string_view>& args);

// Whether the subcommand of the command line adds to the index from the work tree (git looks
// into a gitlink's directory there unless it is marked).
bool adds_from_work_tree(const std::vector<std::string_view>& args);

// The paths of the stage-0 gitlinks that `git ls-files -s -v -z` lists without the
// assume-unchanged mark (a capital tag), in its order.
std::vector<std::string> unmarked_gitlinks(std::string_view listing);

// Marks the unmarked gitlinks of the index the command line works on, by `git` (the real one)
// with the command line's global options: `ls-files -s -v -z`, then `update-index
// --assume-unchanged -z --stdin` for those. False (with a line on standard error) when the marks
// could not be written.
bool mark_gitlinks(const std::string& git, const std::vector<std::string_view>& args);

// A stamp of the index file a command works on in `git_dir` (GIT_INDEX_FILE, else the git
// directory's `index`), to tell whether the command wrote it; "none" where there is no such file.
std::string index_stamp(const std::filesystem::path& git_dir);

}  // namespace vornelith::git_shim
