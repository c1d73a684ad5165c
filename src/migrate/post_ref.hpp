#pragma once
// What a legacy session still lacks once its refs are written: its work-in-progress checkpoints
// (as WIP refs, each with a WIP commit and a payload) and its live workspace. The driver runs the
// completion while the legacy row exists, before the row is split away.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "migrate/args.hpp"
#include "migrate/codex_history.hpp"
#include "migrate/hydration.hpp"
#include "ruzorivuv/session_meta.hpp"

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

// Each "wip"/"auto_update" checkpoint of the session, oldest first, rebuilt on its parent (the
// commit migrated from its parent checkpoint, else the session's current commit, else its
// `base_oid`) in a private scratch directory, committed with the trailers, given a payload and
// "refs/vornelith/wip/{sid}/{checkpoint short id}"; a checkpoint that changes nothing gets no
// commit and lends its parent to those built on it. The number of WIP refs written. Throws
// MigrateError (texts name the checkpoint); what was written before a failure stays.
uint64_t migrate_legacy_wip_refs(const db::Database& db, std::optional<HydrationContext>& hydration,
                                 const std::string& legacy_session_id, const std::string& short_sid,
                                 const std::filesystem::path& bare_repo, const ruzorivuv::SessionMeta& meta,
                                 const Args& args, const MigratedCliSession& cli_session);

// The WIP refs, then the live workspace replay (not run when the first fails).
PostRefMigrationResult complete_legacy_post_ref_migration(
    const db::Database& db, std::optional<HydrationContext>& hydration, const std::string& legacy_session_id,
    const std::string& short_sid, const std::filesystem::path& bare_repo, const std::filesystem::path& store_home,
    const std::filesystem::path& data_dir, const ruzorivuv::SessionMeta& meta, const Args& args,
    const MigratedCliSession& cli_session, const std::optional<std::string>& current_checkpoint_id);

}  // namespace vornelith::migrate
