#pragma once
// The conversion of a legacy session known only in the cloud: its node graph and each node's
// workspace delta are read from the backend (with the content key wrapped for this device), every
// node is rebuilt from its chain's base commit and committed on its parent's commit, each leaf
// gets a line ref and the session record the meta ref, last, so that a session without it is
// converted again by the next run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "migrate/args.hpp"
#include "migrate/checkpoint_rows.hpp"
#include "migrate/conversions.hpp"
#include "migrate/hydration.hpp"

namespace vornelith::migrate {

// Outcomes: "migrated", "skipped" (meta ref present), "deferred" (project not imported, bare
// repository missing, no key for this device, no nodes), "failed" (unusable clone URL, no forge
// credential for --push, a base commit not in the bare repository) and "not-implemented" (dry
// run). Everything else throws, the texts naming the step and the node. `hydration` is the run's
// cloud context, created here on first need and kept; `home` is the store home.
SessionOutcome migrate_mirror_only_session(const db::Database& db, const std::filesystem::path& home,
                                           std::optional<HydrationContext>& hydration,
                                           const MirrorOnlySession& session, const Args& args,
                                           const std::string& operator_name);

// The short id of a cloud session id: the first 8 bytes of its SHA-256, big-endian, in Crockford
// base32 (13 characters), whatever the id looks like.
std::string mirror_only_short_sid(std::string_view convex_session_id);

// "{title}\n\n[{description}\n\n]Vornelith-Migrated-From-Node: {id}\nVornelith-Kind: {kind}\n",
// the title "node {id}" when the row has none (an empty one stays empty).
std::string migrated_node_message(const CheckpointRow& row);

}  // namespace vornelith::migrate
