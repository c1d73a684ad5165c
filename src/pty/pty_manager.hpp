#pragma once
// The terminal registry: every agent, guest agent and shell runs in a pseudo-terminal of its own,
// registered under its PTY key. Each terminal has an output reader (a thread blocked on the master
// for the terminal's life, doing nothing but read) with its publisher (a thread that sends each
// chunk to the tape, the events, the scrollback and the state detector), an exit waiter and an
// idle ticker; its writer, child, scrollback, continuity counters, state detector and last known
// branch each have a lock of their own. The registry lock is the outer lock and is never held
// across a wait; of the per-terminal locks the detector lock comes before the continuity lock.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pty/agent_state.hpp"
#include "pty/continuity.hpp"
#include "pty/recording_tape.hpp"
#include "pty/spawn_env.hpp"
#include "state/app_state.hpp"

namespace vornelith::pty {

inline constexpr size_t kScrollbackCap = 2 * 1024 * 1024;
inline constexpr size_t kReadChunk = 4096;

struct PtySpawnRequest {
  std::optional<std::filesystem::path> data_dir;
  std::string key;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::string agent_type;
  std::optional<EnvMap> env;
  // False for a sandboxed agent: its environment is `env` and the terminal's own settings only,
  // nothing of the application's.
  bool inherit_env = true;
  std::optional<std::string> worktree_path;
  uint16_t cols = 80;
  uint16_t rows = 24;
  bool record = false;
  // The runs of opencode made to prepare its conversation: the terminal's own executable,
  // confined for a sandboxed session.
  opencode::Runner opencode_runs;
  // A sandboxed session's own settings directory, which holds its conversations.
  std::optional<std::filesystem::path> agent_own_dir;
  // Lines the terminal shows before its program starts (written to the terminal by its process).
  std::string preface;
};

struct PtyContinuity {
  SessionContinuitySnapshot snapshot;
  int64_t pending_turns = 0;
};

// Clocks and intervals; tests inject them so that graces pass without waiting.
struct PtyManagerOptions {
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now when empty
  std::function<void(std::chrono::milliseconds)> sleep;        // this_thread::sleep_for when empty
  StateDetector::Clock detector_clock;
  recording::SystemClock recording_clock;
  recording::RewriteFn recording_rewrite;
  std::chrono::milliseconds exit_poll{250};
  std::chrono::milliseconds idle_tick{500};
  std::chrono::milliseconds kill_grace{2500};
  std::chrono::milliseconds graceful_poll{100};
  std::chrono::milliseconds capture_limit{2000};
  std::chrono::milliseconds kill_recording_wait{5000};
  std::chrono::milliseconds shutdown_recording_wait{500};
};

// A task repeated at a fixed interval on a thread of its own until it asks to stop or is cancelled.
class PeriodicTask {
 public:
  PeriodicTask(std::chrono::milliseconds interval, std::function<bool()> round);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  // Stops before the next round and waits for a round in progress.
  void cancel();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

// The started program: its process id and whether it has been reaped.
class ChildProcess {
 public:
  // `sandbox_launcher`: the child is the sandbox's launcher, whose descendants (setsid'd ones
  // too) end with it only when it is asked to end them (SIGQUIT) before it is killed.
  explicit ChildProcess(pid_t pid, bool sandbox_launcher = false) : pid_(pid), sandbox_launcher_(sandbox_launcher) {}
  ~ChildProcess();
  pid_t pid() const { return pid_; }
  // Non-blocking; true once the process has ended (and been reaped here).
  bool try_wait();
  void kill();
  std::optional<int> exit_status() const { return status_; }

 private:
  pid_t pid_;
  bool sandbox_launcher_;
  bool reaped_ = false;
  std::optional<int> status_;
};

// The newest `cap` bytes of a terminal's output. Once full it is a ring, so a read costs a copy of
// the read alone and not a move of the whole buffer.
class ScrollbackBuffer {
 public:
  explicit ScrollbackBuffer(size_t cap = kScrollbackCap) : cap_(cap) {}
  // Appends, then keeps the newest `cap` bytes (a cut may fall inside a character).
  void append(std::string_view bytes);
  // Takes `bytes` as they are, untrimmed; the next append trims.
  void replace(std::string bytes);
  std::string contents() const;
  size_t size() const { return bytes_.size(); }

 private:
  size_t cap_;
  std::string bytes_;  // in order while not full; a ring of exactly `cap_` bytes once full
  size_t oldest_ = 0;  // where the oldest byte of the ring is
};

// The shared parts of one terminal, held by the entry and by its background tasks.
struct PtyShared {
  std::string key;
  std::optional<state::AppState> app;
  int master_fd = -1;  // owned by the entry; the writer and resize use it
  std::mutex writer_mutex;
  std::mutex child_mutex;
  std::unique_ptr<ChildProcess> child;
  std::mutex scrollback_mutex;
  ScrollbackBuffer scrollback;
  std::mutex continuity_mutex;
  PtyContinuity continuity;
  std::mutex detector_mutex;
  std::unique_ptr<StateDetector> detector;
  std::mutex branch_mutex;
  std::optional<std::string> last_known_branch;
  std::optional<std::string> worktree_path;
  std::atomic<bool> exited{false};
  std::optional<recording::RecordingSender> recording_sender;
};

class PtyManager {
 public:
  explicit PtyManager(PtyManagerOptions options = {});
  ~PtyManager();
  PtyManager(const PtyManager&) = delete;
  PtyManager& operator=(const PtyManager&) = delete;

  // The application handle events are emitted through; empty until the shell fills it.
  void set_app_handle(std::optional<state::AppState> app);
  std::optional<state::AppState> app_handle() const;

  // Starts the program in a new terminal and registers it. `held` are what must live as long as
  // the terminal (the owners of its temporary files); they go when it is killed. Errors:
  // invalid_operation for a missing working directory or a key already running (or being
  // spawned), internal for the terminal.
  void spawn(const PtySpawnRequest& request, std::vector<std::shared_ptr<void>> held = {});

  std::string get_scrollback(std::string_view key) const;
  bool is_running(std::string_view key) const;
  // The child process ids of the session's terminals (its own key, and keys "<session id>:...").
  std::vector<pid_t> session_pids(std::string_view session_id) const;
  std::optional<SessionContinuitySnapshot> get_continuity_snapshot(std::string_view key) const;
  bool send_recording_keyframe(std::string_view key, std::string_view bytes) const;
  // The file of the cut chunk, nothing (unknown, unrecorded or ended writer), or an internal Error.
  recording::CaptureFilePtr capture_recording_bytes(std::string_view key) const;
  bool restore_recording_bytes_after_failed_capture(std::string_view key, recording::CaptureFilePtr chunk) const;
  void update_last_known_branch(std::string_view key, std::optional<std::string> branch);
  std::vector<std::string> active_session_descriptions() const;
  std::optional<AgentState> get_state(std::string_view key) const;

  void write(std::string_view key, std::string_view bytes, bool submitted);
  void resize(std::string_view key, uint16_t cols, uint16_t rows);
  void signal_user_typing(std::string_view key);
  void replace_scrollback(std::string_view key, std::string bytes);
  void kill(std::string_view key);
  void shutdown_all();
  // SIGKILL, without waiting, to every terminal's program that still runs (its process group
  // too), also those a shutdown_all in progress has taken over: the last word of a shutdown that
  // ran out of time.
  void kill_all_now();

  // The effective continuity snapshot of a base session: the running agent terminal's, else the
  // stored row's, else empty.
  SessionContinuitySnapshot effective_continuity_snapshot(std::string_view base_session) const;

 private:
  struct Entry;
  std::shared_ptr<Entry> find(std::string_view key) const;
  void stop_entries(std::vector<std::shared_ptr<Entry>> entries, bool single);
  void settle_readers(std::vector<std::shared_ptr<Entry>>& entries, bool single,
                      std::chrono::steady_clock::time_point deadline);

  PtyManagerOptions options_;
  mutable std::shared_mutex app_mutex_;
  std::optional<state::AppState> app_;
  mutable std::mutex registry_mutex_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> sessions_;
  std::set<std::string, std::less<>> reserved_;
  std::vector<std::weak_ptr<PtyShared>> stopping_;  // terminals a shutdown_all is stopping
  // The readers of killed terminals that may still drain their output: a shutdown waits for them.
  std::vector<std::future<void>> draining_;
};

}  // namespace vornelith::pty
