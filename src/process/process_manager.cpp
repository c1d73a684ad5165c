#include "process/process_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/subprocess.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace vornelith::process {

namespace {

auto logger() { return log::get("vornelith::process"); }

// How long a process that ended by itself waits for its last output before its exit is recorded:
// a program it left behind may hold the pipes open for good.
constexpr std::chrono::milliseconds kOutputDrainLimit{1000};

void notify_fd(int fd) {
  uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

std::string describe(const std::optional<ExitStatus>& status) {
  if (!status) return "wait failed";
  if (status->exit_code >= 0) return fmt::format("exit status: {}", status->exit_code);
  return fmt::format("signal: {} ({})", status->term_signal, sigabbrev_np(status->term_signal) ? sigabbrev_np(status->term_signal) : "?");
}

[[noreturn]] void logs_dir_failure(int error) {
  throw Error::internal(fmt::format("Failed to create logs directory: {}", std::strerror(error)));
}

// A directory under `parent`, made when missing; -1 (errno set) for a link or anything else.
int open_child_dir(int parent, const char* name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name, kFlags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return -1;
    fd = ::openat(parent, name, kFlags);
  }
  return fd;
}

// The log file `name` under the directory, emptied; only a regular file of one link is taken, so
// neither a link, a FIFO nor a second name of some other file is truncated or blocks the start.
fs::UniqueFd open_log_file(int dir_fd, const std::string& name) {
  fs::UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           0600));
  if (fd.get() < 0) throw Error::internal(fmt::format("Failed to create log file: {}", std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw Error::internal(fmt::format("Failed to create log file: {}", std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    throw Error::internal(fmt::format("Failed to create log file: {} is not a regular file of one link", name));
  if (::ftruncate(fd.get(), 0) != 0)
    throw Error::internal(fmt::format("Failed to create log file: {}", std::strerror(errno)));
  return fd;
}

}  // namespace

LogsDir open_logs_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) logs_dir_failure(errno);
  return LogsDir{dir, std::make_shared<const fs::UniqueFd>(fd)};
}

LogsDir open_worktree_logs_dir(const std::filesystem::path& worktree) {
  fs::UniqueFd top(::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) logs_dir_failure(errno);
  fs::UniqueFd vorn(open_child_dir(top.get(), ".vorn"));
  if (vorn.get() < 0) logs_dir_failure(errno);
  const int logs = open_child_dir(vorn.get(), "logs");
  if (logs < 0) logs_dir_failure(errno);
  return LogsDir{worktree / ".vorn" / "logs", std::make_shared<const fs::UniqueFd>(logs)};
}

// ----- idle channel -----

std::optional<std::string> SessionIdleReceiver::recv(std::chrono::milliseconds timeout) {
  std::unique_lock lock(channel_->mutex);
  channel_->cv.wait_for(lock, timeout, [&] { return !channel_->queue.empty() || channel_->closed; });
  if (channel_->queue.empty()) return std::nullopt;
  std::string id = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return id;
}

std::optional<std::string> SessionIdleReceiver::recv() {
  std::unique_lock lock(channel_->mutex);
  channel_->cv.wait(lock, [&] { return !channel_->queue.empty() || channel_->closed; });
  if (channel_->queue.empty()) return std::nullopt;
  std::string id = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return id;
}

std::optional<std::string> SessionIdleReceiver::try_recv() { return recv(std::chrono::milliseconds(0)); }

bool SessionIdleReceiver::closed() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->closed && channel_->queue.empty();
}

// ----- slug -----

std::string slugify(std::string_view text) { return utf8::slugify(text, "_"); }

// ----- one process -----

struct ProcessManager::LogFile {
  std::mutex mutex;
  int fd = -1;
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
};

// A started process with its threads: two output readers and the watcher.
struct ProcessManager::Run {
  std::string session_id;
  std::string name;
  std::shared_ptr<void> confinement;  // the sandbox's profile, while the process runs
  std::unique_ptr<ManagedChild> child;
  std::atomic<bool> stopped{false};
  int stop_fd = -1;    // the stop message (an eventfd)
  int cancel_fd = -1;  // ends the readers when the manager goes away
  std::thread out_reader, err_reader, watcher;

  std::mutex state_mutex;
  std::condition_variable state_cv;
  int readers_running = 0;
  bool watcher_done = false;

  ~Run() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (cancel_fd >= 0) ::close(cancel_fd);
  }
  bool finished() {
    std::lock_guard lock(state_mutex);
    return watcher_done && readers_running == 0;
  }
  void join() {
    for (auto* t : {&out_reader, &err_reader, &watcher})
      if (t->joinable()) t->join();
  }
};

ProcessManager::ProcessManager() : idle_(std::make_shared<SessionIdleReceiver::Channel>()) {}

ProcessManager::~ProcessManager() {
  shutdown_all();
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(runs_mutex_);
    runs.swap(runs_);
  }
  for (auto& run : runs) {
    notify_fd(run->cancel_fd);
    notify_fd(run->stop_fd);
  }
  for (auto& run : runs) run->join();
  {
    std::lock_guard lock(idle_->mutex);
    idle_->closed = true;
  }
  idle_->cv.notify_all();
}

void ProcessManager::join_finished_runs() {
  std::vector<std::shared_ptr<Run>> done;
  {
    std::lock_guard lock(runs_mutex_);
    std::erase_if(runs_, [&](const std::shared_ptr<Run>& run) {
      if (!run->finished()) return false;
      done.push_back(run);
      return true;
    });
  }
  for (auto& run : done) run->join();
}

void ProcessManager::start_process(const std::string& session_id, const std::string& name, const std::string& command,
                                   const std::filesystem::path& working_dir, int32_t port,
                                   const std::optional<std::string>& session_url,
                                   const std::optional<std::map<std::string, std::string>>& extra_env,
                                   const LogsDir& logs_dir, LogSender log_sender, const Confiner& confine) {
  join_finished_runs();
  stop_named_process(session_id, name);
  if (command.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
    throw Error::invalid_operation("Empty startup command");

  const std::string file_name = slugify(name) + ".log";
  const auto log_path = logs_dir.path / file_name;
  if (!logs_dir.fd || logs_dir.fd->get() < 0)
    throw Error::internal(fmt::format("Failed to create log file: {}", std::strerror(EBADF)));
  auto log_file = std::make_shared<LogFile>();
  log_file->fd = open_log_file(logs_dir.fd->get(), file_name).release();
  {
    std::unique_lock lock(files_mutex_);
    files_[session_id][name] = log_file;
  }

  ProcessOptions options;
  options.argv = {"sh", "-c", command};
  options.cwd = working_dir;
  if (extra_env)
    for (const auto& [key, value] : *extra_env) options.env[key] = value;
  options.env["PORT"] = std::to_string(port);
  if (session_url) options.env["SESSION_URL"] = *session_url;

  auto run = std::make_shared<Run>();
  run->session_id = session_id;
  run->name = name;
  if (confine) run->confinement = confine(options);
  try {
    run->child = std::make_unique<ManagedChild>(options);
  } catch (const SpawnError& e) {
    throw Error::internal(fmt::format("Failed to start process '{}': {}", command, std::strerror(e.error_number)));
  }
  run->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  run->cancel_fd = ::eventfd(0, EFD_CLOEXEC);
  if (run->stop_fd < 0 || run->cancel_fd < 0)
    throw Error::internal(fmt::format("Failed to start process '{}': {}", command, std::strerror(errno)));

  {
    std::unique_lock lock(lines_mutex_);
    lines_.try_emplace(session_id);
  }
  // Registered before its watcher starts: a program that exits at once is then still removed by
  // its own watcher instead of staying in the table for good.
  std::shared_ptr<Run> raced;
  {
    std::unique_lock lock(processes_mutex_);
    raced = std::exchange(processes_[{session_id, name}], run);
  }
  if (raced) {
    // A start of the same name ran at the same time: its process would otherwise run on unlisted.
    raced->stopped = true;
    raced->child->terminate_group(kStopGrace);
    signal_stop(raced);
    logger()->info("Stopped process '{}' for session {}", name, session_id);
  }
  {
    std::lock_guard lock(runs_mutex_);
    runs_.push_back(run);
  }
  const int out_fd = run->child->release_stdout();
  const int err_fd = run->child->release_stderr();
  run->readers_running = 2;
  // Each thread holds its own copy of the sender and drops it when it ends.
  // The readers hold the log file; it closes once neither it nor the file table holds it.
  run->out_reader = std::thread(
      [this, run, log_file, out_fd, s = log_sender] { read_output(run, s, *log_file, out_fd, "stdout"); });
  run->err_reader = std::thread(
      [this, run, log_file, err_fd, s = log_sender] { read_output(run, s, *log_file, err_fd, "stderr"); });
  run->watcher = std::thread([this, run, s = std::move(log_sender)] { watch(run, s); });

  logger()->info("Started process '{}' for session {}: {} (PORT={}, log={})", name, session_id, command, port,
                 log_path.string());
}

void ProcessManager::read_output(const std::shared_ptr<Run>& run, const LogSender& sender, LogFile& file, int fd,
                                 const char* stream) {
  std::string pending;
  char buf[8192];
  size_t scanned = 0;
  bool done = false;
  auto emit = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that is not UTF-8 is recorded with its bad bytes replaced: stopping here would close
    // the pipe and the process would die of SIGPIPE at its next write.
    if (!utf8::is_valid(line)) line = utf8::to_valid(line);
    record_line(run, sender, &file, LogLine{now_rfc3339(), stream, run->name, std::move(line)});
    return true;
  };
  while (!done) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {run->cancel_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) {
      if (!pending.empty()) emit(std::move(pending));
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
      if (!emit(pending.substr(start, nl - start))) {
        done = true;
        break;
      }
      start = nl + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
  ::close(fd);
  {
    std::lock_guard lock(run->state_mutex);
    --run->readers_running;
  }
  run->state_cv.notify_all();
}

void ProcessManager::record_line(const std::shared_ptr<Run>& run, const LogSender& sender, LogFile* file,
                                 const LogLine& line) {
  if (file) {
    std::lock_guard lock(file->mutex);
    const std::string text = "[" + line.timestamp + "] [" + line.stream + "] " + line.line + "\n";
    size_t off = 0;
    while (off < text.size()) {
      ssize_t w = ::write(file->fd, text.data() + off, text.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        logger()->warn("Failed to write to log file: {}", std::strerror(errno));
        break;
      }
      off += static_cast<size_t>(w);
    }
  }
  store_line(run->session_id, line, false);
  if (!sender) return;
  try {
    sender(run->session_id, line);
  } catch (...) {
    logger()->warn("Log sender failed for session {}: {}", run->session_id, current_error_chain());
  }
}

void ProcessManager::store_line(const std::string& session_id, const LogLine& line, bool create_list) {
  std::unique_lock lock(lines_mutex_);
  auto it = lines_.find(session_id);
  if (it == lines_.end()) {
    if (!create_list) return;
    it = lines_.try_emplace(session_id).first;
  }
  it->second.push_back(line);
  while (it->second.size() > kLineLimit) it->second.pop_front();
}

void ProcessManager::watch(const std::shared_ptr<Run>& run, const LogSender& sender) {
  const bool ended = run->child->wait_exit_or(run->stop_fd);
  if (!ended) {
    // Stopped: make sure of the whole group, then reap.
    run->child->terminate_group(kStopGrace);
    run->child->kill();
    run->child->reap();
  } else {
    const auto status = run->child->reap();
    logger()->info("Process {} for session {} exited: {}", run->name, run->session_id, describe(status));
    {
      // The exit comes after the program's last lines.
      std::unique_lock lock(run->state_mutex);
      run->state_cv.wait_for(lock, kOutputDrainLimit, [&] { return run->readers_running == 0; });
    }
    if (status && !status->success() && !run->stopped) {
      const std::string code = status->exit_code >= 0 ? std::to_string(status->exit_code) : "signal";
      // Exit lines go to the list and the sender only, not to the file.
      record_line(run, sender, nullptr, LogLine{now_rfc3339(), "exit", run->name,
                               fmt::format("Process '{}' exited with code {}", run->name, code)});
    }
  }

  bool session_has_others = false;
  {
    std::unique_lock lock(processes_mutex_);
    // A newer start under the same name may have put its own entry there: leave that one.
    auto it = processes_.find({run->session_id, run->name});
    if (it != processes_.end() && it->second == run) processes_.erase(it);
    auto next = processes_.lower_bound({run->session_id, std::string()});
    session_has_others = next != processes_.end() && next->first.first == run->session_id;
  }
  if (ended && !run->stopped && !session_has_others) {
    {
      std::lock_guard lock(idle_->mutex);
      idle_->queue.push_back(run->session_id);
    }
    idle_->cv.notify_all();
    std::unique_lock lock(files_mutex_);
    files_.erase(run->session_id);
  }
  {
    std::lock_guard lock(run->state_mutex);
    run->watcher_done = true;
  }
}

void ProcessManager::signal_stop(const std::shared_ptr<Run>& run) { notify_fd(run->stop_fd); }

std::vector<pid_t> ProcessManager::session_pids(const std::string& session_id) const {
  std::vector<pid_t> out;
  std::shared_lock lock(processes_mutex_);
  for (auto it = processes_.lower_bound({session_id, std::string()});
       it != processes_.end() && it->first.first == session_id; ++it)
    if (it->second->child && it->second->child->pid() > 0) out.push_back(it->second->child->pid());
  return out;
}

void ProcessManager::stop_named_process(const std::string& session_id, const std::string& name) {
  std::unique_lock lock(processes_mutex_);
  auto it = processes_.find({session_id, name});
  if (it == processes_.end()) return;
  auto run = it->second;
  processes_.erase(it);
  run->stopped = true;
  run->child->terminate_group(kStopGrace);
  signal_stop(run);
  logger()->info("Stopped process '{}' for session {}", name, session_id);
}

void ProcessManager::stop_all_processes(const std::string& session_id) {
  std::vector<std::shared_ptr<Run>> removed;
  {
    std::unique_lock lock(processes_mutex_);
    for (auto it = processes_.lower_bound({session_id, std::string()});
         it != processes_.end() && it->first.first == session_id;) {
      removed.push_back(it->second);
      it = processes_.erase(it);
    }
  }
  for (auto& run : removed) {
    run->stopped = true;
    run->child->terminate_group(kStopGrace);
    signal_stop(run);
    logger()->info("Stopped process '{}' for session {}", run->name, session_id);
  }
  std::unique_lock lock(files_mutex_);
  files_.erase(session_id);
}

void ProcessManager::shutdown_all() {
  std::map<ProcessKey, std::shared_ptr<Run>> taken;
  {
    std::unique_lock lock(processes_mutex_);
    taken.swap(processes_);
  }
  for (auto& [key, run] : taken) {
    run->child->terminate_group(kStopGrace);
    signal_stop(run);
    logger()->info("Shutdown process '{}' for session {}", key.second, key.first);
  }
  std::unique_lock lock(files_mutex_);
  files_.clear();
}

void ProcessManager::kill_all_now() {
  std::lock_guard lock(runs_mutex_);
  for (auto& run : runs_) run->child->kill_group();
}

void ProcessManager::add_log_line(const std::string& session_id, const LogLine& line) {
  store_line(session_id, line, true);
}

void ProcessManager::clear_logs(const std::string& session_id) {
  std::unique_lock lock(lines_mutex_);
  if (auto it = lines_.find(session_id); it != lines_.end()) it->second.clear();
}

std::vector<LogLine> ProcessManager::session_lines(const std::string& session_id) const {
  std::shared_lock lock(lines_mutex_);
  auto it = lines_.find(session_id);
  if (it == lines_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void ProcessManager::remove_exit_lines(const std::string& session_id) {
  std::unique_lock lock(lines_mutex_);
  if (auto it = lines_.find(session_id); it != lines_.end())
    std::erase_if(it->second, [](const LogLine& line) { return line.stream == "exit"; });
}

std::vector<std::string> ProcessManager::process_names(const std::string& session_id) const {
  std::shared_lock lock(processes_mutex_);
  std::vector<std::string> names;
  for (auto it = processes_.lower_bound({session_id, std::string()});
       it != processes_.end() && it->first.first == session_id; ++it)
    names.push_back(it->first.second);
  return names;
}

std::vector<std::pair<std::string, std::string>> ProcessManager::process_keys(
    const std::set<std::string>& session_ids) const {
  std::shared_lock lock(processes_mutex_);
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& [key, run] : processes_)
    if (session_ids.contains(key.first)) keys.push_back(key);
  return keys;
}

std::optional<SessionIdleReceiver> ProcessManager::take_session_idle_rx() {
  std::lock_guard lock(idle_rx_mutex_);
  if (idle_rx_taken_) return std::nullopt;
  idle_rx_taken_ = true;
  return SessionIdleReceiver(idle_);
}

}  // namespace vornelith::process
