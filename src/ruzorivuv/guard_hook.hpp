#pragma once
// The reference-transaction hook of a store's bare repository: it refuses every ref change that
// the git program makes there (and in the worktrees linked to it) unless the change comes
// through the git shim or the application's own git processes (VORNELITH_GIT_SHIM_INVOKED=1).
// In-process libgit2 ref writes run no hook and are never affected.

#include <filesystem>
#include <string_view>

namespace vornelith::ruzorivuv::guard_hook {

// The built-in script.
std::string_view reference_transaction_script();

// The hooks directory of the repository: its own (repository-local) core.hooksPath when set, else
// <repo>/hooks. A core.hooksPath from the user's global or system configuration is never used:
// writing the guard there would block ref updates in every repository of the user.
std::filesystem::path hooks_dir(const std::filesystem::path& repo);

// Writes the hook when it is missing or differs from the built-in script; true when written.
// Throws StoreError.
bool install_reference_transaction_hook(const std::filesystem::path& repo);

}  // namespace vornelith::ruzorivuv::guard_hook
