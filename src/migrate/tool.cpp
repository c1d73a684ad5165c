#include "migrate/tool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "common/paths.hpp"
#include "common/running_app.hpp"
#include "common/secrets.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "environment/git_cli.hpp"
#include "migrate/app_json.hpp"
#include "migrate/local_session.hpp"
#include "migrate/hydration.hpp"
#include "migrate/migrate_runner.hpp"
#include "migrate/probe_keys.hpp"
#include "migrate/scan.hpp"
#include "migrate/state.hpp"
#include "migrate/undo.hpp"
#include "ruzorivuv/repo_path.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;
using codec::Json;

namespace {

std::string show(const stdfs::path& p) { return utf8::to_valid(p.native()); }

db::Database open_existing(const stdfs::path& file) {
  db::Database::Options options;
  options.connection.create = false;
  options.connection.wal = true;
  options.connection.busy_timeout_ms = 30000;
  options.pool.max_connections = 2;
  options.pool.min_connections = 0;
  options.pool.acquire_timeout = std::chrono::seconds(30);
  options.pool.idle_timeout = std::chrono::minutes(10);
  options.pool.max_lifetime = std::chrono::minutes(30);
  options.pool.test_before_acquire = true;
  return db::Database::open(file, options);
}

std::string error_text(const std::exception& e) { return environment::redact_urls_in_text(e.what()); }

int startup_flow(const stdfs::path& home, const db::Database& db, MigrationState& state, const Args& args,
                 const stdfs::path& state_path, Conversions& conversions, std::ostream& out, std::ostream& err) {
  Json started = Json::object();
  started["dryRun"] = args.dry_run;
  started["push"] = args.push;
  started["includeDeleted"] = args.include_deleted;
  emit_app_json(out, "started", started);
  try {
    emit_app_json(out, "scan_started", Json::object());
    ScanSummary scan = run_scan(home, db, state, args, out);
    emit_app_json(out, "scan_finished", Json{{"summary", scan_summary_json(scan)}});
    emit_app_json(out, "migrate_started", Json::object());
    MigrateSummary migrate = run_migrate(home, db, state, args, conversions, out);
    emit_app_json(out, "migrate_finished", Json{{"summary", migrate_summary_json(migrate)}});
  } catch (const std::exception& e) {
    const std::string message = error_text(e);
    if (!args.dry_run) {
      try {
        save_state(state, state_path);
      } catch (const std::exception& save) {
        emit_app_json(out, "error",
                      Json{{"message", "migration failed and progress state could not be saved: " + error_text(save)}});
      }
    }
    emit_app_json(out, "error", Json{{"message", message}});
    err << "Error: " << debug_quoted(message) << "\n";
    return kExitFailed;
  }
  emit_app_json(out, "finished", Json::object());
  if (!args.dry_run) save_state(state, state_path);
  return kExitOk;
}

int body(const ToolOptions& options, std::ostream& out, std::ostream& err) {
  std::optional<std::string> env_url;
  if (const char* v = std::getenv("VORNELITH_CONVEX_URL"); v && utf8::is_valid(v)) env_url = v;
  auto parsed = parse_args(options.args, env_url);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    out << exit->out;
    err << exit->err;
    return exit->status;
  }
  const Args& args = std::get<Args>(parsed);

  const stdfs::path data_dir = paths::resolve_data_dir();
  const stdfs::path db_path = data_dir / db::kDatabaseFileName;
  std::error_code ec;
  (void)stdfs::status(db_path, ec);
  if (ec || !stdfs::exists(db_path, ec)) {
    err << "error: no DB at " << show(db_path) << "\n";
    return kExitFailed;
  }
  const stdfs::path home = ruzorivuv::repo_path::vornelith_home();
  const stdfs::path state_path = args.state ? stdfs::path(*args.state) : home / kStateFileName;

  if (!args.app_startup_json) {
    out << "data dir:    " << show(data_dir) << "\n";
    out << "database:    " << show(db_path) << "\n";
    out << "home:        " << show(home) << "\n";
    out << "state file:  " << show(state_path) << "\n";
    out << "subcommand:  " << args.subcommand << "\n";
    out << "mode:        " << (args.dry_run ? "DRY RUN" : "LIVE") << "\n";
    if (args.project) out << "project:     " << *args.project << "\n";
    if (args.session) out << "session:     " << *args.session << "\n";
    out << "\n" << std::flush;
  }
  if (!args.allow_running_app && !args.app_startup_json) {
    if (auto pid = find_running_app(options.proc_root, static_cast<uint32_t>(::getpid()))) {
      err << "error: the desktop app appears to be running (pid " << *pid << ").\n"
          << "       quit it first, then re-run this command.\n"
          << "       (or pass --allow-running-app if you're operating against a snapshot DB)\n";
      return kExitAppRunning;
    }
  }

  db::Database db = open_existing(db_path);
  // Stored credentials are read through the data directory's vault; plain values still read.
  secrets::set_default_vault(std::make_shared<secrets::Vault>(data_dir / secrets::kKeyFileName));

  MigrationState state;
  if (args.app_startup_json) state = load_or_default(state_path, true, false);
  else if (args.subcommand == "probe-keys") state = fresh_state();
  else state = load_or_default(state_path, args.resume, args.restart);

  std::unique_ptr<Conversions> conversions =
      options.conversions ? options.conversions() : std::make_unique<LegacyConversions>();
  if (args.app_startup_json) return startup_flow(home, db, state, args, state_path, *conversions, out, err);

  if (args.subcommand == "scan") {
    run_scan(home, db, state, args, out);
  } else if (args.subcommand == "migrate") {
    try {
      run_migrate(home, db, state, args, *conversions, out);
    } catch (const NoSessionsClassified& e) {
      err << "error: " << e.what() << "\n";
      return kExitNoSessions;
    }
  } else if (args.subcommand == "undo") {
    run_undo(db, args, state, home, out, err);
  } else if (args.subcommand == "probe-keys") {
    // A diagnostic: the state file is neither read nor written.
    run_probe_keys(db, args, out);
    return kExitOk;
  } else {
    err << "error: unknown subcommand: " << args.subcommand << "\n"
        << "       valid: scan | migrate | undo\n";
    return kExitFailed;
  }
  if (!args.dry_run) save_state(state, state_path);
  return kExitOk;
}

}  // namespace

std::string debug_quoted(std::string_view message) {
  std::string out = "\"";
  for (char c : message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

int run_tool(const ToolOptions& options, std::ostream& out, std::ostream& err) {
  try {
    return body(options, out, err);
  } catch (const NoWrappedKey&) {
    out << std::flush;
    err << "Error: " << NoWrappedKey::kDebugText << "\n";
    return kExitFailed;
  } catch (const std::exception& e) {
    out << std::flush;
    err << "Error: " << debug_quoted(error_text(e)) << "\n";
    return kExitFailed;
  }
}

int run_command_line(int argc, char** argv) {
  ToolOptions options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  options.conversions = [] { return std::make_unique<LegacyConversions>(); };
  return run_tool(options, std::cout, std::cerr);
}

}  // namespace vornelith::migrate
