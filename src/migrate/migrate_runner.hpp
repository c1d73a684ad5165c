#pragma once
// The migrate runner: picks the local targets from the state and the cloud-only targets from the
// mirror table, converts them one after another, records every outcome in the state and reports
// it (status events at start-up, text lines on the command line). One session's failure never
// stops the run.

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "migrate/args.hpp"
#include "migrate/conversions.hpp"
#include "migrate/state.hpp"

namespace vornelith::migrate {

inline constexpr int kExitNoSessions = 4;

struct MigrateSummary {
  uint64_t local_targets = 0;
  uint64_t mirror_only_targets = 0;
  std::map<std::string, uint64_t> results;
};

codec::Json migrate_summary_json(const MigrateSummary& summary);

// Thrown on the command line when the state holds no classified session (exit status 4).
class NoSessionsClassified : public std::runtime_error {
 public:
  NoSessionsClassified() : std::runtime_error("state file has no sessions classified. Run `scan` first.") {}
};

// USER, else USERNAME, else "vornelith-migrate".
std::string operator_name();

std::vector<std::string> select_local_targets(const MigrationState& state, const Args& args);
std::vector<MirrorOnlySession> load_mirror_only_sessions(const db::Database& db, const Args& args);

// Records a cloud-only session's outcome under its cloud id ("deferred" is kept as "skipped").
void upsert_mirror_only_session_state(MigrationState& state, const MirrorOnlySession& session,
                                      const std::string& word, const std::optional<std::string>& note);

MigrateSummary run_migrate(const std::filesystem::path& home, const db::Database& db, MigrationState& state,
                           const Args& args, Conversions& conversions, std::ostream& out);

}  // namespace vornelith::migrate
