#pragma once
// The terminal recording tape: every recorded terminal appends its output, input, size changes,
// agent-state reports and keyframes, each stamped with the absolute UNIX time, to its live tape
// (an asciicast-like JSON Lines file). One writer thread per recording owns the tape; checkpoints
// cut it (`CaptureRequest`: the tape so far leaves as a chunk, a fresh header starts the next
// stretch) and hand the chunk back when the checkpoint failed (`RestoreRequest`). The chunks are
// what the session store's recording chunk writer consumes; successive chunks join by
// concatenation minus their repeated header lines.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace vornelith::events {
class EventHub;
}

namespace vornelith::pty::recording {

namespace stdfs = std::filesystem;

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kInvalidKeyName = "__invalid_session_id__";
inline constexpr size_t kMaxKeyBytes = 128;
inline constexpr size_t kWriteBufferBytes = 64 * 1024;
// The tape is flushed at every this-many events of a cycle...
inline constexpr uint64_t kFlushEveryEvents = 256;
// ...and once this long passes without an event.
inline constexpr std::chrono::milliseconds kIdleFlush{2000};
// Pause before the one retry of a failed header write at a rotation.
inline constexpr std::chrono::milliseconds kRotateRetryPause{50};
// The most a live tape holds: past it the writer drops its oldest half (the header and a line
// saying how much was dropped stay first), so a checkpoint's chunk is bounded however much the
// terminal printed since the last one.
inline constexpr uint64_t kMaxLiveTapeBytes = 64ull << 20;
// Output waits while this much of it is queued for the writer: a terminal printing faster than
// its tape is written slows to the writer's pace instead of queueing without end.
inline constexpr uint64_t kMaxQueuedOutputBytes = 8ull << 20;

// The file-name form of a terminal key: ":" as "%3A" for a key of 1 to 128 ASCII letters, digits,
// "-", "_" and ":" without ".."; every other key is "__invalid_session_id__".
bool is_valid_key(std::string_view key);
std::string sanitize_and_encode_for_filesystem(std::string_view key);

// Guest and shell keys (containing "::") record to <encoded>.cast in the directory; a session's
// own agent to <encoded>/live.cast.
stdfs::path live_tape_path(const stdfs::path& recordings_dir, std::string_view key);

struct HeaderTemplate {
  std::string title;
  std::string agent_type;
  uint16_t width = 0;
  uint16_t height = 0;
  // The header line (with its line feed) stamped with `timestamp` whole UNIX seconds.
  std::string render(int64_t timestamp) const;
};

// Event lines (with their line feed), time with exactly three decimals.
enum class EventCode : char { Output = 'o', Input = 'i', State = 's', Resize = 'r', Keyframe = 'k', Chapter = 'c' };
std::string format_event_line(std::chrono::system_clock::time_point at, EventCode code, std::string_view data);
std::string resize_data(uint16_t cols, uint16_t rows);

// A stretch of tape cut off for a checkpoint: a file of its own beside the tape (in the program's
// recordings directory, 0600), open and locked while the checkpoint stores it and read from
// `fd` in pieces, never whole. `remove` takes it away once the checkpoint kept it or it went back
// on the tape; one left behind (the program ended first) goes back in front of the tape when a
// writer next starts on it or a checkpoint reads it without one (`recover_captures`).
// The writer could not cut its tape (a full disk: no room for the fresh one's header); what it
// recorded stays on the tape, or in a capture file that goes back in front of it, for the next cut.
class CaptureNotCut : public Error {
 public:
  explicit CaptureNotCut(std::string message) : Error(Code::Environmental, std::move(message)) {}
};

class CaptureFile {
 public:
  CaptureFile(stdfs::path path, fs::UniqueFd fd, uint64_t size)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}
  const stdfs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  uint64_t size() const { return size_; }
  // What the writer could not record since the previous chunk ("" when nothing was lost), as
  // the tape's own line about it says.
  const std::string& unrecorded() const { return unrecorded_; }
  void set_unrecorded(std::string text) { unrecorded_ = std::move(text); }
  // Unlinks the file (a missing one is no error); std::system_error otherwise.
  void remove() const;

 private:
  stdfs::path path_;
  fs::UniqueFd fd_;
  uint64_t size_;
  std::string unrecorded_;
};
using CaptureFilePtr = std::shared_ptr<const CaptureFile>;

// The answer to a capture: the cut chunk, or the text of why the tape could not be cut. The
// requester waits a bounded time; a requester that gave up is told apart under the reply's own
// lock, and the writer then puts the chunk back in front of the tape instead of losing it.
class CaptureReply {
 public:
  struct Outcome {
    CaptureFilePtr chunk;
    std::string error;
  };
  enum class Wait { Answered, TimedOut, Dropped };
  // Waits up to `limit`, and again as long as `progress` (the writer's handled events) moved in
  // the last `limit`; on time-out the reply is abandoned and a late chunk goes back to the tape.
  Wait wait(std::chrono::milliseconds limit, Outcome& out, const std::function<uint64_t()>& progress = {});
  // Writer side: false when the requester had already given up, and `outcome` is then left as it
  // was (the chunk goes back to the tape).
  bool answer(Outcome& outcome);
  void drop();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Outcome> outcome_;
  bool abandoned_ = false;
  bool dropped_ = false;
};

// Acknowledges a roll-back; `wait` is true once the writer is done.
class RestoreReply {
 public:
  bool wait(std::chrono::milliseconds limit);
  void done();
  void drop();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool dropped_ = false;
};

struct Output { std::string bytes; };
struct Input { std::string bytes; };
struct State { std::string text; };
struct Resize { uint16_t cols; uint16_t rows; };
struct Keyframe { std::string bytes; };
struct Stop {};
struct CaptureRequest { std::shared_ptr<CaptureReply> reply; };
struct RestoreRequest {
  CaptureFilePtr chunk;
  std::shared_ptr<RestoreReply> reply;
};
using RecordingEvent = std::variant<Output, Input, State, Resize, Keyframe, Stop, CaptureRequest, RestoreRequest>;

class Channel;

// A sending side of a recording's channel. Sends never wait, but for output while more than a
// bound of it is queued (until the writer takes the queue); a send to a writer that has ended
// returns false and the event is dropped.
class RecordingSender {
 public:
  RecordingSender() = default;
  explicit RecordingSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  bool send(RecordingEvent event) const;
  // How many events the writer has handled so far.
  uint64_t handled() const;
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  std::shared_ptr<Channel> channel_;
};

// Test hooks: the tape rewrite used by rotations (a roll-back copies the tape in pieces), the
// rename that puts a cut tape back after a failed rotation, the pause before a retry, and the
// appends of recorded lines.
using RewriteFn = std::function<void(const stdfs::path& tape, std::string_view bytes)>;
using RenameFn = std::function<void(const stdfs::path& from, const stdfs::path& to)>;
// The writer's appends to its tape (a test makes them fail as a full disk does).
using AppendFn = std::function<void(int fd, std::string_view bytes)>;

struct RecordingConfig {
  std::shared_ptr<events::EventHub> events;  // "recording:event:<key>" per line when present
  std::string key;
  std::string agent_type;
  stdfs::path recordings_dir;
  uint16_t cols = 80;
  uint16_t rows = 24;
  SystemClock clock;                            // system_clock::now when empty
  std::chrono::milliseconds idle_flush = kIdleFlush;
  RewriteFn rewrite;                            // rewrite_live_tape when empty
  RenameFn put_back;                            // rename(2) when empty
  AppendFn append;                              // write(2) until all is written when empty
  std::chrono::milliseconds retry_pause = kRotateRetryPause;
  uint64_t max_tape_bytes = kMaxLiveTapeBytes;
  uint64_t max_queued_output_bytes = kMaxQueuedOutputBytes;
};

// Owns the writer thread. Destroying (or `close`) ends the channel for every sender: the writer
// handles what was queued, flushes and is joined.
class RecordingHandle {
 public:
  RecordingHandle(RecordingSender sender, std::shared_ptr<Channel> channel, std::thread writer);
  RecordingHandle(RecordingHandle&&) noexcept = default;
  RecordingHandle& operator=(RecordingHandle&&) = delete;
  ~RecordingHandle();

  const RecordingSender& sender() const { return sender_; }
  bool send(RecordingEvent event) const { return sender_.send(std::move(event)); }
  // Closes the channel and waits for the writer to finish.
  void close();
  // Waits for the writer to end (after Stop or a failure); the channel stays as it is.
  void join();

 private:
  RecordingSender sender_;
  std::shared_ptr<Channel> channel_;
  std::thread writer_;
};

// Creates the directory, writes the header (new tape) and the next chapter line, starts the
// writer. Failures are internal Errors "Failed to create recording dir: ...", "Failed to open
// recording file: ...", "Failed to write recording header: ...".
RecordingHandle start_recording(RecordingConfig config);

// Replaces the whole content of an existing tape at once (never torn); throws fs::FsError, or
// std::system_error when the tape does not exist.
void rewrite_live_tape(const stdfs::path& tape, std::string_view bytes);

// Cuts a tape no writer holds to `max` bytes as a writer does past its limit (the header, a line
// saying how many bytes were dropped, the newest half); true when it was cut. Throws the I/O error.
bool bound_live_tape(const stdfs::path& tape, std::string_view key, uint64_t max = kMaxLiveTapeBytes);

// Puts the capture files left beside `tape` by checkpoints that never finished back in front of
// it, the oldest first, each before what was recorded after it (its repeated header left out);
// files a checkpoint still holds are left alone. Returns how many went back; failures are logged.
size_t recover_captures(const stdfs::path& tape);

// A private copy of the tape as it is now, read from it in pieces: a file without a name (gone
// with its descriptor), so that what a checkpoint stores of a tape no writer holds cannot change
// under it. Nothing for a missing or empty tape; std::system_error when it cannot be copied.
CaptureFilePtr copy_tape(const stdfs::path& tape);

// The header's integer "timestamp" times 1000; nothing for any other first line.
std::optional<int64_t> read_recording_start_ms(const stdfs::path& recordings_dir, std::string_view key);

// Removes the key's tape directory and the flat tapes of its guests and shells; the count removed.
size_t delete_session_recordings(const stdfs::path& recordings_dir, std::string_view key);

}  // namespace vornelith::pty::recording
