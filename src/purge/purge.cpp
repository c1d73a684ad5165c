#include "purge/purge.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <system_error>

#include "common/error.hpp"
#include "common/paths.hpp"
#include "common/running_app.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "purge/checkpoint_dirs.hpp"
#include "purge/report_format.hpp"


namespace vornelith::purge {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Directories removed (or, in a dry run, that would be) between two progress lines.
constexpr uint64_t kProgressEvery = 1000;

std::string show(const stdfs::path& p) { return utf8::to_valid(p.native()); }

// Every line goes out at once: the report is read while a long pass runs.
void line(std::ostream& os, const std::string& text) { os << text << '\n' << std::flush; }

std::string elapsed_since(Clock::time_point start) { return format_duration(Clock::now() - start); }

db::Database open_existing(const stdfs::path& file) {
  db::Database::Options options;
  options.connection.create = false;
  options.connection.wal = true;
  options.connection.busy_timeout_ms = 30000;
  options.pool.max_connections = 2;
  options.pool.min_connections = 1;
  return db::Database::open(file, options);
}

struct DiskPass {
  uint64_t removed = 0;
  uint64_t missing = 0;
  uint64_t bytes = 0;
};

int purge(const stdfs::path& data_dir, bool dry_run, const stdfs::path& proc_root, std::ostream& out,
          std::ostream& err) {
  const stdfs::path db_path = data_dir / db::kDatabaseFileName;
  const stdfs::path checkpoints_dir = data_dir / kCheckpointsDirName;

  std::error_code ec;
  (void)stdfs::status(db_path, ec);
  if (ec) {
    line(err, "error: no DB at " + show(db_path));
    return kExitFailed;
  }

  line(out, "data dir: " + show(data_dir));
  line(out, "database: " + show(db_path));
  line(out, std::string("mode:     ") + (dry_run ? "DRY RUN" : "DELETE"));
  line(out, "");

  if (auto pid = find_running_app(proc_root, static_cast<uint32_t>(::getpid()))) {
    line(err, "error: the desktop app appears to be running (pid " + std::to_string(*pid) + ").");
    line(err, "       quit it first, then re-run this command.");
    return kExitAppRunning;
  }

  db::Database db = open_existing(db_path);

  auto count = db.query_value<int64_t>("SELECT COUNT(*) FROM session_checkpoints WHERE kind = ?1", kAutoUpdateKind)
                   .value_or(0);
  line(out, "legacy auto_update rows: " + std::to_string(count));
  if (count == 0) {
    line(out, "nothing to purge.");
    return kExitOk;
  }

  auto started = Clock::now();
  auto rows = db.query("SELECT id, session_id, manifest_path FROM session_checkpoints WHERE kind = ?1",
                       kAutoUpdateKind);
  line(out, "loaded " + std::to_string(rows.size()) + " row metadata in " + elapsed_since(started));

  // Only what lies inside the checkpoints directory is removed, whatever a row names.
  const stdfs::path root = stdfs::canonical(checkpoints_dir, ec);
  if (ec) ec.clear();

  started = Clock::now();
  DiskPass pass;
  for (const db::Row& row : rows) {
    auto id = row.get<std::string>("id");
    auto session_id = row.get<std::string>("session_id");
    auto manifest_path = row.get<std::string>("manifest_path");
    stdfs::path dir = checkpoint_dir_for(manifest_path, session_id, id, checkpoints_dir);

    (void)stdfs::status(dir, ec);
    if (ec) {
      ++pass.missing;
      continue;
    }
    if (!lies_inside(dir, root)) {
      line(err, "warn: not removing " + show(dir) + ": it lies outside " + show(checkpoints_dir) + " (continuing)");
      continue;
    }
    pass.bytes += dir_size(dir);
    if (!dry_run) {
      remove_tree(dir, ec);
      if (ec) {
        line(err, "warn: failed to remove " + show(dir) + ": " + ec.message() + " (continuing)");
        continue;
      }
    }
    ++pass.removed;
    if (pass.removed % kProgressEvery == 0)
      line(out, "  ..." + std::to_string(pass.removed) + " dirs processed, " + format_size(pass.bytes) +
                    " freed so far");
  }
  line(out, "disk pass: " + std::to_string(pass.removed) + " dirs removed, " + std::to_string(pass.missing) +
                " dirs missing, " + format_size(pass.bytes) + " freed in " + elapsed_since(started));

  if (dry_run) {
    line(out, "");
    line(out, "dry run only. re-run without --dry-run to commit.");
    return kExitOk;
  }

  // One statement: every row goes or none does. Foreign-key enforcement is on, so the schema's
  // ON DELETE SET NULL clears the references to them.
  started = Clock::now();
  int64_t deleted = db.execute("DELETE FROM session_checkpoints WHERE kind = ?1", kAutoUpdateKind);
  line(out, "DB pass: " + std::to_string(deleted) + " rows deleted in " + elapsed_since(started));

  started = Clock::now();
  db.execute("VACUUM");
  line(out, "VACUUM: completed in " + elapsed_since(started));

  line(out, "");
  line(out, "done.");
  return kExitOk;
}

}  // namespace

bool dry_run_requested(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kDryRunFlag) != args.end();
}

int run(const RunOptions& options, std::ostream& out, std::ostream& err) {
  try {
    bool dry_run = dry_run_requested(options.args);
    stdfs::path data_dir;
    try {
      data_dir = paths::resolve_data_dir();
    } catch (const paths::DataDirError& e) {
      line(err, std::string("Error: \"") + e.what() + "\"");
      return kExitFailed;
    }
    return purge(data_dir, dry_run, options.proc_root, out, err);
  } catch (const std::exception& e) {
    line(err, "Error: " + error_chain(e));
    return kExitFailed;
  }
}

int run_command_line(int argc, char** argv) {
  RunOptions options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  return run(options, std::cout, std::cerr);
}

}  // namespace vornelith::purge
