#pragma once
// Lays a legacy live workspace over a materialised session worktree, so that the worktree ends up
// with exactly the legacy files, directories and symbolic links (deletions included) while its own
// ".git" link and the per-repository ".vorn" directory stay untouched. The legacy side is only read.

#include <cstdint>
#include <filesystem>
#include <set>

namespace vornelith::migrate {

// Paths relative to a root, ordered component by component (each by its bytes), so that a
// directory sorts directly before everything inside it.
using OverlayPathSet = std::set<std::filesystem::path>;

// Entries named ".git" or ".vorn" are neither collected nor entered, at any depth.
inline bool is_overlay_skipped_name(const std::filesystem::path& name) {
  return name == ".git" || name == ".vorn";
}

// Makes the target mirror the source; the number of paths created, replaced or removed. The
// first failing file-system step is thrown (std::filesystem::filesystem_error); nothing is undone.
uint64_t overlay_legacy_workspace_state(const std::filesystem::path& source_root,
                                        const std::filesystem::path& target_root);

// Adds the path relative to `root` of every entry under `dir`, recursively (links are not
// entered); the root itself is never added.
void collect_overlay_paths(const std::filesystem::path& root, const std::filesystem::path& dir,
                           OverlayPathSet& paths);

// Removes whatever is at the path (a directory with its contents, a link itself); nothing there
// is success.
void remove_overlay_path(const std::filesystem::path& path);

}  // namespace vornelith::migrate
