#pragma once
// The database side of a migration: the version-2 tables and the undo log, the split of one legacy
// session into version-2 rows (its legacy rows snapshotted into `migration_undo` and deleted, all
// in one transaction) and the restore of those rows from the snapshots.
//
// Databases of different ages carry different subsets of the legacy columns: a column the table
// lacks is snapshotted as null and is left out of the restore, so a split and its undo work on
// every one of them.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"

namespace vornelith::migrate {

struct SplitCounts {
  uint64_t checkpoints = 0;
  uint64_t shadow_ops = 0;
  uint64_t base_merge_logs = 0;
  uint64_t guest_agents = 0;
  bool operator==(const SplitCounts&) const = default;
};

struct RestoreCounts {
  uint64_t sessions = 0;
  uint64_t checkpoints = 0;
  uint64_t shadow_ops = 0;
  uint64_t base_merge_logs = 0;
  uint64_t guest_agents = 0;
  bool operator==(const RestoreCounts&) const = default;
};

// The snapshot members of each legacy table, in snapshot order ("terminal_scrollback_hex" stands
// for the scrollback bytes).
const std::vector<std::string>& legacy_sessions_snapshot_columns();
const std::vector<std::string>& legacy_checkpoint_columns();
const std::vector<std::string>& legacy_shadow_op_columns();
const std::vector<std::string>& legacy_base_merge_log_columns();
const std::vector<std::string>& legacy_guest_agent_columns();

// Creates sessions_v2, session_transactional_state_v2, migration_undo and their indexes when
// missing.
void ensure_migration_sql_schema(const db::Database& db);

void insert_undo_entry(db::Connection& c, const std::string& short_sid, const std::string& source_table,
                       const std::string& row_data, const std::string& migrated_at);

// Moves the legacy session into the version-2 tables under `short_sid`. A session split before
// only gets the non-blank overrides applied (counts 0).
SplitCounts split_legacy_session_into_v2(const db::Database& db, const std::string& legacy_session_id,
                                         const std::string& short_sid,
                                         const std::optional<std::string>& cli_session_id,
                                         const std::optional<std::string>& current_checkpoint_id,
                                         const std::optional<std::string>& last_published_checkpoint_id);

// Brings the session's legacy rows back from its snapshots and removes its version-2 row and
// undo entries, in one transaction; foreign keys are checked at the commit, so the order of the
// rows within a snapshot does not matter. Unknown source tables are warned about on `warnings`.
RestoreCounts restore_legacy_session_from_undo_log(const db::Database& db, const std::string& short_sid,
                                                   std::ostream& warnings);

uint64_t count_json_array(std::string_view text);
std::optional<std::vector<uint8_t>> hex_string_to_bytes(std::string_view text);

}  // namespace vornelith::migrate
