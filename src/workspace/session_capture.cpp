#include "workspace/session_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "pty_runtime/pty_runtime.hpp"
#include "session_services/sandboxed_launch.hpp"
#include "session_services/session_services.hpp"
#include "session/session_manager.hpp"
#include "pty/line_capture.hpp"
#include "pty/native_history.hpp"
#include "pty/pty_manager.hpp"
#include "pty/recording_tape.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "workspace/workspace_files.hpp"

namespace vornelith::workspace {

namespace stdfs = std::filesystem;
namespace vorn = ruzorivuv::vorn;

namespace {

auto logger() { return log::get("vornelith::workspace::capture"); }

class PtyTerminals final : public SessionTerminals {
 public:
  explicit PtyTerminals(std::shared_ptr<pty::PtyManager> manager) : manager_(std::move(manager)) {}
  pty::recording::CaptureFilePtr capture_recording_bytes(std::string_view key) const override {
    return manager_ ? manager_->capture_recording_bytes(key) : nullptr;
  }
  bool restore_recording_bytes_after_failed_capture(std::string_view key,
                                                    pty::recording::CaptureFilePtr chunk) const override {
    if (!manager_) return false;
    return manager_->restore_recording_bytes_after_failed_capture(key, std::move(chunk));
  }
  void kill(std::string_view key) override {
    if (manager_) manager_->kill(key);
  }
  void replace_scrollback(std::string_view key, std::string bytes) override {
    if (manager_) manager_->replace_scrollback(key, std::move(bytes));
  }

 private:
  std::shared_ptr<pty::PtyManager> manager_;
};

// The whole file; nothing for a read error (a missing file included) or an empty file.
std::optional<std::string> read_nonempty_or_none(const stdfs::path& path) {
  try {
    return pty::read_optional_nonempty_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the file holds exactly the chunk's bytes, both read in pieces (a tape can be as large
// as its bound); nothing when it does not exist; std::system_error for any other failure.
std::optional<bool> file_holds(const stdfs::path& path, const ruzorivuv::recording_codec::ChunkSource& bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "open");
  }
  fs::UniqueFd owner(fd);
  // A FIFO or device put in its place holds no chunk (it is never waited on).
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
  if (!S_ISREG(st.st_mode)) return false;
  std::string piece(64 * 1024, '\0');
  std::string scratch;
  uint64_t at = 0;
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) return at == bytes.size();
    if (bytes.bytes(at, static_cast<size_t>(n), scratch) != std::string_view(piece.data(), static_cast<size_t>(n))) {
      return false;
    }
    at += static_cast<uint64_t>(n);
  }
}

}  // namespace

std::shared_ptr<SessionTerminals> pty_session_terminals(std::shared_ptr<pty::PtyManager> manager) {
  return std::make_shared<PtyTerminals>(std::move(manager));
}

std::shared_ptr<SessionTerminals> terminals_of(const state::AppState& app, const RuntimePorts& ports) {
  if (ports.terminals) return ports.terminals;
  return pty_session_terminals(app.pty_manager);
}

std::string short_sid_of(const std::string& session_id) {
  return is_short_sid(session_id) ? session_id : short_sid_from_uuid(session_id);
}

std::optional<CapturedRecordingChunk> capture_recording_chunk(const state::AppState& app,
                                                              const std::string& session_id,
                                                              const RuntimePorts& ports) {
  pty::recording::CaptureFilePtr file;
  try {
    file = terminals_of(app, ports)->capture_recording_bytes(session_id);
  } catch (const pty::recording::CaptureNotCut& e) {
    // A full disk: the checkpoint goes on without the recording, which stays on the tape for the
    // next one, and its answer says so.
    logger()->warn("The recording of session {} is not in this checkpoint: {}", session_id, e.message());
    CapturedRecordingChunk chunk;
    chunk.not_cut = "the terminal's recording since the last checkpoint could not be cut from its tape (" +
                    e.message() + "); it stays there for the next checkpoint";
    return chunk;
  }
  if (file) {
    CapturedRecordingChunk chunk;
    chunk.file = std::move(file);
    chunk.rotated_by_writer = true;
    return chunk;
  }
  if (!app.data_dir) return std::nullopt;
  stdfs::path tape = pty::recording::live_tape_path(*app.data_dir / "recordings", session_id);
  // What checkpoints that never finished cut off goes back on the tape first, to leave with it.
  pty::recording::recover_captures(tape);
  // A tape larger than a writer keeps one (left from before its limit) is cut first, so that what
  // is read here is bounded too.
  try {
    pty::recording::bound_live_tape(tape, session_id);
  } catch (const std::exception& e) {
    logger()->warn("The live tape {} could not be cut to its limit: {}", tape.string(), e.what());
  }
  // A copy of its own, in pieces: the tape may change once the checkpoint has read it.
  pty::recording::CaptureFilePtr copy;
  try {
    copy = pty::recording::copy_tape(tape);
  } catch (const std::exception& e) {
    logger()->warn("The live tape {} could not be read: {}", tape.string(), e.what());
  }
  if (!copy) return std::nullopt;
  CapturedRecordingChunk chunk;
  chunk.file = std::move(copy);
  chunk.live_tape_path = tape;
  return chunk;
}

ruzorivuv::recording_codec::ChunkSource CapturedRecordingChunk::source() const {
  if (!file) return {};
  return ruzorivuv::recording_codec::ChunkSource::file(file->fd(), file->size());
}

void CapturedRecordingChunk::finalize(std::string_view context) const {
  if (rotated_by_writer) {
    // Kept by the checkpoint: its file would otherwise go back on the tape at the next start.
    try {
      if (file) file->remove();
    } catch (const std::exception& e) {
      logger()->warn("{}: captured recording was committed, but its capture file could not be removed: {}", context,
                     e.what());
    }
    return;
  }
  if (!live_tape_path || !file) return;
  std::optional<bool> unchanged;
  try {
    unchanged = file_holds(*live_tape_path, source());
  } catch (const std::exception& e) {
    logger()->warn("{}: captured recording was committed, but live tape cleanup check failed for {}: {}", context,
                   live_tape_path->string(), e.what());
    return;
  }
  if (!unchanged) return;
  if (!*unchanged) {
    logger()->warn("{}: captured recording was committed, but live tape changed before cleanup; leaving {} in place",
                   context, live_tape_path->string());
    return;
  }
  std::error_code ec;
  stdfs::remove(*live_tape_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logger()->warn("{}: captured recording was committed, but live tape cleanup failed for {}: {}", context,
                   live_tape_path->string(), ec.message());
  }
}

void CapturedRecordingChunk::rollback(const state::AppState& app, const std::string& session_id,
                                      std::string_view context, const RuntimePorts& ports) const {
  if (!rotated_by_writer) return;
  bool confirmed = false;
  try {
    confirmed = terminals_of(app, ports)->restore_recording_bytes_after_failed_capture(session_id, file);
  } catch (const std::exception&) {
    confirmed = false;
  }
  if (!confirmed) {
    // Its file stays where it is, and goes back in front of the tape at the next start.
    logger()->warn("{}: checkpoint failed after recording rotation, and live tape restoration could not be "
                   "confirmed for session {}",
                   context, session_id);
  }
}

std::optional<int64_t> resolve_recording_start_ms(const state::AppState& app, const std::string& session_id) {
  if (!app.data_dir) return std::nullopt;
  return pty::recording::read_recording_start_ms(*app.data_dir / "recordings", session_id);
}

namespace {

std::string mebibytes(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

// What of the conversation was left out, for the checkpoint's answer and the session's log; ""
// when all of it was kept.
std::string left_out_text(const pty::NativeHistory& history, const vorn::HistoryLeftOut& left_out) {
  if (!left_out.any()) return {};
  const vorn::PayloadLimits limits;
  std::string parts;
  if (!left_out.long_lines.empty()) {
    uint64_t bytes = 0;
    for (const auto& [at, length] : left_out.long_lines) bytes += length;
    parts = fmt::format("{} line{} longer than the {} a stored part may hold ({} in all, the first at byte {})",
                        left_out.long_lines.size(), left_out.long_lines.size() == 1 ? "" : "s",
                        mebibytes(limits.history_chunk), mebibytes(bytes), left_out.long_lines.front().first);
  }
  if (left_out.cut_at) {
    if (!parts.empty()) parts += ", and ";
    parts += fmt::format("everything from byte {} on ({}), past the {} a checkpoint keeps of a conversation",
                         *left_out.cut_at, mebibytes(left_out.size - *left_out.cut_at), mebibytes(limits.history_whole));
  }
  const std::string name = history.path.empty() ? std::string("the agent's exported conversation") : history.path.string();
  return fmt::format("The agent's conversation was not kept whole in the checkpoint: of {} ({} bytes), {} {} left out",
                     name, left_out.size, parts, left_out.long_lines.size() + (left_out.cut_at ? 1 : 0) == 1 ? "was" : "were");
}

}  // namespace

std::optional<CapturedAgentHistory> capture_agent_history_for_checkpoint(const state::AppState& app,
                                                                         const std::string& session_id,
                                                                         const stdfs::path& worktree,
                                                                         WithoutHistory without) {
  auto manager = session_services::session_manager_of(app);
  auto session = manager->get_session(session_id);
  if (!session) throw Error::not_found(fmt::format("Session {} not found", session_id));
  manager.reset();
  std::string conversation = session->cli_session_id;
  {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!conversation.empty() && blank(conversation.back())) conversation.pop_back();
    size_t lead = 0;
    while (lead < conversation.size() && blank(conversation[lead])) ++lead;
    conversation.erase(0, lead);
  }
  if (conversation.empty()) conversation = short_sid_of(session_id);
  // Said in the answer and the session's log, as a conversation too large to keep whole is.
  auto tell = [&](const std::string& text) {
    logger()->warn("Session {}: {}", session_id, text);
    if (auto sessions = app.session_service()) sessions->emit_session_log(session_id, "checkpoint", text);
  };
  // `failure`: the error of a capture that stops; `why`: what the answer says of one that goes on.
  auto not_kept = [&](const std::string& failure, std::string_view why) {
    if (without == WithoutHistory::Stop) throw Error::internal(failure);
    CapturedAgentHistory captured{std::nullopt, fmt::format("The agent's conversation was not kept in the checkpoint: {}", why)};
    tell(captured.left_out);
    return captured;
  };
  // A checkpoint goes on without the conversation and its user waits meanwhile: the short bound. A
  // restore cannot go on without it: a slow export (a busy machine) is waited for as any run of
  // OpenCode is, not turned into a failed restore.
  const std::chrono::seconds export_limit =
      without == WithoutHistory::Stop ? pty::opencode::kRunTimeout : pty::kHistoryExportLimit;
  std::optional<pty::NativeHistory> history;
  try {
    history = pty::native_agent_history_for_checkpoint(
        session->agent_type, conversation, worktree, session_services::sandboxed_launch::opencode_runner(app, *session),
        session_services::sandboxed_launch::agent_own_dir(app, *session), export_limit);
  } catch (const std::exception& e) {
    return not_kept(e.what(), e.what());
  }
  if (!history) return std::nullopt;
  std::optional<vorn::HistorySnapshot> snapshot;
  try {
    snapshot = vorn::HistorySnapshot::capture(vorn::HistoryKind::Agent, worktree);
  } catch (const std::exception& e) {
    return not_kept(fmt::format("ruzorivuv agent history snapshot failed: {}", e.what()),
                    fmt::format("its earlier copy could not be read: {}", e.what()));
  }
  vorn::HistoryLeftOut left_out;
  try {
    const auto source = history->file ? ruzorivuv::recording_codec::ChunkSource::file(history->file.get(), history->size)
                                      : ruzorivuv::recording_codec::ChunkSource(history->bytes);
    left_out = vorn::replace_history(vorn::HistoryKind::Agent, worktree, source);
  } catch (const std::exception& replace) {
    try {
      snapshot->restore(worktree);
    } catch (const std::exception& restore) {
      throw Error::internal(fmt::format(
          "ruzorivuv agent history capture failed: {}; additionally failed to restore previous snapshot: {}",
          replace.what(), restore.what()));
    }
    return not_kept(fmt::format("ruzorivuv agent history capture failed: {}", replace.what()),
                    fmt::format("it could not be written: {}", replace.what()));
  }
  CapturedAgentHistory captured{std::move(*snapshot), left_out_text(*history, left_out)};
  if (!captured.left_out.empty()) tell(captured.left_out);
  return captured;
}

std::optional<CapturedTerminalHistory> capture_terminal_history_for_checkpoint(const state::AppState& app,
                                                                               const std::string& session_id,
                                                                               const stdfs::path& worktree) {
  if (!app.data_dir) return std::nullopt;
  auto bytes = read_nonempty_or_none(pty::line_capture::history_path(*app.data_dir, session_id));
  if (!bytes) return std::nullopt;
  std::optional<vorn::HistorySnapshot> snapshot;
  try {
    snapshot = vorn::HistorySnapshot::capture(vorn::HistoryKind::Terminal, worktree);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("ruzorivuv terminal history snapshot failed: {}", e.what()));
  }
  try {
    vorn::replace_terminal_history(worktree, *bytes);
  } catch (const std::exception& replace) {
    try {
      snapshot->restore(worktree);
    } catch (const std::exception& restore) {
      throw Error::internal(fmt::format(
          "ruzorivuv terminal history capture failed: {}; additionally failed to restore previous snapshot: {}",
          replace.what(), restore.what()));
    }
    throw Error::internal(fmt::format("ruzorivuv terminal history capture failed: {}", replace.what()));
  }
  return CapturedTerminalHistory{std::move(*bytes), std::move(*snapshot)};
}

void CapturedAgentHistory::rollback(const stdfs::path& worktree, std::string_view context) const {
  if (!previous) return;
  try {
    previous->restore(worktree);
  } catch (const std::exception& e) {
    logger()->warn("{}: failed to restore previous agent history snapshot: {}", context, e.what());
  }
}

void CapturedTerminalHistory::rollback(const stdfs::path& worktree, std::string_view context) const {
  try {
    previous.restore(worktree);
  } catch (const std::exception& e) {
    logger()->warn("{}: failed to restore previous terminal history snapshot: {}", context, e.what());
  }
}

std::vector<stdfs::path> write_recording_chunk_to_worktree(
    const stdfs::path& worktree, const std::optional<ruzorivuv::recording_codec::ChunkSource>& bytes) {
  std::vector<stdfs::path> written;
  if (!bytes) return written;
  stdfs::path state_dir = vorn::session_state_dir_for_worktree(worktree);
  try {
    for (const auto& rel : vorn::write_recording_chunk(worktree, *bytes)) written.push_back(state_dir / rel);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("ruzorivuv recording chunk write failed: {}", e.what()));
  }
  return written;
}

void capture_extra_live_state_into_session_state(const state::AppState& app, const std::string& session_id,
                                                 const stdfs::path& worktree, const RuntimePorts& ports) {
  try {
    capture_terminal_history_for_checkpoint(app, session_id, worktree);
  } catch (const std::exception& e) {
    logger()->warn("restore: capturing terminal history into the WIP failed for {}: {}", session_id, e.what());
  }
  std::optional<CapturedRecordingChunk> chunk;
  try {
    chunk = capture_recording_chunk(app, session_id, ports);
  } catch (const std::exception& e) {
    logger()->warn("restore: capturing DVR recording into the WIP failed for {}: {}", session_id, e.what());
  }
  if (chunk && chunk->file) {
    try {
      write_recording_chunk_to_worktree(worktree, chunk->source());
      chunk->finalize("restore_wip_capture");
    } catch (const std::exception& e) {
      logger()->warn("restore: writing DVR recording into the WIP failed for {}: {}", session_id, e.what());
      // The bytes exist nowhere else once the writer rotated: hand them back instead of
      // finalising, so that stretch of the recording is not lost.
      chunk->rollback(app, session_id, "restore_wip_capture", ports);
    }
  }
  try {
    std::string scrollback = pty_runtime::effective_session_scrollback(app, session_id);
    try {
      vorn::write_scrollback(worktree, scrollback);
    } catch (const std::exception& e) {
      logger()->warn("restore: writing scrollback into the WIP failed for {}: {}", session_id, e.what());
    }
  } catch (const std::exception&) {
    // No scrollback to keep.
  }
}

}  // namespace vornelith::workspace
