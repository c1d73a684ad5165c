#pragma once
// The conversion of a legacy session with real checkpoints: every checkpoint is rebuilt from its
// chain's base commit by replaying the workspace deltas and runtime artifacts of its chain, then
// committed on its parent's commit with its payload; the leaves get line refs, the last published
// checkpoint the published ref, and the meta ref (the completion mark) comes last.

#include <filesystem>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "migrate/codex_history.hpp"
#include "migrate/args.hpp"
#include "migrate/checkpoint_rows.hpp"
#include "migrate/conversions.hpp"
#include "migrate/git_auth.hpp"
#include "migrate/hydration.hpp"
#include "migrate/session_refs.hpp"

namespace vornelith::migrate {

// Outcomes: "migrated", "skipped" (already converted, or no base commit), "failed" (no real
// checkpoints, a base commit not in the repository), "deferred" (no session key on this device).
// Everything else throws, the texts naming the step and the checkpoint. Rebuilds happen in
// private scratch directories removed on every path; every ref is forced.
SessionOutcome migrate_chain_session(const std::optional<std::string>& current_checkpoint_id,
                                     const std::optional<std::string>& last_published_checkpoint_id,
                                     const std::string& legacy_session_id, const std::string& sid,
                                     const std::filesystem::path& bare_repo, const std::optional<ForgeAuth>& auth,
                                     const db::Database& db, std::optional<HydrationContext>& hydration,
                                     const SessionMeta& meta, const Args& args, const MigratedCliSession& cli);

// "{title}\n\n[{description}\n\n]Vornelith-Migrated-From-Checkpoint: {id}\nVornelith-Kind: {kind}\n";
// the title "checkpoint {id}" when the row has none (an empty one stays empty).
std::string migrated_checkpoint_message(const CheckpointRow& row);
// `created_at` read as RFC 3339, in whole seconds since the epoch; 0 when it does not read.
int64_t migrated_checkpoint_time(std::string_view created_at);
// A commit made from a legacy checkpoint or cloud node, on `parent_id`: author and committer the
// first usable of the row's display name, its user id and `fallback_name`, at the local address,
// dated by the row's `created_at` (+0000). Moves no ref; libgit2 failures throw.
git_oid write_migrated_row_commit(git_repository* repo, const CheckpointRow& row,
                                  const std::optional<std::string>& fallback_name, const std::string& message,
                                  const git_oid& tree_id, const git_oid& parent_id);

}  // namespace vornelith::migrate
