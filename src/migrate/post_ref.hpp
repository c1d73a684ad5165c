#pragma once
// What a legacy session still lacks once its refs are written: its work-in-progress checkpoints
// (as WIP refs, each with a WIP commit and a payload) and its live workspace. The driver runs the
// completion while the legacy row exists, before the row is split away.

#include <cstdint>
#include <string>

#include "db/database.hpp"

namespace vornelith::migrate {

struct PostRefMigrationResult {
  uint64_t wip_refs = 0;
  uint64_t unsaved_workspace_paths = 0;

  // "" when both are 0, else " | finalized " and the non-zero items joined by ", ", WIP first.
  std::string note_suffix() const;
  bool operator==(const PostRefMigrationResult&) const = default;
};

// Whether the legacy `sessions` row is still there (the split deletes it).
bool legacy_session_row_exists(const db::Database& db, const std::string& legacy_session_id);

}  // namespace vornelith::migrate
