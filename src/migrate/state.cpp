#include "migrate/state.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/codec.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;

namespace {

struct RawEntry {
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::optional<std::string> branch_name;
  std::string shape;
  std::vector<std::string> flags;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> migrated_at;
  static constexpr auto fields() {
    using codec::field;
    return std::make_tuple(field("project_id", &RawEntry::project_id), field("title", &RawEntry::title),
                           field("branch_name", &RawEntry::branch_name), field("shape", &RawEntry::shape),
                           field("flags", &RawEntry::flags), field("status", &RawEntry::status),
                           field("error", &RawEntry::error), field("migrated_at", &RawEntry::migrated_at));
  }
};

struct RawState {
  uint32_t version = 0;
  std::string started_at;
  std::optional<std::string> last_scan_at;
  std::map<std::string, RawEntry> sessions;
  static constexpr auto fields() {
    using codec::field;
    return std::make_tuple(field("version", &RawState::version), field("started_at", &RawState::started_at),
                           field("last_scan_at", &RawState::last_scan_at), field("sessions", &RawState::sessions));
  }
};

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

MigrationState fresh_state() {
  MigrationState state;
  state.version = kStateVersion;
  state.started_at = now_rfc3339();
  return state;
}

MigrationState parse_migration_state(std::string_view text) {
  RawState raw;
  try {
    raw = codec::from_json_text<RawState>(text);
  } catch (const codec::DecodeError& e) {
    throw MigrateError(e.what());
  }
  MigrationState state;
  state.version = raw.version;
  state.started_at = std::move(raw.started_at);
  state.last_scan_at = std::move(raw.last_scan_at);
  for (auto& [id, e] : raw.sessions) {
    SessionState entry;
    entry.project_id = std::move(e.project_id);
    entry.title = std::move(e.title);
    entry.branch_name = std::move(e.branch_name);
    entry.shape = std::move(e.shape);
    entry.flags.insert(e.flags.begin(), e.flags.end());
    entry.status = std::move(e.status);
    entry.error = std::move(e.error);
    entry.migrated_at = std::move(e.migrated_at);
    state.sessions.emplace(id, std::move(entry));
  }
  return state;
}

MigrationState load_or_default(const stdfs::path& path, bool resume, bool restart) {
  std::error_code ec;
  (void)stdfs::status(path, ec);
  if (ec || !stdfs::exists(path, ec)) return fresh_state();
  if (resume) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MigrateError("read state file " + utf8::to_valid(path.native()) + ": " + errno_text(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw MigrateError("read state file " + utf8::to_valid(path.native()) + ": " + errno_text(errno));
    MigrationState state = parse_migration_state(text.str());
    if (state.version != kStateVersion)
      throw MigrateError("state file version mismatch: file=" + std::to_string(state.version) +
                         ", expected=" + std::to_string(kStateVersion));
    return state;
  }
  if (!restart)
    throw MigrateError("state file already exists at " + utf8::to_valid(path.native()) +
                       "\npass --resume to continue from it, or --restart to discard and start fresh.");
  return fresh_state();
}

void save_state(const MigrationState& state, const stdfs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) throw MigrateError("create state directory " + utf8::to_valid(path.parent_path().native()) + ": " + ec.message());
  }
  const std::string bytes = ruzorivuv::migration_state::serialise_state(state);
  stdfs::path tmp = path;
  tmp.replace_extension("json.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush())
      throw MigrateError("write " + utf8::to_valid(tmp.native()) + ": " + errno_text(errno));
  }
  stdfs::rename(tmp, path, ec);
  if (ec) throw MigrateError("rename " + utf8::to_valid(tmp.native()) + ": " + ec.message());
}

bool should_include_mirror_only_session(const MigrationState& state, const Args& args, const std::string& key) {
  auto it = state.sessions.find(key);
  if (it == state.sessions.end()) return true;
  if (it->second.status == "skipped" || it->second.status == "migrated") return args.session.has_value();
  return true;
}

}  // namespace vornelith::migrate
