#pragma once
// The runtime data a checkpoint stores beside the worktree files: the stretch of terminal
// recording since the previous checkpoint, the agent's own conversation history and the
// terminal line history, put into the session-state directory of the session's store worktree.
// Every capture keeps what undoes it, because the checkpoint can still fail afterwards: a
// recording chunk goes back to the recording writer, the previous history files go back in place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty/recording_tape.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/recording_codec.hpp"
#include "state/app_state.hpp"

namespace vornelith::workspace {

// What the checkpoint and restore flows need of the agent terminals, keyed by session id.
class SessionTerminals {
 public:
  virtual ~SessionTerminals() = default;
  // The file of the recording since the last rotation (the writer starts a fresh tape); nothing
  // when no writer is there; an internal Error with the exact text of a failed, dropped or late
  // reply.
  virtual pty::recording::CaptureFilePtr capture_recording_bytes(std::string_view key) const = 0;
  // True only when the writer acknowledged taking the chunk back.
  virtual bool restore_recording_bytes_after_failed_capture(std::string_view key,
                                                            pty::recording::CaptureFilePtr chunk) const = 0;
  // Stops the agent; nothing when no terminal runs under the key.
  virtual void kill(std::string_view key) = 0;
  // Replaces the live scrollback buffer of the key's terminal; nothing without one.
  virtual void replace_scrollback(std::string_view key, std::string bytes) = 0;
};

// The state's terminal registry behind that interface (no terminals while it has none).
std::shared_ptr<SessionTerminals> pty_session_terminals(std::shared_ptr<pty::PtyManager> manager);

// Pushes a session's store refs; the label names the calling flow in the push's log lines.
using PushSessionRefs =
    std::function<void(const state::AppState& app, const std::string& session_id, std::string_view label)>;

// The parts of the outside world the flows talk to; empty members mean the real ones (the state's
// terminal registry, the session workspace's ref push).
struct RuntimePorts {
  std::shared_ptr<SessionTerminals> terminals;
  PushSessionRefs push_session_refs;
};

std::shared_ptr<SessionTerminals> terminals_of(const state::AppState& app, const RuntimePorts& ports);

struct CapturedRecordingChunk {
  pty::recording::CaptureFilePtr file;                 // asciicast text: the writer's cut, or the tape
  std::optional<std::filesystem::path> live_tape_path;  // set only when read from the tape on disk
  bool rotated_by_writer = false;                      // the writer handed it over and restarted its tape
  // Without a file: why the recording since the last cut is not in this one (it waits on the tape).
  std::string not_cut;

  // The chunk's bytes where they lie, read in pieces (never whole in memory).
  ruzorivuv::recording_codec::ChunkSource source() const;
  // After the checkpoint commit: the writer's cut file goes; a chunk read from disk is deleted
  // when the tape still holds exactly those bytes. Only warnings, led by the context label.
  void finalize(std::string_view context) const;
  // After a failure: a rotated chunk goes back to its writer. Never fails.
  void rollback(const state::AppState& app, const std::string& session_id, std::string_view context,
                const RuntimePorts& ports = {}) const;
};

struct CapturedAgentHistory {
  // What the session's state held before the conversation replaced it; none where the capture
  // did not get the conversation (it failed, or its export did not end in time) and left the
  // state as it was.
  std::optional<ruzorivuv::vorn::HistorySnapshot> previous;
  // What of the conversation the capture could not keep, naming its file and size, or why none
  // of it was kept ("": all kept), as the session's log says it too.
  std::string left_out;
  void rollback(const std::filesystem::path& worktree, std::string_view context) const;
};

struct CapturedTerminalHistory {
  std::string history;
  ruzorivuv::vorn::HistorySnapshot previous;
  void rollback(const std::filesystem::path& worktree, std::string_view context) const;
};

std::optional<CapturedRecordingChunk> capture_recording_chunk(const state::AppState& app,
                                                              const std::string& session_id,
                                                              const RuntimePorts& ports = {});
std::optional<int64_t> resolve_recording_start_ms(const state::AppState& app, const std::string& session_id);
// What a capture does that cannot get the agent's conversation (it cannot be read, its export
// fails or does not end within pty::kHistoryExportLimit, or it cannot be written into the
// session's state): a checkpoint goes on without it; a restore, which clears the agent's
// conversation afterwards, stops before it changed anything (its export has as long as any run
// of OpenCode, pty::opencode::kRunTimeout).
enum class WithoutHistory { GoOn, Stop };

// The agent's conversation into the session's state, for the checkpoint about to be taken;
// nothing when there is none to store. Where it cannot be got, GoOn leaves the state as it was and
// answers a capture whose left_out says that the conversation was not kept and why (as the
// session's log does); Stop throws Error::internal. Throws also when the session is unknown or its
// state could not be put back after a failed write.
std::optional<CapturedAgentHistory> capture_agent_history_for_checkpoint(const state::AppState& app,
                                                                         const std::string& session_id,
                                                                         const std::filesystem::path& worktree,
                                                                         WithoutHistory without = WithoutHistory::GoOn);
std::optional<CapturedTerminalHistory> capture_terminal_history_for_checkpoint(const state::AppState& app,
                                                                               const std::string& session_id,
                                                                               const std::filesystem::path& worktree);
// The files written (absolute paths); internal "ruzorivuv recording chunk write failed: {}".
std::vector<std::filesystem::path> write_recording_chunk_to_worktree(
    const std::filesystem::path& worktree, const std::optional<ruzorivuv::recording_codec::ChunkSource>& bytes);

// Before a restore switches the worktree: the terminal history, the recording chunk and the
// scrollback go into the session-state directory, so the WIP snapshot keeps them. Never fails;
// a chunk that cannot be written goes back to its writer.
void capture_extra_live_state_into_session_state(const state::AppState& app, const std::string& session_id,
                                                 const std::filesystem::path& worktree,
                                                 const RuntimePorts& ports = {});

// The short session id: the id itself when it already is one, else derived from the UUID.
std::string short_sid_of(const std::string& session_id);

}  // namespace vornelith::workspace
