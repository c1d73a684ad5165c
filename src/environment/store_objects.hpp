#pragma once
// The store's objects split by session (places in common/store_refs.hpp). The store's own object
// directory holds the shared history: what the project's branches, tags, remote-tracking branches
// and base refs reach, the user's own commits and fetches. Each session's own objects lie in its
// directory, which the store's `objects/info/alternates` names, so that the user's git and the
// program's store-wide work (listings, pushes, maintenance, fsck) read every object as before.
//
// Everything the program does for one session goes through that session's database
// (`session_odb`): written into its directory, read from it and from the store's own objects,
// never through the alternates (another session's directory would make libgit2 skip writing an
// object the session then would not hold). Its agent reads the same two places: the shared history
// through the view (`shared_objects_view`, links into the store's directory, no alternates).
//
// Whatever a shared ref comes to name is copied into the shared history (`share`), so that every
// session reads it: before the program's own publish or merge sets such a ref, after a fetch,
// before a sandboxed session starts, before a session's directory is removed.

#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "environment/git2.hpp"

namespace vornelith::environment::store_objects {

using OdbPtr = Git2Ptr<git_odb, git_odb_free>;

// A name a session's directory can have: its short id (tests' sessions have shorter ones), one
// path component of letters, digits, '-' and '_', at most 64.
bool is_session_name(std::string_view name);

// The git directory of the store `repo` belongs to (its common directory), canonical.
std::filesystem::path store_dir(git_repository* repo);

// Makes the shared view of the store at `git_dir` where it is missing. Throws Error::git.
void ensure_shared_view(const std::filesystem::path& git_dir);

// Makes the session's directory and names it in the store's alternates where it is not yet
// (the alternates file is rewritten whole under its lock, by rename). Returns the directory.
// Throws Error::git, also for a short id that is not one.
std::filesystem::path ensure_session(const std::filesystem::path& git_dir, std::string_view short_sid);

// Names the directory `dir` (beside the store's, as a session's is) in the store's alternates, or
// no longer, each where it is not yet so. Throws Error::git.
void name_alternate(const std::filesystem::path& git_dir, const std::filesystem::path& dir);
void drop_alternate(const std::filesystem::path& git_dir, const std::filesystem::path& dir);

// The session's database: written into its directory, reading that and the store's own objects.
OdbPtr session_odb(const std::filesystem::path& git_dir, std::string_view short_sid);
// The session's own objects alone, as a repository for reading them (its records): none when the
// session has no directory. A store-wide handle finds them only past every other session's.
RepoPtr own_objects(const std::filesystem::path& git_dir, std::string_view short_sid);
// The store's own objects alone (no alternates).
OdbPtr shared_odb(const std::filesystem::path& git_dir);

// The object directory what `repo` writes goes to, for a writer that bypasses its database (a
// pack of many objects at once): a session worktree's (its git directory
// `<common>/worktrees/<session>`) is its session's directory, any other the store's own.
std::filesystem::path write_dir(git_repository* repo);
// A fetch's database: written into `quarantine` (an object directory outside the store's), reading
// that and every object of the store, whatever its alternates name.
OdbPtr quarantine_odb(const std::filesystem::path& git_dir, const std::filesystem::path& quarantine);

// Gives `repo` (the store, or a worktree of it) the session's database.
void scope_to_session(git_repository* repo, std::string_view short_sid);

// Copies into the pack directory `pack_dir` whatever `tips` reach (through `from`'s database) and
// `complete` does not: one pack, none when there is nothing. Tips that are tags are copied with
// what they name. Returns how many objects the pack holds. Throws Error::git.
size_t copy_reachable(git_repository* from, const std::filesystem::path& pack_dir, const std::vector<git_oid>& tips,
                      const std::vector<git_oid>& complete);

// Copies into the session's directory what `tips` reach beyond the shared history, read
// through `from` (the store's whole database): one pack, without what the store's own objects
// hold, so that no object lies both there and in a session's directory (the store's `git gc`
// leaves out of its pack what an alternate holds). Returns the objects written.
size_t copy_to_session(git_repository* from, std::string_view short_sid, const std::vector<git_oid>& tips);

// Takes out of the session's directory whatever the store's own objects hold (after a copy
// into it that may have taken some of those). Returns the objects taken out.
size_t keep_out_shared(const std::filesystem::path& git_dir, std::string_view short_sid);

// Copies into the store's own objects whatever its shared refs (or, with `tips`, those too) reach
// that it may lack: only what was added since the last share (its tips are remembered in the
// view), then takes those out of every session's directory. `store` reads every object (opened on
// the store's path). Returns the objects copied.
size_t share(git_repository* store, const std::vector<git_oid>& tips = {});

// `share` after a fetch into the store at `git_dir` (a store whose objects are split; any other
// repository keeps its objects whole and is left alone), through a handle of its own that reads
// every object. Returns the objects copied. Throws Error::git.
size_t share_fetched(const std::filesystem::path& git_dir);

// For a session's directory to be removed: what the shared refs reach is shared first, then the
// directory leaves the alternates and is removed. Throws Error::git.
void forget_session(git_repository* store, std::string_view short_sid);

// The tips of the shared refs (their targets, tags as they are).
std::vector<git_oid> shared_tips(git_repository* store);

// Packs the session directory's loose objects into one pack of that directory, with its packs
// when it has more than one or one holds an object of the store's own: every object the store's
// own objects hold is left out (a `repack -l` of the store, the user's `git gc` among them,
// leaves out of the shared history whatever one of its alternates holds). The loose objects and
// the old packs are removed once the new pack is in place. Returns the objects packed; nothing to
// do is 0. Throws Error::git.
size_t pack_session(const std::filesystem::path& git_dir, std::string_view short_sid);

}  // namespace vornelith::environment::store_objects
