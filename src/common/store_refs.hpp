#pragma once
// Which refs of a session store one session's agent may see: the shared ones (the project's
// branches, tags, remote-tracking branches and the base branches' recorded tips) and its own
// session's (its lines and records, its WIP captures, its review ref). Every other ref the program
// writes names some session's objects: another session's refs, a fetch's incoming refs, a push's
// temporary refs, the records of payload migrations and of merges into a parent.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornelith::store_refs {

// The shared ref directories, below the git directory.
inline constexpr std::array<std::string_view, 4> kSharedRefDirs = {"refs/heads", "refs/tags", "refs/remotes",
                                                                   "refs/vornelith/base"};
// The directories below which each session has one of its own, named by its short id.
inline constexpr std::array<std::string_view, 3> kSessionRefDirs = {"refs/vornelith/sessions", "refs/vornelith/wip",
                                                                    "refs/vornelith/reviews"};

// The program's other ref directories: a fetch's incoming refs, a push's temporary ones, merges
// into a parent, migration, lifecycle and outbox records, kept tips. No sandbox lists them.
inline constexpr std::array<std::string_view, 8> kHiddenRefDirs = {
    "refs/vornelith/incoming", "refs/vornelith/merge-to-parent", "refs/vornelith/local", "refs/vornelith/users",
    "refs/vornelith/deleted",  "refs/vornelith/outbox",          "refs/vornelith/kept",  "refs/vornelith-push"};

// `name` lies below one of kSharedRefDirs.
bool is_shared(std::string_view name);
// `name` lies below `<kind>/<short_sid>/` for one of kSessionRefDirs; never for an empty id or
// one holding "/".
bool is_session_own(std::string_view name, std::string_view short_sid);
// is_shared or is_session_own.
bool is_visible_to(std::string_view name, std::string_view short_sid);
// The session's own ref directories, `<kind>/<short_sid>` for each of kSessionRefDirs.
std::vector<std::string> session_ref_dirs(std::string_view short_sid);

// Where each session's ref directories lie (ruzorivuv/session_ref_dirs.hpp moves them), outside the store's git directory `git_dir`:
// `<store root>.session-refs/<kind's last name>/<short id>` (the store root being the bare
// repository, or the checkout whose `.git` is the store), `git_dir/<kind>/<short id>` a link to
// it. A sandbox grants the common git directory to read; only the session's own directories
// there are granted besides, so another session's cannot be listed or read through its link.
std::filesystem::path session_refs_home(const std::filesystem::path& git_dir);
std::filesystem::path session_ref_place(const std::filesystem::path& git_dir, std::string_view kind_dir,
                                        std::string_view short_sid);
// The place of one of kHiddenRefDirs: `<store root>.session-refs/<its path>`, granted to none.
std::filesystem::path hidden_ref_place(const std::filesystem::path& git_dir, std::string_view dir);

// The session's own ref directories as they lie now: for each kind, the directory its link leads
// to when that is session_ref_place, else the directory in the git directory itself when it is
// one (a store not split yet); nothing for a kind it has none of, or whose link leads elsewhere.
// Pairs of (where it is, its path below the git directory).
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> own_ref_places(
    const std::filesystem::path& git_dir, std::string_view short_sid);

// Each session's own objects (its lines' commits, WIP captures, records and what its agent's git
// wrote) lie in a directory of their own outside the git directory, which only the program
// writes: `<store root>.session-objects/<short id>`. The store's own object directory holds the
// shared history and names every session's directory in its `info/alternates`, so the user's git
// and the program's store-wide work see every object; a session and its agent read the shared
// history through `shared_objects_view` (no alternates) and their own directory alone.
std::filesystem::path session_objects_home(const std::filesystem::path& git_dir);
std::filesystem::path session_objects_place(const std::filesystem::path& git_dir, std::string_view short_sid);
// Where a session's agent's git and the program's walled steps for it write new objects, until the
// program keeps them in the session's own directory: `<store root>.session-entries/<short id>/objects`,
// outside the git directory, which every sandbox of the store reads, so that no other session's
// agent reads what this one's wrote. Only the session's sandbox (to write) and the program are
// granted it; the directories above it are the program's alone.
std::filesystem::path session_entries_home(const std::filesystem::path& git_dir);
std::filesystem::path agent_objects_place(const std::filesystem::path& git_dir, std::string_view short_sid);
// The session's agent's own git directory: `<store root>.session-entries/<short id>/entry`, its
// HEAD, index, logs and the rest of what git keeps per worktree, beside its objects. The store's
// entry for the worktree (`<git dir>/worktrees/<short id>`), which the user's git reads there, is
// written by the program alone; the agent's git works here (with the namespaces shown at the
// entry's path, without them named GIT_DIR), and the program brings its HEAD and index into step
// with the entry's after each of its own steps.
std::filesystem::path agent_entry_place(const std::filesystem::path& git_dir, std::string_view short_sid);
// `<git dir>/vornelith-shared`: the shared history, an object directory only the program writes
// (in a store made before: `pack` and the fan-out directories, links into `<git dir>/objects`).
std::filesystem::path shared_objects_view(const std::filesystem::path& git_dir);
// `<git dir>/vornelith-local`: `pack` and the fan-out directories, links into `<git dir>/objects`,
// no alternates: the store's own objects alone, for the program's git runs of a session.
std::filesystem::path local_objects_view(const std::filesystem::path& git_dir);
// `<git dir>/vornelith-objects`: where the program's store-wide handles write objects (records of
// no session, merges), an object directory only the program writes, named in the alternates. The
// user's `git gc --prune=now` or `git prune` prunes the loose objects of the store's own
// directory that no ref names yet, and so would take one the program wrote there before its ref
// landed; git's gc never prunes an alternate. No sandbox is granted it.
std::filesystem::path program_objects_place(const std::filesystem::path& git_dir);

// `<git dir>/vornelith-files`: where the git directory's top-level files a sandboxed agent's git
// must read (kTopFiles) lie, each name at the top a relative link into it. git and libgit2 replace
// such a file through the link, beside its target, so a sandbox granted this directory keeps
// reading them while the user's git rewrites them, and is granted nothing else at the top (the
// checkout's index, logs and objects, the other sessions' entries).
std::filesystem::path top_files_place(const std::filesystem::path& git_dir);
inline constexpr std::array<std::string_view, 2> kTopFiles = {"config", "packed-refs"};
// Where one of kTopFiles lies: `packed-refs` in `<git dir>/vornelith-packed-refs`, a directory of
// its own that a sandbox's mount namespace binds whole (a file bound would stay the one the
// user's git renamed a new one over, and the refs it packed meanwhile would be gone for running
// agents), the rest in top_files_place.
std::filesystem::path top_file_place(const std::filesystem::path& git_dir, std::string_view name);

// `<git dir>/vornelith-info`: where the other files of the git directory a sandboxed agent's git
// reads lie (kInfoFiles), each at its own place a relative link into it, made before the file
// exists (git reads a link that leads nowhere as no file, and writes `shallow` through it under
// its lock beside the target): a sandbox granted this directory, or with the namespaces shown it
// whole, keeps reading them while the user's git or tools write them, and is granted nothing else
// of `info/` (its `refs` names every session's refs).
std::filesystem::path info_files_place(const std::filesystem::path& git_dir);
inline constexpr std::array<std::string_view, 4> kInfoFiles = {"shallow", "info/exclude", "info/attributes",
                                                               "info/grafts"};

// Without the namespaces, a sandboxed agent's GIT_COMMON_DIR is the common directory made for its
// git (landlock::agent_common_dir), which these name with its session's git entry; the git shim
// takes it away from a command working in any other repository.
inline constexpr std::string_view kAgentEntryVariable = "VORNELITH_GIT_ENTRY";
inline constexpr std::string_view kAgentCommonDirVariable = "VORNELITH_GIT_COMMON_DIR";
// The agent's own git directory (agent_entry_place) and its worktree, named GIT_DIR and
// GIT_WORK_TREE beside that GIT_COMMON_DIR and taken away with it in any other repository.
inline constexpr std::string_view kAgentGitDirVariable = "VORNELITH_GIT_DIR";
inline constexpr std::string_view kAgentWorkTreeVariable = "VORNELITH_GIT_WORK_TREE";
// Set in the user's shell terminal of a sandboxed session to its worktree entry: the git shim there
// keeps the user's git in that repository out of the repositories the agent nested in the worktree
// (git_shim/gitlink_marks.hpp).
inline constexpr std::string_view kMarkGitlinksVariable = "VORNELITH_GIT_MARK_GITLINKS";

// `<git dir>/vornelith-hooks`: the guard hook and its chain scripts for a store that is a checkout
// (a directory of the program's own, never the checkout's working tree or the user's hooks).
std::filesystem::path hooks_place(const std::filesystem::path& git_dir);

}  // namespace vornelith::store_refs
