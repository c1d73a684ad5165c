#pragma once
// The tool's side of the migration state file: the strict loader (the program's own reader is
// lenient), the fresh state, the atomic save, and which cloud-only sessions a run takes up.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "migrate/args.hpp"
#include "ruzorivuv/migration_state.hpp"

namespace vornelith::migrate {

using MigrationState = ruzorivuv::migration_state::StateFile;
using SessionState = ruzorivuv::migration_state::SessionState;
using ruzorivuv::migration_state::kStateFileName;

inline constexpr uint32_t kStateVersion = 1;

// Every failure of the tool that ends a body with a message.
class MigrateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Version 1, started now, never scanned, no sessions.
MigrationState fresh_state();

// The file's text: `version`, `started_at`, `sessions` required, `last_scan_at` may be missing;
// in each entry `shape`, `flags` and `status` required. A missing member fails "missing field
// `x`", a repeated one "duplicate field `x`"; unknown keys are ignored; nothing but white space
// may follow. Does not check the version.
MigrationState parse_migration_state(std::string_view text);

// A missing file gives a fresh state; an existing one is read only with `resume` (version 1 only),
// refused without either flag, and ignored with `restart` (the save at the end replaces it).
MigrationState load_or_default(const std::filesystem::path& path, bool resume, bool restart);

// Writes "<path minus extension>.json.tmp" and renames it over the path.
void save_state(const MigrationState& state, const std::filesystem::path& path);

// A cloud-only session is taken up unless its entry is "skipped" or "migrated" (then only when
// the run names one session).
bool should_include_mirror_only_session(const MigrationState& state, const Args& args, const std::string& key);

}  // namespace vornelith::migrate
