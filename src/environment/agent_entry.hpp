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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/beneath.hpp"
#include "common/file_stamp.hpp"
#include "environment/git2.hpp"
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

// The digest of what `index` holds (each entry's mode, id, stage and path, in index order): the
// same entries give the same digest whatever their stats, as sessions' records of what their
// agent's index was made from keep it.
std::string entries_digest(git_index* index);

// A fresh index of HEAD's tree of `repo` (a repository of the session opened under its walls),
// each file's stat recorded where the worktree's file holds the tree's bytes (read beneath the
// worktree, no link followed; a file past 64 MiB left for git to read), without what
// drop_unsafe_entries removes, written in place of the `index` of the store entry `entry` (the
// file there is not read). The paths left out. Throws Error.
std::vector<std::string> remake_index(git_repository* repo, const std::filesystem::path& entry,
                                      const std::filesystem::path& work_tree);

// What settle_index did: the paths it left out, and whether it made the index again. Where it
// read the file and left it as it was, that file's stamp and its entries' digest (entries_digest),
// which the look after the step (follow) takes instead of reading the file's entries again.
struct Settled {
  std::vector<std::string> dropped;
  bool remade = false;
  std::optional<fs::FileStamp> read;
  std::string digest;
};
// The program's index of a session (the `index` file of its store entry `entry`) after a step of
// the program's wrote it, on a thread under the session's walls: no entry drop_unsafe_entries
// removes stays there (the index written again without them), and one libgit2 does not read (it
// reads no path outside the worktree or into a `.git`) is made again (remake_index, on the
// repository `open_repository` opens under the same walls). For tell_left_out once off the walls.
// This is the one place the program settles an index that the user's git reads. Throws Error.
Settled settle_index(const std::filesystem::path& entry, const std::filesystem::path& work_tree,
                     const std::function<RepoPtr()>& open_repository);
// The session's log says what settle_index did (nothing when it did nothing).
void tell_left_out(std::string_view short_sid, const Settled& settled);

// Makes the agent's own git directory where there is none yet, and true then: before, the agent's
// git worked in the store's entry, so what it wrote there is put out of the user's git's way
// first (the entry's `config.worktree` emptied, its index made again from HEAD's tree and the
// worktree's files under the session's walls); then the agent's directory gets the entry's HEAD and
// index, its `commondir` (the store) and `gitdir` (the worktree's `.git`), and is moved into place
// whole. Throws Error when it cannot be made.
bool make(const git_door::SessionRecord& record);

// Brings the agent's HEAD and index to the entry's once the program (or the user's git) moved the
// entry's HEAD or changed its index's entries (not their file stats) since it last did, and with
// `put_back` whatever moved them: the agent's HEAD and index are then written as the entry has
// them. Between those the agent's git is its own (it may stage, or check out another commit past
// the shim); a HEAD it moved that is written back is named in the session's log. The agent's
// `index.lock` or `HEAD.lock` held (its git writing) leaves that file for a later call. Nothing
// without the agent's directory. Never throws: a failure is logged.
// `settled` is what the step's settling found, off its walls now.
void follow(const git_door::SessionRecord& record, bool put_back = false, const Settled* settled = nullptr);

// follow for the session whose repository `repo` is (its entry, as the door opened it), after a
// step of the program's that moved its HEAD off the walls; nothing for any other repository.
void follow_repository(git_repository* repo);

// Watches the session's store entry and its agent's git directory from now on, for the program's
// life (inotify, one thread for every session): the agent's HEAD and index follow the entry's
// (follow) whatever moved them, the program's off its steps or the user's git, and a copy held
// back by the agent's lock is made once it lets go. With `links` (the agent's sandbox has no mount
// namespace to make them read-only) the worktree's `.git` and the agent's own `commondir` and
// `gitdir` are watched too: one changed is written back from the record at once
// (git_door::write_back_links, the session's log naming it), at most ten times a second. A session
// watched already is watched as told now.
void watch(const git_door::SessionRecord& record, bool links);

}  // namespace vornelith::environment::agent_entry
