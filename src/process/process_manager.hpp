#pragma once
// The named background processes of sessions (a session's development server and the like).
// Each runs as `sh -c <command>` in a process group of its own; its output lines go to a log file
// per process, to a bounded list per session and to the caller's log sender. When the last
// process of a session ends by itself, the session id is sent on the idle channel.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"

namespace vornelith::process {

// One recorded output line.
struct LogLine {
  std::string timestamp;  // RFC 3339, UTC, "+00:00"
  std::string stream;     // "stdout", "stderr", "exit", or what an add_log_line caller gives
  std::string command_name;  // the process name
  std::string line;       // without its line ending

  static constexpr auto fields() {
    using codec::field;
    using T = LogLine;
    return codec::field_list(field("timestamp", &T::timestamp), field("stream", &T::stream),
                           field("command_name", &T::command_name), field("line", &T::line));
  }
  bool operator==(const LogLine&) const = default;
};

// Receives every (session id, line) of a process, from the process's own threads. It may block
// while its consumer has no room, but must return (dropping the line) once the consumer is gone.
using LogSender = std::function<void(const std::string& session_id, const LogLine& line)>;

// The receiving end of the idle channel: ids of sessions whose last process ended by itself.
class SessionIdleReceiver {
 public:
  struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;
  };
  explicit SessionIdleReceiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  // The next session id; empty after `timeout`, or once the manager is gone and nothing is left.
  std::optional<std::string> recv(std::chrono::milliseconds timeout);
  // The next session id, waiting as long as it takes; empty only once the manager is gone and
  // nothing is left.
  std::optional<std::string> recv();
  std::optional<std::string> try_recv();
  // Whether the manager is gone and nothing is left to receive.
  bool closed() const;

 private:
  std::shared_ptr<Channel> channel_;
};

// An opened directory that log files are made in: every file is opened under the descriptor, so
// a directory swapped for a link after the open is never followed. `path` is for messages.
struct LogsDir {
  std::filesystem::path path;
  std::shared_ptr<const fs::UniqueFd> fd;
};

// Opens `dir` itself (following links as any path does): for callers that own the directory.
// Throws the internal Error "Failed to create logs directory: <os text>".
LogsDir open_logs_dir(const std::filesystem::path& dir);
// Opens <worktree>/.vorn/logs one component at a time, making a missing one, and refuses a
// component that is a link or no directory: the worktree is the agent's to write, and a planted
// link must not lead the logs anywhere else. Throws as open_logs_dir.
LogsDir open_worktree_logs_dir(const std::filesystem::path& worktree);

// A process name's file-name form: letters and digits (Unicode's sense) and "_" kept, ASCII
// capitals lowered, every run of other characters one "-", no hyphen at either end.
std::string slugify(std::string_view text);

class ProcessManager {
 public:
  static constexpr size_t kLineLimit = 1000;
  // Between SIGTERM and SIGKILL to a stopped process's group.
  static constexpr std::chrono::milliseconds kStopGrace{100};

  ProcessManager();
  // Stops every process (as shutdown_all) and joins every thread the manager started.
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Starts `sh -c <command>` in `working_dir` under (session id, name), replacing a process of
  // that name. PORT and SESSION_URL (when given) are set over the extra environment. The log
  // file is <logs_dir>/<slugify(name)>.log, truncated; only a regular file of one link is taken
  // (never a link, a FIFO or a second name of another file). Throws Error: "Empty startup
  // command" (invalid_operation), "Failed to create log file: ..." or "Failed to start process
  // '...': ..." (internal). `confine`, when given (a sandboxed session's), turns the options into
  // the sandbox launcher's and returns what must be held while the process runs; what it throws
  // is passed on, and nothing starts.
  using Confiner = std::function<std::shared_ptr<void>(ProcessOptions& options)>;
  void start_process(const std::string& session_id, const std::string& name, const std::string& command,
                     const std::filesystem::path& working_dir, int32_t port,
                     const std::optional<std::string>& session_url,
                     const std::optional<std::map<std::string, std::string>>& extra_env,
                     const LogsDir& logs_dir, LogSender log_sender, const Confiner& confine = {});
  // Each returns once the group has had SIGTERM, the grace and SIGKILL; never fails.
  void stop_named_process(const std::string& session_id, const std::string& name);
  // Also closes the session's log files.
  void stop_all_processes(const std::string& session_id);
  // Every process of every session, at exit; closes all log files.
  void shutdown_all();
  // SIGKILL to the group of every process not yet reaped, without waiting, also those a
  // shutdown_all in progress is stopping: the last word of a shutdown that ran out of time.
  void kill_all_now();

  // Appends to the session's list only (no file, no sender).
  void add_log_line(const std::string& session_id, const LogLine& line);
  void clear_logs(const std::string& session_id);
  // A copy of the session's lines, oldest first; empty for a session without any.
  std::vector<LogLine> session_lines(const std::string& session_id) const;
  // Drops the session's lines of stream "exit" (exactly), keeping the others in order.
  void remove_exit_lines(const std::string& session_id);

  // The names of the session's registered processes, in the table's order.
  std::vector<std::string> process_names(const std::string& session_id) const;
  // The process ids of the session's registered processes (each its group's leader).
  std::vector<pid_t> session_pids(const std::string& session_id) const;
  // The (session id, process name) keys of every registered process of these sessions.
  std::vector<std::pair<std::string, std::string>> process_keys(const std::set<std::string>& session_ids) const;
  // The idle receiver the first time, nothing afterwards.
  std::optional<SessionIdleReceiver> take_session_idle_rx();

 private:
  struct LogFile;
  struct Run;
  using ProcessKey = std::pair<std::string, std::string>;  // session id, process name

  void read_output(const std::shared_ptr<Run>& run, const LogSender& sender, LogFile& file, int fd,
                   const char* stream);
  void watch(const std::shared_ptr<Run>& run, const LogSender& sender);
  void record_line(const std::shared_ptr<Run>& run, const LogSender& sender, LogFile* file, const LogLine& line);
  void store_line(const std::string& session_id, const LogLine& line, bool create_list);
  void signal_stop(const std::shared_ptr<Run>& run);
  void join_finished_runs();

  mutable std::shared_mutex processes_mutex_;
  std::map<ProcessKey, std::shared_ptr<Run>> processes_;

  mutable std::shared_mutex lines_mutex_;
  std::unordered_map<std::string, std::deque<LogLine>> lines_;

  std::shared_mutex files_mutex_;
  std::unordered_map<std::string, std::map<std::string, std::shared_ptr<LogFile>>> files_;

  std::shared_ptr<SessionIdleReceiver::Channel> idle_;
  std::mutex idle_rx_mutex_;
  bool idle_rx_taken_ = false;

  // Every run whose threads have not been joined yet: the owner of those threads.
  std::mutex runs_mutex_;
  std::vector<std::shared_ptr<Run>> runs_;
};

}  // namespace vornelith::process
