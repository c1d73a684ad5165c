#pragma once
// The reference-transaction hook of a store's repository: it refuses every ref change that the
// git program makes there (and in the worktrees linked to it) unless the change comes through the
// git shim or the application's own git processes (VORNELITH_GIT_SHIM_INVOKED=1). In-process
// libgit2 ref writes run no hook and are never affected. The repository's own core.hooksPath
// names the hooks directory, so a user's global core.hooksPath cannot switch the guard off; every
// hook there then runs the repository's own hook of the same name: the core.hooksPath it had
// before (remembered), else git's global or system one, else its hooks directory. It runs it only
// where git runs it in the work tree of the git directory it was given (a linked worktree entry's
// as its `gitdir` names it, a checkout's root, a bare repository's git directory), never in a
// sandboxed session's worktree.

#include <filesystem>
#include <string_view>
#include <vector>

namespace vornelith::ruzorivuv::guard_hook {

// The built-in script: the guard, then the repository's own reference-transaction hook.
std::string_view reference_transaction_script();
// The script written under every other hook name: it runs the repository's hook of that name
// where the guard's script would.
std::string_view chain_script();
// The scripts earlier versions wrote (the guard, the chain script): a file holding one of these
// bytes, or the current scripts', is the program's.
std::vector<std::string_view> earlier_scripts();

// The hooks directory of the store. A checkout: `vornelith-hooks` in its common git directory
// (store_refs::hooks_place), never its working tree nor a directory the user's core.hooksPath
// names. A bare repository: its own (repository-local) core.hooksPath when set (a relative one
// below the repository), else <repo>/hooks. A path that is no repository: <repo>/hooks. A
// core.hooksPath from the user's global or system configuration is never used: writing the guard
// there would block ref updates in every repository of the user.
std::filesystem::path hooks_dir(const std::filesystem::path& repo);

// Writes the hook (and the scripts that chain to the repository's own hooks) when missing or
// different from the built-in ones, and points the repository's own core.hooksPath at the hooks
// directory, so a global core.hooksPath of the user cannot keep git from running the guard. In a
// checkout, a core.hooksPath of the user's is remembered first (vornelith.userHooksPath, made
// absolute against the checkout); one an earlier version pointed at its scripts in the working
// tree or in the user's hooks has them taken out (a file still holding the program's bytes is
// given back from the index when tracked, else removed; each step logged). Sets the repository's
// own diff.ignoreSubmodules to "dirty", so the user's git status and diff in a session's worktree
// never enter a repository the agent nested there, and sets the maintenance rules below. True when
// a script was written. Throws StoreError.
bool install_reference_transaction_hook(const std::filesystem::path& repo);

// Where the chain scripts find the sandboxed sessions' worktrees of the store `repo`: beside its
// hooks directory (`vornelith-sandboxed` in its common git directory; in the hooks directory
// itself where that lies elsewhere), a directory no sandbox is granted. One file per worktree
// entry, named by the entry, holding the work tree's path.
std::filesystem::path sandboxed_records_dir(const std::filesystem::path& repo);
// Records the store's worktree entry `entry` (a session's short id), whose work tree is
// `work_tree`, as a sandboxed session's: git run in that worktree, by its entry or by its
// directory, runs none of the repository's hooks (the guard still checks), whoever runs it. Written
// only when it holds another path. Kept when the session goes (a session restored from the store
// holds what its agent wrote). Throws StoreError.
void mark_sandboxed_worktree(const std::filesystem::path& repo, std::string_view entry,
                             const std::filesystem::path& work_tree);

// The store's own configuration for the user's git there (a checkout that is the store): `git gc`
// packs no refs (gc.packRefs=false) and writes no commit-graph of every reachable commit
// (gc.writeCommitGraph=false, fetch.writeCommitGraph=false). Each value written only when the
// repository holds another. Throws StoreError.
void set_maintenance_rules(const std::filesystem::path& repo);

}  // namespace vornelith::ruzorivuv::guard_hook
