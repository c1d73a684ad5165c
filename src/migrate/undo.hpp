#pragma once
// Undo: deletes migrated sessions' refs from the store's bare repositories (with --push also on
// origin) and, for a session named with --session=, restores its legacy rows and resets its state
// entry to pending. Only the refs of sessions the tool migrated (their meta.json carries
// `migrated_at`) are deleted by a whole-store or whole-project undo: the program's own sessions and
// the users, deleted and reviews refs stay. No directory is removed.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "migrate/args.hpp"
#include "migrate/git_auth.hpp"
#include "migrate/state.hpp"

namespace vornelith::migrate {

inline constexpr const char* kSessionsRefPrefix = "refs/vornelith/sessions/";

struct UndoTarget {
  std::filesystem::path bare;
  // Set: only this session's refs ("refs/vornelith/sessions/<short>/"); its rows are restored.
  std::optional<std::string> session_id;
};

std::filesystem::path bare_path_for_project(const db::Database& db, const std::filesystem::path& home,
                                            const std::string& project_id);

std::vector<UndoTarget> collect_undo_targets(const db::Database& db, const Args& args, const MigrationState& state,
                                             const std::filesystem::path& home);

// The short session ids whose meta ref's meta.json records `migrated_at`.
std::vector<std::string> migrated_short_sids(git_repository* repo);

// One push deleting every given ref on origin; a refused ref fails the whole call.
void push_delete_refs(git_repository* repo, const std::vector<std::string>& refs, const ForgeAuth& auth);

void run_undo(const db::Database& db, const Args& args, MigrationState& state, const std::filesystem::path& home,
              std::ostream& out, std::ostream& err);

}  // namespace vornelith::migrate
