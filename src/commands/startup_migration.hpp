#pragma once
// The start-up migration: the commands that tell the interface whether sessions of the older
// storage model are left to import, run the migration tool `vornelith-migrate` once at a time
// behind the start-up gate (forwarding its status lines as "startup-migration:event"), and keep
// the program's side of the tool's state file `.migration-state.json` in the session-store home.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "db/database.hpp"
#include "ruzorivuv/migration_state.hpp"

namespace vornelith::commands::startup_migration {

// "1" here records a completed start-up migration; any other value or none means not done.
inline constexpr std::string_view kDoneSetting = "git_ruzorivuv_startup_migration_v1_done";
inline constexpr std::string_view kEventName = "startup-migration:event";
// The flag this program adds to a failure the user accepted.
inline constexpr std::string_view kSkipAcceptedFlag = "startup-skip-accepted";

// The state file's record and its layout live with the store (the migration tool writes it too).
using ruzorivuv::migration_state::SessionState;
using ruzorivuv::migration_state::StateFile;
using ruzorivuv::migration_state::serialise_state;

struct Failure {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> branch_name;
  std::optional<std::string> project_id;
  std::string shape;
  std::string status;
  std::optional<std::string> error;
  std::vector<std::string> flags;
  bool mirror_only = false;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &Failure::session_id), field("title", &Failure::title),
                           field("branchName", &Failure::branch_name), field("projectId", &Failure::project_id),
                           field("shape", &Failure::shape), field("status", &Failure::status),
                           field("error", &Failure::error), field("flags", &Failure::flags),
                           field("mirrorOnly", &Failure::mirror_only));
  }
};

// The tally of sessions a run could not import, by final status.
struct RunReport {
  std::map<std::string, uint64_t> status_counts;
  // Counts a "session_finished" event whose status is "failed" or "not-implemented", or
  // "deferred" for a session that is not mirror-only.
  void observe(const Json& event);
};

struct StartupMigrationResult {
  std::string status = "complete";
  uint64_t legacy_session_count = 0;
  bool pushed_refs = false;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("status", &StartupMigrationResult::status),
                           field("legacy_session_count", &StartupMigrationResult::legacy_session_count),
                           field("pushed_refs", &StartupMigrationResult::pushed_refs));
  }
};

struct StartupMigrationPreflight {
  std::string status;  // "complete" or "needs_auth"
  uint64_t legacy_session_count = 0;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("status", &StartupMigrationPreflight::status),
                           field("legacy_session_count", &StartupMigrationPreflight::legacy_session_count));
  }
};

// `.migration-state.json` in the session-store home.
std::filesystem::path state_file_path();

// The state file operations; every failure is an internal Error with the texts the interface shows.
std::optional<StateFile> read_state();
// The file's text read as the program reads it: a repeated key inside a record fails, a repeated
// session id keeps its last entry.
StateFile parse_state(const std::string& text);
void save_state(const StateFile& state);
std::optional<std::vector<Failure>> read_failures();
uint64_t mark_failures_skipped();
uint64_t count_skipped_sessions();
uint64_t reset_skipped_sessions();
bool is_unresolved_state_entry(const SessionState& entry);

// The sessions still to import: the unresolved entries of the state file, or, when it is absent or
// lists none, the legacy count of the database.
uint64_t unresolved_target_count(const db::Database& db);
// Whether the done setting holds exactly "1".
bool startup_migration_done(const db::Database& db);

// The tool: `VORNELITH_MIGRATE_BIN` when it names a regular file, else beside the executable.
std::optional<std::filesystem::path> resolve_migrator_binary();

StartupMigrationPreflight preflight_startup_migration(state::AppState& app);
StartupMigrationResult run_startup_migration(state::AppState& app);

void register_startup_migration_commands(CommandTable& table);

}  // namespace vornelith::commands::startup_migration
