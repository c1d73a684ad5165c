#pragma once
// A sandboxed session's two git directories for its worktree. The store's entry
// (`<store>/worktrees/<short id>`) is what the user's git reads there (its index, HEAD,
// `config.worktree`, logs, the merge and rebase state): only the program writes it. The agent's git
// works in a directory of its own (store_refs::agent_entry_place: with the namespaces shown at the
// entry's path, without them named GIT_DIR), which the program makes once from the entry and keeps
// in step with it: after each of the program's steps that moves the session's HEAD or writes its
// index, the agent's HEAD and index are written to match, and a HEAD the agent moved is put back.
// Nothing the agent writes there is ever taken as the session's.

#include <git2.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/beneath.hpp"
#include "environment/git_door.hpp"

namespace vornelith::environment::agent_entry {

// The session's agent's own git directory (`record.store` the store's git directory).
std::filesystem::path place_of(const git_door::SessionRecord& record);
// The store's entry for the session's worktree.
std::filesystem::path entry_of(const git_door::SessionRecord& record);

// Whether the user's git may check an index entry of this path out where it stands: relative, no
// empty, "." or ".." component, no ".git" component in any case, no backslash. git 2.39 checks out
// what an index read from its file holds as it finds it.
bool checkable_path(std::string_view path);

// Removes from `index` every entry whose path is not checkable_path or leads through a link in the
// worktree `work_tree` (a leading directory of it that is one there): the paths removed, in index
// order.
std::vector<std::string> drop_unsafe_entries(git_index* index, const fs::beneath::Root& work_tree);

// The program's index of a session (the `index` file of its store entry `entry`) after a step of
// the program's wrote it, on a thread under the session's walls: no entry drop_unsafe_entries
// removes stays there (the index written again without them). The paths left out, for
// tell_left_out once off the walls. This is the one place the program settles an index that the
// user's git reads. Throws Error.
std::vector<std::string> settle_index(const std::filesystem::path& entry, const std::filesystem::path& work_tree);
// The session's log names the paths settle_index left out (nothing when none).
void tell_left_out(std::string_view short_sid, const std::vector<std::string>& dropped);

// Makes the agent's own git directory where there is none yet, and true then: before, the agent's
// git worked in the store's entry, so what it wrote there is put out of the user's git's way
// first (the entry's `config.worktree` emptied, its index made again from HEAD's tree and the
// worktree's files under the session's walls); then the agent's directory gets the entry's HEAD and
// index, its `commondir` (the store) and `gitdir` (the worktree's `.git`), and is moved into place
// whole. Throws Error when it cannot be made.
bool make(const git_door::SessionRecord& record);

// Brings the agent's HEAD and index to the entry's: a HEAD or index the program (or the user's git)
// moved or wrote since it last did is written into the agent's directory as the entry has it (an
// index only when its entries changed, not their file stats); a HEAD the agent moved itself is put
// back, and the session's log says what it named. The agent's `index.lock` or `HEAD.lock` held
// (its git writing) leaves that file for a later call. Nothing without the agent's directory.
// Never throws: a failure is logged.
void follow(const git_door::SessionRecord& record);

// Watches the session's worktree (its `.git`), its store entry and its agent's git directory from
// now on, for the program's life (inotify, one thread for every session): a link changed there
// (`.git`, `commondir`, `gitdir`) is written back from the record at once, as git_door's opening
// writes it back, the session's log naming it, and the agent's HEAD and index follow the entry's
// (follow) whatever moved them, the program's off its steps or the user's git. Calls for a
// session watched already change nothing.
void watch(const git_door::SessionRecord& record);

}  // namespace vornelith::environment::agent_entry
