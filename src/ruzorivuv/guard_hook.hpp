#pragma once
// The reference-transaction hook of a store's bare repository: it refuses every ref change that
// the git program makes there (and in the worktrees linked to it) unless the change comes
// through the git shim or the application's own git processes (VORNELITH_GIT_SHIM_INVOKED=1).
// In-process libgit2 ref writes run no hook and are never affected. The repository's own
// core.hooksPath names the hooks directory, so a user's global core.hooksPath cannot switch the
// guard off; every hook there then runs the user's hook of the same name from that global path.

#include <filesystem>
#include <string_view>

namespace vornelith::ruzorivuv::guard_hook {

// The built-in script: the guard, then the user's own reference-transaction hook.
std::string_view reference_transaction_script();
// The script written under every other hook name: it runs the user's hook of that name.
std::string_view chain_script();

// The hooks directory of the repository: its own (repository-local) core.hooksPath when set, else
// <repo>/hooks. A core.hooksPath from the user's global or system configuration is never used:
// writing the guard there would block ref updates in every repository of the user.
std::filesystem::path hooks_dir(const std::filesystem::path& repo);

// Writes the hook (and the scripts that chain to the user's hooks) when missing or different from
// the built-in ones, and points the repository's own core.hooksPath at the hooks directory, so a
// global core.hooksPath of the user cannot keep git from running the guard; sets the repository's
// own diff.ignoreSubmodules to "dirty", so the user's git status and diff in a session's worktree
// never enter a repository the agent nested there, and sets the maintenance rules below. True when
// a script was written. Throws StoreError.
bool install_reference_transaction_hook(const std::filesystem::path& repo);

// The store's own configuration for the user's git there (a checkout that is the store): `git gc`
// packs no refs (gc.packRefs=false) and writes no commit-graph of every reachable commit
// (gc.writeCommitGraph=false, fetch.writeCommitGraph=false). Each value written only when the
// repository holds another. Throws StoreError.
void set_maintenance_rules(const std::filesystem::path& repo);

}  // namespace vornelith::ruzorivuv::guard_hook
