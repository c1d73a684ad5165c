#include "commands/recording.hpp"

#include <git2.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "session_services/session_workspace.hpp"
#include "pty/pty_manager.hpp"
#include "pty/recording_tape.hpp"
#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "state/database_slot.hpp"

namespace vornelith::commands {

namespace recording {

std::optional<int64_t> recording_duration_ms(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) return std::nullopt;
  size_t newline = bytes.find('\n');
  std::string_view first = bytes.substr(0, newline);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  double start = 0;
  try {
    auto header = codec::Json::parse(first);
    if (!header.is_object() || !header.contains("timestamp") || !header["timestamp"].is_number()) return std::nullopt;
    start = header["timestamp"].get<double>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  double end = start;
  while (newline != std::string_view::npos) {
    size_t begin = newline + 1;
    newline = bytes.find('\n', begin);
    std::string_view line = bytes.substr(begin, newline == std::string_view::npos ? newline : newline - begin);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
    if (line.empty() || line.front() != '[') continue;
    try {
      auto event = codec::Json::parse(line);
      if (event.is_array() && !event.empty() && event[0].is_number()) end = event[0].get<double>();
    } catch (const std::exception&) {
    }
  }
  double ms = (end - start) * 1000.0;
  if (std::isnan(ms) || ms < 0) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

}  // namespace recording

namespace {

namespace stdfs = std::filesystem;

auto logger() { return log::get("vornelith::recording"); }

void validate_session_id(std::string_view id) {
  if (!pty::recording::is_valid_key(id)) throw Error::invalid_operation("Invalid session ID");
}

stdfs::path get_recordings_dir(const state::AppState& app) {
  if (!app.data_dir) throw Error::internal("Data directory not initialized");
  return *app.data_dir / "recordings";
}

struct StoreCheckpoint {
  stdfs::path bare;
  std::string short_sid;
  git_oid checkpoint;
};

std::optional<StoreCheckpoint> ruzorivuv_bare_and_current_checkpoint(const state::AppState& app,
                                                                     std::string_view session_id) {
  std::optional<std::string> project_id;
  std::optional<std::string> checkpoint;
  {
    std::shared_lock slot(app.database_slot->mutex);
    if (!app.database_slot->database) return std::nullopt;
    const auto& db = *app.database_slot->database;
    if (auto row = db.query_one("SELECT project_id FROM sessions_v2 WHERE id = ?1", session_id)) {
      project_id = row->get<std::optional<std::string>>("project_id");
    }
    if (auto state = db::get_session_transactional_state(db, session_id)) checkpoint = state->current_checkpoint_id;
  }
  if (!project_id || !checkpoint) return std::nullopt;
  StoreCheckpoint out;
  if (checkpoint->size() != GIT_OID_HEXSZ || git_oid_fromstr(&out.checkpoint, checkpoint->c_str()) != 0) {
    throw Error::internal(fmt::format("recording checkpoint id is not a git oid ({}): {}", *checkpoint,
                                      "not 40 hexadecimal digits"));
  }
  db::Project project;
  {
    std::shared_lock slot(app.database_slot->mutex);
    if (!app.database_slot->database) throw Error::internal("Database not initialized");
    project = db::get_project(*app.database_slot->database, *project_id);
  }
  if (!project.clone_url || project.clone_url->empty()) return std::nullopt;
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *project.clone_url);
  if (!bare) throw Error::internal("unparseable clone URL " + *project.clone_url);
  out.bare = *bare;
  out.short_sid = short_sid_for_session_id(session_id);
  return out;
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The session's store worktree when it is on disk; nothing when its paths cannot be resolved.
std::optional<stdfs::path> existing_store_worktree(state::AppState& app, std::string_view session_id) {
  try {
    auto paths = session_services::session_workspace::resolve_ruzorivuv_paths(app, std::string(session_id));
    std::error_code ec;
    if (stdfs::is_directory(paths.worktree_path, ec)) return paths.worktree_path;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string get_recording_data(state::AppState& app, std::string_view session_id) {
  validate_session_id(session_id);
  auto dir = get_recordings_dir(app);
  std::string live = read_file(pty::recording::live_tape_path(dir, session_id));
  if (auto worktree = existing_store_worktree(app, session_id)) {
    try {
      if (auto assembled = ruzorivuv::vorn::recording_asciicast_for_worktree(*worktree, live)) return *assembled;
    } catch (const std::exception& e) {
      logger()->warn("get_recording_data: substrate .vorn recording assembly failed for session {}: {}; falling back",
                     session_id, e.what());
    }
  }
  if (auto store = ruzorivuv_bare_and_current_checkpoint(app, session_id)) {
    try {
      if (auto assembled =
              ruzorivuv::vorn::recording_asciicast_for_commit(store->bare, store->short_sid, store->checkpoint, live)) {
        return *assembled;
      }
    } catch (const std::exception& e) {
      logger()->warn(
          "get_recording_data: substrate commit recording assembly failed for session {}: {}; falling back to "
          "live tail",
          session_id, e.what());
    }
  }
  if (!live.empty()) return live;
  throw Error::not_found("Recording not found");
}

// One JSON number per byte costs the answer about twenty bytes of memory per byte of recording,
// so what is answered this way is bounded; a larger recording is refused naming its size, and
// export_recording (which writes the bytes as they are) still takes it whole.
void check_answerable(uintmax_t size, std::string_view what) {
  if (size <= recording::kMaxAnsweredRecordingBytes) return;
  throw Error::invalid_operation(fmt::format(
      "{} is too large to load ({} bytes, at most {} bytes); export it to a file instead", what, size,
      recording::kMaxAnsweredRecordingBytes));
}

Json bytes_json(std::string_view bytes, std::string_view what) {
  check_answerable(bytes.size(), what);
  Json out = Json::array();
  for (unsigned char b : bytes) out.push_back(static_cast<int>(b));
  return out;
}

Json get_recording_data_cmd(state::AppState& app, std::string session_id) {
  return bytes_json(get_recording_data(app, session_id), "The recording");
}

Json get_recording_info(state::AppState& app, std::string id) {
  validate_session_id(id);
  Json info = Json::object();
  try {
    auto bytes = get_recording_data(app, id);
    auto duration = recording::recording_duration_ms(bytes);
    info["exists"] = true;
    info["duration_ms"] = duration ? Json(*duration) : Json();
    info["file_size"] = bytes.size();
  } catch (const Error& e) {
    if (e.code() != Error::Code::NotFound) throw;
    info["exists"] = false;
    info["duration_ms"] = nullptr;
    info["file_size"] = nullptr;
  }
  return info;
}

void export_recording(state::AppState& app, std::string id, std::string dest) {
  validate_session_id(id);
  auto bytes = get_recording_data(app, id);
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
    throw Error::internal(fmt::format("Failed to export recording: {}", std::strerror(errno)));
  }
  logger()->info("Exported recording {} to {}", id, dest);
}

Json import_recording(state::AppState&, std::string path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error::not_found(fmt::format("Failed to read recording file: {}", std::strerror(errno)));
  // Refused from its size before a byte is read; a file that grows meanwhile is refused by what was read.
  std::error_code ec;
  if (auto size = stdfs::file_size(path, ec); !ec) check_answerable(size, "The recording file");
  std::string bytes;
  char buffer[64 * 1024];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
    check_answerable(bytes.size(), "The recording file");
  }
  return bytes_json(bytes, "The recording file");
}

void write_recording_keyframe(state::AppState& app, std::string id, std::string data) {
  validate_session_id(id);
  auto tape = pty::recording::live_tape_path(get_recordings_dir(app), id);
  std::error_code ec;
  if (!stdfs::exists(tape, ec)) throw Error::not_found("Recording not found");
  if (app.pty_manager && app.pty_manager->send_recording_keyframe(id, data)) return;
  // No recorded terminal writes this tape now, so the line can go on directly.
  std::FILE* file = std::fopen(tape.c_str(), "r+b");
  if (!file) throw Error::internal(fmt::format("Failed to open recording: {}", std::strerror(errno)));
  std::string line = pty::recording::format_event_line(std::chrono::system_clock::now(),
                                                       pty::recording::EventCode::Keyframe, base64_encode(data));
  bool ok = std::fseek(file, 0, SEEK_END) == 0 && std::fwrite(line.data(), 1, line.size(), file) == line.size();
  int err = errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw Error::internal(fmt::format("Failed to write keyframe: {}", std::strerror(err)));
}

}  // namespace

void register_recording_commands(CommandTable& table) {
  table.add("get_recording_data", get_recording_data_cmd, {"session_id"});
  table.add("get_recording_info", get_recording_info, {"session_id"});
  table.add("export_recording", export_recording, {"session_id", "dest_path"});
  table.add("import_recording", import_recording, {"file_path"});
  table.add("write_recording_keyframe", write_recording_keyframe, {"session_id", "data"});
}

}  // namespace vornelith::commands
