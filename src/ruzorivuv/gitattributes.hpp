#pragma once
// The attributes fence: a fixed block in `.gitattributes` that marks `.vorn/` as not diffable,
// vendored for language statistics and merged with the "ours" driver. Every complete old block
// is replaced by one fresh block at the end; composing twice changes nothing.

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornelith::ruzorivuv::gitattributes {

inline constexpr std::string_view kFence =
    "# === Vornelith: do not edit ===\n"
    ".vorn/* -diff\n"
    ".vorn/* linguist-vendored=true\n"
    ".vorn/* merge=ours\n"
    "# === end Vornelith ===\n";

std::string compose_with_fence(const std::optional<std::string_view>& existing);

// Puts the fence into the index entry ".gitattributes" (in memory only); true when changed.
// libgit2 failures throw Error.
bool enforce_fence_in_index(git_repository* repo, git_index* index);

// Rewrites <worktree>/.gitattributes when it lacks the fence; true when rewritten. The file is
// replaced through a temporary file and a rename, so a symbolic link planted there is replaced,
// never followed (and, as git does for in-tree attributes, never read through). Throws StoreError.
bool enforce_fence_in_worktree(const std::filesystem::path& worktree);

}  // namespace vornelith::ruzorivuv::gitattributes
