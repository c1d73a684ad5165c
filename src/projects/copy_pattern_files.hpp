#pragma once
// The stored copy-pattern files of a project as the interface handles them: list, import from a
// file on disk, export to one, delete (with the active worktrees' copies), and the scan for files
// that carry a pattern's name deeper in the worktrees.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "state/app_state.hpp"

namespace vornelith::projects {

// The largest file an import stores (50 MiB).
inline constexpr uint64_t kMaxCopyPatternFileBytes = 52'428'800;

std::vector<db::CopyPatternFileMeta> list_copy_pattern_file_meta(state::AppState& app, std::string_view project_id);

// Stores the regular file at `file_path` (links followed) under the pattern, copies it into the
// active worktrees; the caller announces the change
// (agent_setup::emit_copy_pattern_file_changed_events). A FIFO, device or directory is refused without
// waiting on it, and no more than the limit plus one byte is ever read.
void import_copy_pattern_file(state::AppState& app, std::string_view project_id, std::string_view pattern,
                              std::string_view file_path);

// Writes the stored file to `save_path` (created or replaced). Not found: "No content for pattern: <p>".
void export_copy_pattern_file(state::AppState& app, std::string_view project_id, std::string_view pattern,
                              std::string_view save_path);

// Forgets the stored file and removes its copies from the active worktrees (never through a linked
// directory); a pattern never stored is no failure. The caller announces the change.
void delete_copy_pattern_file(state::AppState& app, std::string_view project_id, std::string_view pattern);

// Removes <worktree>/<pattern> from every active session worktree of the project, never through a
// link on the way (a link as the last component is removed itself). The pattern must have passed
// check_copy_pattern. Failures change nothing and are not reported.
void remove_copy_pattern_file_from_worktrees(const state::AppState& app, const db::Database& database,
                                             std::string_view project_id, std::string_view pattern);

// Paths (relative, "/"-separated, sorted, each once) of regular files in the active worktrees that
// carry the name of a pattern without "/" but lie in a subdirectory no pattern names yet. Reads at
// most eleven levels, never .git, .vorn, a link, or a directory named by a plain line of the root
// .gitignore. Changes nothing.
std::vector<std::string> scan_copy_pattern_files(state::AppState& app, std::string_view project_id);

}  // namespace vornelith::projects
