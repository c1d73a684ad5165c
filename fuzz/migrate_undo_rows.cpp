// The readers of the undo log's snapshots: the input is split at the first NUL into the sessions
// entry and a checkpoints entry, both restored into a real database. Any text restores or fails
// with an error, and a failed restore leaves every table as it was.

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "migrate/legacy_sql.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;

namespace {

const db::Database& database() {
  static const db::Database db = [] {
    auto dir = std::filesystem::temp_directory_path() / ("fuzz_undo_rows_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto d = db::Database::open(dir / "vornelith.db");
    d.migrate();
    d.execute("INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
              "VALUES ('ac1', 'a', 'claude-code', '/bin/true', 't', 't')");
    d.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p0', 'p', '/p', 't', 't')");
    d.execute("INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) "
              "VALUES ('env1', 'p0', 'e', 'e1', 't', 't')");
    return d;
  }();
  return db;
}

int64_t rows(const db::Database& db, const char* table) {
  return db.query_value<int64_t>(std::string("SELECT COUNT(*) FROM ") + table).value_or(-1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto nul = input.find('\0');
  const std::string sessions = input.substr(0, nul);
  const std::string checkpoints = nul == std::string::npos ? "[]" : input.substr(nul + 1);
  const auto& db = database();
  db.execute("DELETE FROM session_checkpoints");
  db.execute("DELETE FROM sessions");
  db.execute("DELETE FROM migration_undo");
  db.execute("INSERT INTO migration_undo (short_sid, source_table, row_data, migrated_at) VALUES ('s', 'sessions', ?1, 't')", sessions);
  db.execute("INSERT INTO migration_undo (short_sid, source_table, row_data, migrated_at) VALUES ('s', 'session_checkpoints', ?1, 't')",
             checkpoints);
  std::ostringstream warnings;
  try {
    auto counts = migrate::restore_legacy_session_from_undo_log(db, "s", warnings);
    FUZZ_CHECK(counts.sessions == 1, input);
    FUZZ_CHECK(rows(db, "migration_undo") == 0, input);
    FUZZ_CHECK(rows(db, "session_checkpoints") <= static_cast<int64_t>(counts.checkpoints), input);
  } catch (const std::exception&) {
    FUZZ_CHECK(rows(db, "migration_undo") == 2, input);
    FUZZ_CHECK(rows(db, "sessions") == 0, input);
    FUZZ_CHECK(rows(db, "session_checkpoints") == 0, input);
  }
  return 0;
}
