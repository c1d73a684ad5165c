#include "migrate/live_workspace.hpp"

#include <system_error>

#include "common/utf8.hpp"
#include "migrate/state.hpp"
#include "pty/line_capture.hpp"
#include "pty/recording_tape.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;

namespace {

std::string shown(const stdfs::path& p) { return utf8::to_valid(p.native()); }

void create_parent(const stdfs::path& file) {
  const auto parent = file.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) throw MigrateError("create " + shown(parent) + ": " + ec.message());
}

}  // namespace

void copy_legacy_live_stream(const stdfs::path& source, const stdfs::path& destination) {
  std::error_code ec;
  const auto st = stdfs::status(source, ec);
  if (ec || !stdfs::exists(st)) return;  // no such stream: nothing to carry over
  create_parent(destination);
  stdfs::copy_file(source, destination, stdfs::copy_options::overwrite_existing, ec);
  if (!ec) stdfs::permissions(destination, st.permissions(), stdfs::perm_options::replace, ec);
  if (ec) throw MigrateError("copy live stream " + shown(source) + " -> " + shown(destination) + ": " + ec.message());
}

void relocate_live_terminal_streams(const std::string& legacy_session_id, const std::string& short_sid,
                                    const stdfs::path& data_dir) {
  const auto recordings = data_dir / "recordings";
  copy_legacy_live_stream(pty::recording::live_tape_path(recordings, legacy_session_id), pty::recording::live_tape_path(recordings, short_sid));
  copy_legacy_live_stream(pty::line_capture::history_path(data_dir, legacy_session_id),
                          pty::line_capture::history_path(data_dir, short_sid));
}

}  // namespace vornelith::migrate
