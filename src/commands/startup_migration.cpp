#include "commands/startup_migration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <thread>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "events/events.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "state/convex_slot.hpp"
#include "state/database_slot.hpp"

namespace vornelith::commands::startup_migration {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::startup_migration"); }

using ruzorivuv::migration_state::kStateFileName;
constexpr size_t kReadBuffer = 8 * 1024;

bool is_failure_status(std::string_view status) {
  return status == "failed" || status == "deferred" || status == "not-implemented";
}

bool is_accepted_skip(const SessionState& entry) {
  return entry.status == "skipped" && entry.flags.count(std::string(kSkipAcceptedFlag));
}

Error parse_error(const std::string& description) {
  return Error::internal("Failed to parse migration state: " + description);
}

std::string errno_text(int err) { return std::strerror(err); }

// Reads what the file descriptor delivers, one line at a time through an 8 KiB buffer, up to the
// end of the stream; each line without its line end. A line that is not valid UTF-8 is decoded
// lossily: stopping early would leave the tool writing into a closed pipe.
template <class OnLine>
void read_lines(int fd, OnLine on_line) {
  std::string pending;
  char buffer[kReadBuffer];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      on_line(utf8::to_valid(line));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line(utf8::to_valid(line));
  }
  ::close(fd);
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// One status line as {"event", "timestamp", "payload"}; none when it is not such an object.
std::optional<Json> parse_event(std::string_view line) {
  Json value;
  try {
    value = *codec::parse_json(line).root;
  } catch (const codec::DecodeError&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  auto event = value.find("event");
  auto timestamp = value.find("timestamp");
  auto payload = value.find("payload");
  if (event == value.end() || !event->is_string() || timestamp == value.end() || !timestamp->is_string() ||
      payload == value.end())
    return std::nullopt;
  Json out = Json::object();
  out["event"] = *event;
  out["timestamp"] = *timestamp;
  out["payload"] = *payload;
  return out;
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.exit_code >= 0) return "exit status: " + std::to_string(status.exit_code);
  return "signal: " + std::to_string(status.term_signal);
}

// The database slot's read lock with the open database, or "Database not initialized".
struct DatabaseRead {
  explicit DatabaseRead(state::AppState& app) : lock(app.database_slot->mutex) {
    if (!app.database_slot->database) throw Error::internal("Database not initialized");
    db = &*app.database_slot->database;
  }
  std::shared_lock<std::shared_mutex> lock;
  const db::Database* db = nullptr;
};

void record_done(const db::Database& db, bool done) {
  if (!done) db::set_setting(db, kDoneSetting, "1");
}

StartupMigrationResult run_inner(state::AppState& app) {
  uint64_t count = 0;
  stdfs::path data_dir;
  {
    DatabaseRead read(app);
    count = unresolved_target_count(*read.db);
    bool done = startup_migration_done(*read.db);
    if (count == 0) {
      record_done(*read.db, done);
      app.startup_gate->release();
      return {};
    }
    if (!app.data_dir) throw Error::internal("Data directory not initialized");
    data_dir = *app.data_dir;
  }
  auto tool = resolve_migrator_binary();
  if (!tool) throw Error::internal("Bundled migration utility was not found");

  std::string deployment_url;
  {
    std::shared_lock lock(app.convex->mutex);
    deployment_url = app.convex->deployment_url;
  }
  ProcessOptions options;
  // The tool reaches the same cloud backend as the program (the settings' address).
  options.argv = {tool->string(), "--app-startup-json", "--push", "--convex-url=" + deployment_url};
  options.env["VORNELITH_DATA_DIR"] = data_dir.string();
  std::optional<ManagedChild> child;
  try {
    child.emplace(options);
  } catch (const SpawnError& e) {
    throw Error::internal("Failed to start migration utility: " + errno_text(e.error_number));
  }
  int out_fd = child->release_stdout();
  int err_fd = child->release_stderr();
  if (out_fd < 0) {
    if (err_fd >= 0) ::close(err_fd);
    child->reap();
    throw Error::internal("Migration utility stdout was unavailable");
  }
  if (err_fd < 0) {
    ::close(out_fd);
    child->reap();
    throw Error::internal("Migration utility stderr was unavailable");
  }

  RunReport report;
  std::thread status_reader([&app, &report, out_fd] {
    read_lines(out_fd, [&](const std::string& raw) {
      std::string_view line = trim(raw);
      if (line.empty()) return;
      auto event = parse_event(line);
      if (!event) {
        logger()->debug("startup migration stdout: {}", line);
        return;
      }
      report.observe(*event);
      events::emit_event(*app.events, kEventName, *event);
    });
  });
  std::vector<std::string> error_lines;
  std::thread error_collector([&error_lines, err_fd] {
    read_lines(err_fd, [&](const std::string& line) {
      if (!trim(line).empty()) error_lines.push_back(line);
    });
  });
  std::optional<ExitStatus> status = child->reap();
  int wait_errno = errno;
  status_reader.join();
  error_collector.join();
  if (!status) throw Error::internal("Migration utility wait failed: " + errno_text(wait_errno));

  if (!status->success()) {
    std::string text;
    for (const auto& line : error_lines) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    if (!trim(text).empty()) throw Error::internal(text);
    throw Error::internal("Migration utility exited with status " + exit_status_text(*status));
  }
  if (!report.status_counts.empty()) {
    std::string list;
    for (const auto& [name, n] : report.status_counts) {
      if (!list.empty()) list += ", ";
      list += std::to_string(n) + " " + name;
    }
    throw Error::internal("Some sessions could not be imported: " + list);
  }
  DatabaseRead read(app);
  db::set_setting(*read.db, kDoneSetting, "1");
  app.startup_gate->release();
  return StartupMigrationResult{"complete", count, true};
}

// The state file's writers do not run while a run of the tool holds the gate: the tool rewrites
// the same file.
void refuse_while_running(state::AppState& app) {
  if (app.startup_gate->running()) throw Error::internal("Startup migration is running");
}

}  // namespace

void RunReport::observe(const Json& event) {
  if (event.value("event", Json()) != "session_finished") return;
  const Json& payload = event.at("payload");
  if (!payload.is_object()) return;
  auto mirror = payload.find("mirrorOnly");
  bool mirror_only = mirror != payload.end() && mirror->is_boolean() && mirror->get<bool>();
  auto status = payload.find("status");
  if (status == payload.end() || !status->is_string()) return;
  const std::string& text = status->get_ref<const std::string&>();
  if (text == "failed" || text == "not-implemented" || (text == "deferred" && !mirror_only)) ++status_counts[text];
}

StateFile parse_state(const std::string& text) {
  try {
    return ruzorivuv::migration_state::parse_state_text(text, ruzorivuv::migration_state::ReadRules::Lenient);
  } catch (const codec::DecodeError& e) {
    throw parse_error(e.what());
  }
}

stdfs::path state_file_path() { return ruzorivuv::repo_path::vornelith_home() / kStateFileName; }

std::optional<StateFile> read_state() {
  stdfs::path path = state_file_path();
  std::error_code ec;
  auto status = stdfs::status(path, ec);
  if (ec || !stdfs::exists(status)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::internal("Failed to read migration state: " + errno_text(errno));
  std::string text;
  char buffer[kReadBuffer];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw Error::internal("Failed to read migration state: " + errno_text(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!utf8::is_valid(text)) throw Error::internal("Failed to read migration state: stream did not contain valid UTF-8");
  return parse_state(text);
}

void save_state(const StateFile& state) {
  stdfs::path path = state_file_path();
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) throw Error::internal("Failed to create migration state directory: " + ec.message());
  std::string bytes = serialise_state(state);
  stdfs::path tmp = path;
  tmp.replace_extension("json.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush())
      throw Error::internal("Failed to write migration state: " + errno_text(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    throw Error::internal("Failed to replace migration state: " + errno_text(errno));
}

std::optional<std::vector<Failure>> read_failures() {
  auto state = read_state();
  if (!state) return std::nullopt;
  std::vector<Failure> out;
  for (const auto& [id, entry] : state->sessions) {
    if (!is_failure_status(entry.status)) continue;
    out.push_back(Failure{id, entry.title, entry.branch_name, entry.project_id, entry.shape, entry.status, entry.error,
                          std::vector<std::string>(entry.flags.begin(), entry.flags.end()),
                          entry.shape == "mirror-only"});
  }
  return out;
}

uint64_t mark_failures_skipped() {
  auto state = read_state();
  if (!state) return 0;
  uint64_t marked = 0;
  for (auto& [id, entry] : state->sessions) {
    if (!is_failure_status(entry.status)) continue;
    entry.status = "skipped";
    entry.flags.insert(std::string(kSkipAcceptedFlag));
    ++marked;
  }
  // Rewritten also when nothing changed, so that a present file is always in the normalised form.
  save_state(*state);
  return marked;
}

uint64_t count_skipped_sessions() {
  auto state = read_state();
  if (!state) return 0;
  uint64_t n = 0;
  for (const auto& [id, entry] : state->sessions) n += is_accepted_skip(entry) ? 1 : 0;
  return n;
}

uint64_t reset_skipped_sessions() {
  auto state = read_state();
  if (!state) return 0;
  uint64_t reset = 0;
  for (auto& [id, entry] : state->sessions) {
    if (!is_accepted_skip(entry)) continue;
    entry.status = "pending";
    entry.error.reset();
    entry.flags.erase(std::string(kSkipAcceptedFlag));
    ++reset;
  }
  if (reset > 0) save_state(*state);
  return reset;
}

bool is_unresolved_state_entry(const SessionState& entry) {
  static const std::set<std::string, std::less<>> kCounted = {"pure", "mixed", "pr-only", "branch-only",
                                                              "mirror-only"};
  return kCounted.count(entry.shape) && entry.status != "skipped" && entry.status != "migrated" &&
         !entry.flags.count("deleted");
}

uint64_t unresolved_target_count(const db::Database& db) {
  auto state = read_state();
  if (!state || state->sessions.empty()) {
    return static_cast<uint64_t>(std::max<int64_t>(0, db::startup_legacy_migration_target_count(db)));
  }
  uint64_t n = 0;
  for (const auto& [id, entry] : state->sessions) n += is_unresolved_state_entry(entry) ? 1 : 0;
  return n;
}

bool startup_migration_done(const db::Database& db) {
  auto value = db::get_setting(db, kDoneSetting);
  return value && *value == "1";
}

std::optional<stdfs::path> resolve_migrator_binary() {
  auto is_file = [](const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec);
  };
  if (const char* env = std::getenv("VORNELITH_MIGRATE_BIN")) {
    std::string value = env;
    if (utf8::is_valid(value) && !trim(value).empty() && is_file(value)) return stdfs::path(value);
  }
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  stdfs::path dir = exe.parent_path();
#if defined(__x86_64__)
  const std::string triple = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  const std::string triple = "aarch64-unknown-linux-gnu";
#else
  const std::string triple = "unknown-linux-gnu";
#endif
  const stdfs::path candidates[] = {
      dir / "vornelith-migrate",
      dir / "vornelith_migrate",
      dir / ("vornelith-migrate-" + triple),
      dir / ("vornelith_migrate-" + triple),
      dir / "binaries" / ("vornelith-migrate-" + triple),
      dir / "binaries" / ("vornelith_migrate-" + triple),
  };
  for (const auto& candidate : candidates) {
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

StartupMigrationPreflight preflight_startup_migration(state::AppState& app) {
  DatabaseRead read(app);
  uint64_t count = unresolved_target_count(*read.db);
  bool done = startup_migration_done(*read.db);
  if (count == 0) {
    record_done(*read.db, done);
    app.startup_gate->release();
    return {"complete", 0};
  }
  return {"needs_auth", count};
}

StartupMigrationResult run_startup_migration(state::AppState& app) {
  switch (app.startup_gate->claim_run()) {
    case state::StartupMigrationGate::Claim::AlreadyReleased:
      return {};
    case state::StartupMigrationGate::Claim::InProgress:
      app.startup_gate->wait();
      return {};
    case state::StartupMigrationGate::Claim::Claimed:
      break;
  }
  try {
    return run_inner(app);
  } catch (...) {
    // A failed run leaves the gate Idle for a later run; `release` has already cleared the claim
    // on every path that released.
    if (!app.startup_gate->released()) app.startup_gate->end_failed_run();
    throw;
  }
}

void register_startup_migration_commands(CommandTable& table) {
  table.add("wait_for_startup_ready", [](state::AppState& app) {
    auto timeout = std::chrono::milliseconds(app.startup_gate->ready_timeout_ms.load());
    if (!app.startup_gate->wait_app_ready(timeout)) throw Error::internal("Vornelith startup did not finish in time");
  });
  table.add("preflight_startup_migration", preflight_startup_migration);
  table.add("run_startup_migration", run_startup_migration);
  table.add("list_startup_migration_failures",
            [](state::AppState&) { return read_failures().value_or(std::vector<Failure>{}); });
  table.add("count_skipped_startup_migration_sessions", [](state::AppState&) { return count_skipped_sessions(); });
  table.add("clear_skipped_startup_migration_sessions", [](state::AppState& app) {
    refuse_while_running(app);
    return Json{{"resetCount", reset_skipped_sessions()}};
  });
  table.add("continue_startup_migration_after_failures", [](state::AppState& app) {
    refuse_while_running(app);
    uint64_t marked = mark_failures_skipped();
    if (marked == 0) throw Error::internal("No failed sessions were available to skip");
    DatabaseRead read(app);
    db::set_setting(*read.db, kDoneSetting, "1");
    app.startup_gate->release();
    return Json{{"skippedCount", marked}};
  });
}

}  // namespace vornelith::commands::startup_migration
