#pragma once
// The hidden diagnostic `probe-keys`: for up to 50 legacy sessions with a cloud session id, what
// the cloud holds of their wrapped keys (any at all, and which devices hold one for key epoch 0),
// one block per session on `out`. Reads the database and the cloud; writes nothing.

#include <ostream>

#include "db/database.hpp"
#include "migrate/args.hpp"

namespace vornelith::migrate {

inline constexpr int kProbeKeysLimit = 50;

// A context that cannot be built, or a failing query or column read, throws; a cloud call that
// fails or answers unexpectedly only changes its session's block.
void run_probe_keys(const db::Database& db, const Args& args, std::ostream& out);

}  // namespace vornelith::migrate
