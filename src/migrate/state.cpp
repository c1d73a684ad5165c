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

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

MigrationState fresh_state() {
  MigrationState state;
  state.version = kStateVersion;
  state.started_at = now_rfc3339();
  return state;
}

MigrationState parse_migration_state(std::string_view text) {
  try {
    return ruzorivuv::migration_state::parse_state_text(text, ruzorivuv::migration_state::ReadRules::Strict);
  } catch (const codec::DecodeError& e) {
    throw MigrateError(e.what());
  }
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
