#include "pty/pty_manager.hpp"

#include <linux/close_range.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/file_limit.hpp"
#include "common/log.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "agents/command_resolution.hpp"
#include "events/events.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "state/database_slot.hpp"

extern char** environ;

namespace vornelith::pty {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

auto logger() { return log::get("vornelith::pty"); }

std::string errno_text(int err) { return std::strerror(err); }

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

std::string trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool iequals_path(std::string_view name) {
  if (name.size() != 4) return false;
  std::string lower = utf8::to_lower(name);
  return lower == "path";
}

void emit(const PtyShared& shared, std::string_view name, const codec::Json& payload) {
  if (shared.app) events::emit_event(*shared.app->events, name, payload);
}

void emit_exit(const PtyShared& shared) { emit(shared, "pty:exit:" + shared.key, codec::Json()); }

void emit_state(const PtyShared& shared, AgentState state) {
  codec::Json payload = codec::Json::object();
  payload["sessionId"] = shared.key;
  payload["state"] = std::string(agent_state_to_string(state));
  emit(shared, "session:state_changed", payload);
}

void emit_branch(const PtyShared& shared, const std::optional<std::string>& branch) {
  codec::Json payload = codec::Json::object();
  payload["sessionId"] = shared.key;
  payload["branchName"] = branch ? codec::Json(*branch) : codec::Json();
  emit(shared, "session:branch_changed", payload);
}

bool ends_turn(AgentState before, AgentState after) {
  return before == AgentState::Working && (after == AgentState::Idle || after == AgentState::Permission);
}

// Called with the detector lock held; takes the continuity lock inside it.
void close_turn(PtyShared& shared) {
  SessionContinuitySnapshot snapshot;
  {
    std::lock_guard lock(shared.continuity_mutex);
    auto& c = shared.continuity;
    if (c.pending_turns <= 0) return;
    c.pending_turns -= 1;
    c.snapshot.agent_turn_seq = c.snapshot.agent_turn_seq ? *c.snapshot.agent_turn_seq + 1 : 1;
    snapshot = c.snapshot;
  }
  spawn_persist_session_continuity_snapshot(shared.app ? &*shared.app : nullptr, shared.key, snapshot);
}

// Chunks of output on their way from the reader to the publisher. The reader only reads and
// hands each chunk on: whatever it does between two reads the kernel's terminal layer waits for
// (its buffer towards the reader holds 4 KiB), so work there slowed the program's output itself.
class OutputQueue {
 public:
  // Hands `chunk` on and gives back an empty buffer for the next read (one the publisher is done
  // with, when there is one). Waits while the queue is full: a publisher that cannot keep up
  // slows the program's output rather than filling memory.
  std::string push(std::string chunk) {
    std::unique_lock lock(mutex_);
    if (queue_.size() >= kChunks) {
      reader_waiting_ = true;
      room_.wait(lock, [&] { return queue_.size() < kChunks; });
      reader_waiting_ = false;
    }
    queue_.push_back(std::move(chunk));
    // A wake-up costs the reader a system call: a publisher asleep is woken once, and one napping
    // only when the queue is half full.
    if (publisher_ == Publisher::Asleep || (publisher_ == Publisher::Napping && queue_.size() >= kChunks / 2)) {
      publisher_ = Publisher::Busy;
      ready_.notify_one();
    }
    if (spare_.empty()) return {};
    std::string next = std::move(spare_.back());
    spare_.pop_back();
    return next;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    publisher_ = Publisher::Busy;
    ready_.notify_one();
  }

  // Gives back the buffers of `batch` and takes every queued chunk into it; false once closed
  // with nothing left.
  bool pop(std::deque<std::string>& batch) {
    std::unique_lock lock(mutex_);
    for (auto& chunk : batch) {
      if (spare_.size() >= kChunks) break;
      chunk.clear();
      spare_.push_back(std::move(chunk));
    }
    const bool after_batch = !batch.empty();
    batch.clear();
    auto ready = [&] { return !queue_.empty() || closed_; };
    if (after_batch && !closed_ && queue_.size() < kChunks / 2) {
      // After a batch, a nap: output that streams gathers meanwhile and goes out in one batch,
      // with no wake-up for the reader to pay. A spin instead (a look at the queue, yielding)
      // slowed the program's own output by up to a tenth on a busy machine. The first chunk
      // after a quiet spell (a keystroke's echo) still wakes the publisher at once.
      publisher_ = Publisher::Napping;
      const auto until = std::chrono::steady_clock::now() + kNap;
      while (publisher_ == Publisher::Napping) {
        if (ready_.wait_until(lock, until) == std::cv_status::timeout) break;
      }
    }
    // The reader marks the publisher busy as it wakes it; a spurious wake-up goes back to sleep.
    while (!ready()) {
      publisher_ = Publisher::Asleep;
      ready_.wait(lock);
    }
    publisher_ = Publisher::Busy;
    if (queue_.empty()) return false;
    batch.swap(queue_);
    if (reader_waiting_) room_.notify_one();
    return true;
  }

 private:
  static constexpr size_t kChunks = 64;
  static constexpr std::chrono::microseconds kNap{250};
  enum class Publisher { Busy, Napping, Asleep };
  std::mutex mutex_;
  std::condition_variable ready_;  // the publisher waits for chunks
  std::condition_variable room_;   // the reader waits for room
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;  // buffers the publisher is done with
  bool closed_ = false;
  Publisher publisher_ = Publisher::Busy;
  bool reader_waiting_ = false;
};

constexpr size_t kPublishBytes = 64 * 1024;

// Feeds the state detector `text`, known to be valid UTF-8.
void detect_text(PtyShared& shared, std::string_view text) {
  std::lock_guard detector_lock(shared.detector_mutex);
  AgentState before = shared.detector->state();
  auto changed = shared.detector->feed(text);
  if (!changed) return;
  if (ends_turn(before, *changed)) close_turn(shared);
  if (shared.recording_sender) {
    shared.recording_sender->send(recording::State{std::string(agent_state_to_string(*changed))});
  }
  emit_state(shared, *changed);
}

// The state detector reads text: a chunk that is not valid UTF-8 is not fed to it.
void detect(PtyShared& shared, std::string_view chunk) {
  if (utf8::is_valid(chunk)) detect_text(shared, chunk);
}

// One chunk of output, as every reader of the terminal sees it (the detector apart).
void publish(PtyShared& shared, std::string_view chunk) {
  // The tape first: output anyone can see (interface, scrollback) is already queued for the
  // writer, so a capture asked for after seeing it holds it.
  if (shared.recording_sender) shared.recording_sender->send(recording::Output{std::string(chunk)});
  // The scrollback before the event, likewise: whoever saw the output (a guest who joins on it,
  // a window that attaches) finds it in the scrollback it asks for next.
  {
    std::lock_guard lock(shared.scrollback_mutex);
    shared.scrollback.append(chunk);
  }
  if (shared.app) events::emit_pty_data(*shared.app->events, shared.key, chunk);
}

// Chunks that queued up while the publisher was busy go out joined, up to kPublishBytes: as one
// longer read would have, with one event, tape line and detector pass for them all. Where the
// joined text is not valid UTF-8, the detector is fed the chunks as they were read, so that bytes
// it refuses in one chunk do not hide the text of the others from it.
void run_publisher(PtyShared& shared, OutputQueue& queue) {
  std::deque<std::string> batch;
  std::string joined;
  while (queue.pop(batch)) {
    for (size_t i = 0; i < batch.size();) {
      if (i + 1 == batch.size() || batch[i].size() + batch[i + 1].size() > kPublishBytes) {
        publish(shared, batch[i]);
        detect(shared, batch[i++]);
        continue;
      }
      const size_t first = i;
      joined.clear();
      while (i < batch.size() && joined.size() + batch[i].size() <= kPublishBytes) joined += batch[i++];
      publish(shared, joined);
      if (utf8::is_valid(joined)) {
        detect_text(shared, joined);
      } else {
        for (size_t k = first; k < i; ++k) detect(shared, batch[k]);
      }
    }
  }
}

// The output reader: runs until the terminal's output ends; owns `fd`. Its publisher announces
// each chunk in order; the end is announced after the last of them. `done` is set once the reader
// has let go of the terminal (and so of the application state it holds), for whoever stops it.
void run_reader(std::shared_ptr<PtyShared> shared, int fd, std::promise<void> done) {
  OutputQueue queue;
  std::thread publisher([&] { run_publisher(*shared, queue); });
  std::string buffer;
  while (true) {
    buffer.resize(kReadChunk);
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EIO) {
      logger()->warn("PTY read error for session {}: {}", shared->key, errno_text(errno));
      break;
    }
    if (n <= 0) {
      // EIO: every holder of the terminal's other side has closed it, the end of the output.
      logger()->info("PTY reader EOF for session {}", shared->key);
      break;
    }
    buffer.resize(static_cast<size_t>(n));
    buffer = queue.push(std::move(buffer));
  }
  ::close(fd);
  queue.close();
  publisher.join();
  if (!shared->exited.exchange(true)) emit_exit(*shared);
  shared.reset();
  done.set_value();
}

bool exit_waiter_round(PtyShared& shared) {
  if (shared.exited.load()) return false;
  bool exited;
  {
    std::lock_guard lock(shared.child_mutex);
    exited = !shared.child || shared.child->try_wait();
  }
  if (!exited) return true;
  if (!shared.exited.exchange(true)) {
    logger()->info("Child process exited for session {} (detected by waiter)", shared.key);
    emit_exit(shared);
  }
  return false;
}

bool idle_ticker_round(PtyShared& shared) {
  if (shared.exited.load()) return false;
  std::optional<AgentState> changed;
  {
    // Every change is announced under the detector lock (here, in the reader, on input): a change
    // made by another thread right after this one cannot be announced before it.
    std::lock_guard lock(shared.detector_mutex);
    AgentState before = shared.detector->state();
    changed = shared.detector->check_timeout();
    if (!changed) return true;
    if (ends_turn(before, *changed)) close_turn(shared);
    emit_state(shared, *changed);
  }
  if (*changed == AgentState::Idle && shared.worktree_path) {
    auto branch = read_worktree_branch(*shared.worktree_path);
    {
      std::lock_guard lock(shared.branch_mutex);
      if (shared.last_known_branch == branch) return true;
      shared.last_known_branch = branch;
    }
    emit_branch(shared, branch);
  }
  return true;
}

// The program's environment as name=value texts: ours (when inherited), with `settings` applied
// in order.
std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& settings,
                                           bool inherit) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = inherit ? environ : nullptr; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (env.emplace(name, std::string(entry.substr(eq + 1))).second) order.push_back(name);
  }
  for (const auto& [name, value] : settings) {
    if (env.insert_or_assign(name, value).second) order.push_back(name);
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + env[name]);
  return out;
}

// The program to execute: a name with a "/" as it is, else the first executable on `path_value`.
std::optional<std::string> resolve_program(const std::string& command, const std::string& path_value,
                                           const std::string& cwd) {
  if (command.empty()) return std::nullopt;
  if (command.find('/') != std::string::npos) {
    stdfs::path p(command);
    if (p.is_relative()) p = stdfs::path(cwd) / p;
    return ::access(p.c_str(), X_OK) == 0 ? std::optional<std::string>(p.string()) : std::nullopt;
  }
  size_t start = 0;
  while (true) {
    size_t colon = path_value.find(':', start);
    std::string dir = path_value.substr(start, colon == std::string::npos ? colon : colon - start);
    // Only absolute entries: an empty or relative one would find the command in the terminal's
    // directory (a worktree the agent writes).
    stdfs::path candidate = stdfs::path(dir) / command;
    struct stat st {};
    if (dir.starts_with('/') && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

struct Started {
  int master = -1;
  pid_t pid = -1;
};

// Opens the terminal pair and starts the program on its other side. Throws internal Errors.
Started start_in_terminal(const std::string& program, const std::vector<std::string>& argv_texts,
                          const std::vector<std::string>& env_texts, const std::string& cwd, uint16_t cols,
                          uint16_t rows, std::string_view preface) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw Error::internal("Failed to open PTY: " + errno_text(errno));
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    int err = errno;
    ::close(master);
    throw Error::internal("Failed to open PTY: " + errno_text(err));
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int err = errno;
    ::close(master);
    throw Error::internal("Failed to open PTY: " + errno_text(err));
  }
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ::ioctl(master, TIOCSWINSZ, &ws);

  // The suspend character would stop the agent with nobody to resume it.
  struct termios attrs {};
  if (::tcgetattr(master, &attrs) == 0) {
    attrs.c_cc[VSUSP] = 0;
    if (::tcsetattr(master, TCSANOW, &attrs) != 0) logger()->warn("Failed to disable VSUSP on PTY master fd");
  }

  std::vector<char*> argv;
  for (const auto& a : argv_texts) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env_texts) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(slave);
    ::close(master);
    throw Error::internal("Failed to spawn command: " + errno_text(err));
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD}) signal(sig, SIG_DFL);
    int err = 0;
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0) err = errno;
    if (err == 0 && (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0)) err = errno;
    if (err == 0 && ::chdir(cwd.c_str()) != 0) err = errno;
    // The terminal's first lines, shown before its program's own output.
    for (size_t done = 0; err == 0 && done < preface.size();) {
      const ssize_t n = ::write(1, preface.data() + done, preface.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // The agent gets its terminal and nothing else of ours (see exec_child).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    file_limit::restore_in_child();
    if (err == 0) {
      ::execve(program.c_str(), argv.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    exit_forked_child(127);
  }
  int fork_err = errno;
  ::close(report[1]);
  ::close(slave);
  if (pid < 0) {
    ::close(report[0]);
    ::close(master);
    throw Error::internal("Failed to spawn command: " + errno_text(fork_err));
  }
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    throw Error::internal("Failed to spawn command: " + errno_text(child_err));
  }
  return {master, pid};
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += codec::Json(utf8::to_valid(items[i])).dump();
  }
  return out + "]";
}

}  // namespace

// ----- ScrollbackBuffer -----

void ScrollbackBuffer::append(std::string_view bytes) {
  if (bytes.size() >= cap_) {
    bytes_.assign(bytes.substr(bytes.size() - cap_));
    oldest_ = 0;
    return;
  }
  if (bytes_.size() != cap_) {
    // Still filling, or longer than the cap after a replace: in order, trimmed once.
    bytes_.append(bytes);
    if (bytes_.size() > cap_) bytes_.erase(0, bytes_.size() - cap_);
    return;
  }
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), cap_ - oldest_);
    std::memcpy(bytes_.data() + oldest_, bytes.data(), n);
    oldest_ = (oldest_ + n) % cap_;
    bytes.remove_prefix(n);
  }
}

void ScrollbackBuffer::replace(std::string bytes) {
  bytes_ = std::move(bytes);
  oldest_ = 0;
}

std::string ScrollbackBuffer::contents() const {
  if (oldest_ == 0) return bytes_;
  std::string out;
  out.reserve(bytes_.size());
  out.append(bytes_, oldest_, std::string::npos);
  out.append(bytes_, 0, oldest_);
  return out;
}

// ----- PeriodicTask, ChildProcess -----

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<bool()> round) {
  thread_ = std::thread([this, interval, round = std::move(round)] {
    while (true) {
      {
        std::unique_lock lock(mutex_);
        if (cv_.wait_for(lock, interval, [&] { return cancelled_; })) return;
      }
      if (!round()) return;
    }
  });
}

PeriodicTask::~PeriodicTask() { cancel(); }

void PeriodicTask::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  // Nobody waits for it any more; reap it in the background once it ends so no zombie stays.
  pid_t pid = pid_;
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

bool ChildProcess::try_wait() {
  if (reaped_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
    return true;
  }
  return false;
}

void ChildProcess::kill() {
  if (reaped_) return;
  if (sandbox_launcher_) {
    ::kill(pid_, SIGQUIT);
    for (int i = 0; i < 50; ++i) {
      if (try_wait()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::kill(pid_, SIGKILL);
}

// ----- the registry -----

struct PtyManager::Entry {
  std::shared_ptr<PtyShared> shared;
  std::unique_ptr<PeriodicTask> ticker;
  std::unique_ptr<PeriodicTask> exit_waiter;
  std::shared_ptr<recording::RecordingHandle> recording;
  std::vector<std::shared_ptr<void>> held;
  std::future<void> reader_done;

  ~Entry() {
    if (ticker) ticker->cancel();
    if (exit_waiter) exit_waiter->cancel();
    if (shared && shared->master_fd >= 0) {
      ::close(shared->master_fd);
      shared->master_fd = -1;
    }
    held.clear();
  }
};

PtyManager::PtyManager(PtyManagerOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

PtyManager::~PtyManager() = default;

void PtyManager::set_app_handle(std::optional<state::AppState> app) {
  std::unique_lock lock(app_mutex_);
  app_ = std::move(app);
}

std::optional<state::AppState> PtyManager::app_handle() const {
  std::shared_lock lock(app_mutex_);
  return app_;
}

std::shared_ptr<PtyManager::Entry> PtyManager::find(std::string_view key) const {
  std::lock_guard lock(registry_mutex_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

SessionContinuitySnapshot PtyManager::effective_continuity_snapshot(std::string_view base_session) const {
  if (auto running = get_continuity_snapshot(base_session)) return *running;
  auto app = app_handle();
  if (!app) return {};
  std::shared_lock slot(app->database_slot->mutex);
  if (!app->database_slot->database) return {};
  try {
    if (auto row = db::get_session_transactional_state(*app->database_slot->database, base_session)) {
      return {row->agent_turn_seq, row->command_seq};
    }
  } catch (const std::exception&) {
  }
  return {};
}

void PtyManager::spawn(const PtySpawnRequest& request, std::vector<std::shared_ptr<void>> held) {
  const std::string& key = request.key;
  const std::string trimmed = trim(request.cwd);
  std::error_code ec;
  if (trimmed.empty() || !stdfs::is_directory(trimmed, ec)) {
    throw Error::invalid_operation(fmt::format(
        "PTY spawn refused: cwd is missing or not a directory (session={}, cwd={}). Refusing to fall "
        "through to the user's home folder.",
        key, codec::Json(utf8::to_valid(trimmed)).dump()));
  }
  {
    // The key is held from this check until the terminal is registered or the spawn fails, so two
    // overlapping spawns of one key never both start a program.
    std::lock_guard lock(registry_mutex_);
    if (sessions_.count(key) > 0 || reserved_.count(key) > 0) {
      throw Error::invalid_operation("PTY already running for session " + key);
    }
    reserved_.insert(key);
  }
  struct Release {
    PtyManager* self;
    const std::string& key;
    ~Release() {
      std::lock_guard lock(self->registry_mutex_);
      self->reserved_.erase(key);
    }
  } release{this, key};

  std::optional<stdfs::path> shim;
  try {
    shim = ruzorivuv::repo_path::git_shim_dir();
  } catch (const std::exception& e) {
    logger()->warn("git shim unavailable for session {}: {}", key, e.what());
  }
  std::vector<std::string> args = prepare_agent_history_for_spawn(request.agent_type, request.args, request.cwd,
                                                              request.opencode_runs, request.agent_own_dir);

  // The environment, each setting replacing an earlier one of its name.
  std::vector<std::pair<std::string, std::string>> settings;
  const char* own_path = std::getenv("PATH");
  std::string effective_path = own_path ? own_path : "";
  auto extra = agents::extra_search_dirs();
  if (shim || !extra.empty()) {
    if (auto composed = compose_prefixed_path(shim, extra, own_path ? own_path : "")) {
      settings.emplace_back("PATH", *composed);
      effective_path = *composed;
    }
  }
  settings.emplace_back("TERM", "xterm-256color");
  settings.emplace_back("GIT_TERMINAL_PROMPT", "0");
  settings.emplace_back("SSH_ASKPASS", "/usr/bin/false");
  settings.emplace_back("SSH_ASKPASS_REQUIRE", "force");
  auto safe = git_safe_directory_env(request.worktree_path, request.env);
  for (auto& pair : safe) settings.push_back(pair);
  for (auto& pair : session_objects_env(request.worktree_path)) settings.push_back(pair);
  if (request.agent_type == "claude-code") settings.emplace_back("DISABLE_AUTOUPDATER", "1");
  std::optional<std::string> kept_path;
  if (request.env) {
    for (const auto& [name, value] : *request.env) {
      if (iequals_path(name)) {
        kept_path = value;
        continue;
      }
      // The computed count covers the pairs numbered after the one supplied, so it wins.
      if (!safe.empty() && utf8::to_lower(name) == "git_config_count") continue;
      settings.emplace_back(name, value);
    }
  }
  if (kept_path) {
    auto extra_again = agents::extra_search_dirs();
    if (auto composed = compose_prefixed_path(shim, extra_again, *kept_path)) {
      settings.emplace_back(std::string(path_env_key()), *composed);
      effective_path = *composed;
    }
  }
  auto env_texts = build_environment(settings, request.inherit_env);

  auto program = resolve_program(request.command, effective_path, request.cwd);
  if (!program) {
    throw Error::internal(fmt::format("Failed to spawn command: Unable to spawn {} because it doesn't exist on "
                                      "the filesystem or is not executable",
                                      request.command));
  }
  std::vector<std::string> argv{request.command};
  argv.insert(argv.end(), args.begin(), args.end());
  Started started =
      start_in_terminal(*program, argv, env_texts, request.cwd, request.cols, request.rows, request.preface);
  int reader_fd = ::fcntl(started.master, F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) {
    int err = errno;
    ::kill(started.pid, SIGKILL);
    ::waitpid(started.pid, nullptr, 0);
    ::close(started.master);
    throw Error::internal("Failed to clone PTY reader: " + errno_text(err));
  }

  auto shared = std::make_shared<PtyShared>();
  shared->key = key;
  shared->app = app_handle();
  shared->master_fd = started.master;
  // A sandboxed terminal's program is the launcher (its environment is never the application's).
  shared->child = std::make_unique<ChildProcess>(started.pid, !request.inherit_env);
  if (shared->app) shared->continuity.snapshot = effective_continuity_snapshot(base_session_id(key));
  shared->detector = std::make_unique<StateDetector>(request.agent_type, options_.detector_clock);
  shared->worktree_path = request.worktree_path;
  if (request.worktree_path) shared->last_known_branch = read_worktree_branch(*request.worktree_path);

  auto entry = std::make_shared<Entry>();
  entry->shared = shared;
  entry->held = std::move(held);
  if (request.record) {
    if (!request.data_dir) {
      logger()->warn("Recording enabled but no data_dir for session {}", key);
    } else {
      try {
        recording::RecordingConfig config;
        if (shared->app) config.events = shared->app->events;
        config.key = key;
        config.agent_type = request.agent_type;
        config.recordings_dir = *request.data_dir / "recordings";
        config.cols = request.cols;
        config.rows = request.rows;
        config.clock = options_.recording_clock;
        config.rewrite = options_.recording_rewrite;
        entry->recording = std::make_shared<recording::RecordingHandle>(recording::start_recording(std::move(config)));
        shared->recording_sender = entry->recording->sender();
        logger()->info("Recording started for session {}", key);
      } catch (const std::exception& e) {
        logger()->warn("Failed to start recording for session {}: {}", key, e.what());
      }
    }
  }

  std::promise<void> reader_done;
  entry->reader_done = reader_done.get_future();
  std::thread(run_reader, shared, reader_fd, std::move(reader_done)).detach();
  entry->ticker = std::make_unique<PeriodicTask>(options_.idle_tick, [shared] { return idle_ticker_round(*shared); });
  entry->exit_waiter =
      std::make_unique<PeriodicTask>(options_.exit_poll, [shared] { return exit_waiter_round(*shared); });

  std::optional<std::string> announce;
  if (request.worktree_path) announce = read_worktree_branch(*request.worktree_path);
  {
    std::lock_guard lock(registry_mutex_);
    sessions_[key] = entry;
  }
  if (announce) emit_branch(*shared, announce);
  logger()->info("Spawned PTY for session {}: {} {}", key, request.command, quoted_list(args));
}

std::string PtyManager::get_scrollback(std::string_view key) const {
  auto entry = find(key);
  if (!entry) return {};
  std::lock_guard lock(entry->shared->scrollback_mutex);
  return entry->shared->scrollback.contents();
}

bool PtyManager::is_running(std::string_view key) const { return find(key) != nullptr; }

std::vector<pid_t> PtyManager::session_pids(std::string_view session_id) const {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(registry_mutex_);
    for (const auto& [key, entry] : sessions_)
      if (key == session_id || (key.size() > session_id.size() && key.starts_with(session_id) &&
                                key[session_id.size()] == ':'))
        entries.push_back(entry);
  }
  std::vector<pid_t> out;
  for (const auto& entry : entries) {
    std::lock_guard lock(entry->shared->child_mutex);
    if (entry->shared->child && entry->shared->child->pid() > 0) out.push_back(entry->shared->child->pid());
  }
  return out;
}

std::optional<SessionContinuitySnapshot> PtyManager::get_continuity_snapshot(std::string_view key) const {
  auto entry = find(key);
  if (!entry) return std::nullopt;
  std::lock_guard lock(entry->shared->continuity_mutex);
  return entry->shared->continuity.snapshot;
}

bool PtyManager::send_recording_keyframe(std::string_view key, std::string_view bytes) const {
  auto entry = find(key);
  if (!entry || !entry->shared->recording_sender) return false;
  entry->shared->recording_sender->send(recording::Keyframe{std::string(bytes)});
  return true;
}

recording::CaptureFilePtr PtyManager::capture_recording_bytes(std::string_view key) const {
  auto entry = find(key);
  if (!entry || !entry->shared->recording_sender) return nullptr;
  auto sender = *entry->shared->recording_sender;
  entry.reset();
  auto reply = std::make_shared<recording::CaptureReply>();
  if (!sender.send(recording::CaptureRequest{reply})) return nullptr;
  recording::CaptureReply::Outcome outcome;
  // Behind a flood of output the writer may take longer than the limit to reach the request:
  // waited for as long as it keeps handling events, given up on once it stalls for the limit.
  switch (reply->wait(options_.capture_limit, outcome, [&sender] { return sender.handled(); })) {
    case recording::CaptureReply::Wait::Answered:
      if (outcome.chunk) return outcome.chunk;
      throw recording::CaptureNotCut(fmt::format(
          "capture_recording_bytes: writer failed to rotate recording for session {}: {}", key, outcome.error));
    case recording::CaptureReply::Wait::Dropped:
      throw Error::internal(fmt::format("capture_recording_bytes: writer dropped responder for session {}", key));
    case recording::CaptureReply::Wait::TimedOut:
      break;
  }
  throw Error::internal(fmt::format("capture_recording_bytes: writer did not respond within {} for session {}",
                                    limit_text(options_.capture_limit), key));
}

bool PtyManager::restore_recording_bytes_after_failed_capture(std::string_view key,
                                                              recording::CaptureFilePtr chunk) const {
  auto entry = find(key);
  if (!entry || !entry->shared->recording_sender) return false;
  auto sender = *entry->shared->recording_sender;
  entry.reset();
  auto reply = std::make_shared<recording::RestoreReply>();
  if (!sender.send(recording::RestoreRequest{std::move(chunk), reply})) return false;
  if (reply->wait(options_.capture_limit)) return true;
  return false;
}

void PtyManager::update_last_known_branch(std::string_view key, std::optional<std::string> branch) {
  auto entry = find(key);
  if (!entry) return;
  std::lock_guard lock(entry->shared->branch_mutex);
  entry->shared->last_known_branch = std::move(branch);
}

std::vector<std::string> PtyManager::active_session_descriptions() const {
  std::vector<std::string> out;
  std::lock_guard lock(registry_mutex_);
  for (const auto& [key, entry] : sessions_) {
    AgentState state;
    {
      std::lock_guard detector(entry->shared->detector_mutex);
      state = entry->shared->detector->state();
    }
    // Keys start with an ASCII session id; a cut inside a character backs off to its start.
    size_t cut = std::min<size_t>(8, key.size());
    while (cut > 0 && cut < key.size() && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
    if (state == AgentState::Working) out.push_back(key.substr(0, cut) + " (working)");
    if (state == AgentState::Permission) out.push_back(key.substr(0, cut) + " (waiting for input)");
  }
  return out;
}

std::optional<AgentState> PtyManager::get_state(std::string_view key) const {
  auto entry = find(key);
  if (!entry) return std::nullopt;
  std::lock_guard lock(entry->shared->detector_mutex);
  return entry->shared->detector->state();
}

void PtyManager::write(std::string_view key, std::string_view bytes, bool submitted) {
  auto entry = find(key);
  if (!entry) {
    logger()->debug("pty write: no PTY for session {}; dropping input (teardown race)", key);
    return;
  }
  auto& shared = *entry->shared;
  bool hidden = false;
  {
    std::lock_guard lock(shared.writer_mutex);
    // A line read without echo (a password prompt) must not reach the tape or the interface.
    struct termios attrs {};
    if (::tcgetattr(shared.master_fd, &attrs) == 0) {
      hidden = (attrs.c_lflag & ICANON) && !(attrs.c_lflag & ECHO);
    }
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(shared.master_fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error::internal("PTY write error: " + errno_text(errno));
      done += static_cast<size_t>(n);
    }
    // Writes to the master are unbuffered: once write() returns, the bytes are the terminal's.
  }
  if (submitted) {
    SessionContinuitySnapshot snapshot;
    {
      std::lock_guard lock(shared.continuity_mutex);
      auto& c = shared.continuity;
      c.snapshot.command_seq = c.snapshot.command_seq ? *c.snapshot.command_seq + 1 : 1;
      c.pending_turns += 1;
      snapshot = c.snapshot;
    }
    if (shared.app) persist_session_continuity_snapshot(*shared.app, key, snapshot);
  }
  if (shared.recording_sender) shared.recording_sender->send(recording::Input{hidden ? std::string() : std::string(bytes)});
  std::lock_guard lock(shared.detector_mutex);
  if (auto changed = shared.detector->note_input(submitted)) emit_state(shared, *changed);
}

void PtyManager::resize(std::string_view key, uint16_t cols, uint16_t rows) {
  std::lock_guard lock(registry_mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    logger()->debug("pty resize: no PTY for session {}; ignoring (teardown race)", key);
    return;
  }
  auto& shared = *it->second->shared;
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(shared.master_fd, TIOCSWINSZ, &ws) != 0) {
    throw Error::internal("PTY resize error: " + errno_text(errno));
  }
  {
    std::lock_guard detector(shared.detector_mutex);
    shared.detector->note_resize();
  }
  if (shared.recording_sender) shared.recording_sender->send(recording::Resize{cols, rows});
  logger()->debug("Resized PTY for session {} to {}x{}", key, cols, rows);
}

void PtyManager::signal_user_typing(std::string_view key) {
  std::shared_ptr<PtyShared> shared;
  {
    std::lock_guard lock(registry_mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    shared = it->second->shared;
  }
  std::lock_guard detector(shared->detector_mutex);
  if (auto changed = shared->detector->note_typing()) emit_state(*shared, *changed);
}

void PtyManager::replace_scrollback(std::string_view key, std::string bytes) {
  std::lock_guard lock(registry_mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  std::lock_guard scrollback(it->second->shared->scrollback_mutex);
  it->second->shared->scrollback.replace(std::move(bytes));
}

void PtyManager::kill(std::string_view key) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(registry_mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    entry = std::move(it->second);
    sessions_.erase(it);
  }
  stop_entries({std::move(entry)}, true);
}

void PtyManager::shutdown_all() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(registry_mutex_);
    for (auto& [key, entry] : sessions_) {
      stopping_.push_back(entry->shared);
      entries.push_back(std::move(entry));
    }
    sessions_.clear();
  }
  if (entries.empty()) {
    settle_readers(entries, false, std::chrono::steady_clock::now() + options_.shutdown_recording_wait);
    return;
  }
  stop_entries(std::move(entries), false);
}

void PtyManager::kill_all_now() {
  std::vector<std::shared_ptr<PtyShared>> terminals;
  {
    std::lock_guard lock(registry_mutex_);
    for (auto& [key, entry] : sessions_) terminals.push_back(entry->shared);
    for (auto& weak : stopping_) {
      if (auto shared = weak.lock()) terminals.push_back(std::move(shared));
    }
  }
  for (auto& shared : terminals) {
    std::lock_guard lock(shared->child_mutex);
    if (shared->child && !shared->child->try_wait()) {
      // The terminal's program leads its own session and process group.
      ::kill(-shared->child->pid(), SIGKILL);
      shared->child->kill();
    }
  }
}

void PtyManager::stop_entries(std::vector<std::shared_ptr<Entry>> entries, bool single) {
  for (auto& entry : entries) {
    entry->ticker->cancel();
    entry->exit_waiter->cancel();
    auto& shared = *entry->shared;
    std::lock_guard lock(shared.child_mutex);
    if (shared.child && !shared.child->try_wait()) {
      ::kill(shared.child->pid(), SIGHUP);
      logger()->info("Sent SIGHUP to agent for session {}", shared.key);
    }
  }
  // One deadline for every terminal, so many terminals stop within the same grace.
  const auto deadline = options_.now() + options_.kill_grace;
  while (options_.now() < deadline) {
    bool all_exited = true;
    for (auto& entry : entries) {
      std::lock_guard lock(entry->shared->child_mutex);
      if (entry->shared->child && !entry->shared->child->try_wait()) {
        all_exited = false;
        break;
      }
    }
    if (all_exited) {
      if (single) {
        logger()->info("Agent exited gracefully for session {}", entries.front()->shared->key);
      } else {
        logger()->info("All agents exited gracefully");
      }
      break;
    }
    options_.sleep(options_.graceful_poll);
  }
  for (auto& entry : entries) {
    auto& shared = *entry->shared;
    {
      std::lock_guard lock(shared.child_mutex);
      if (shared.child && !shared.child->try_wait()) {
        logger()->warn("Force-killing agent for session {}", shared.key);
        shared.child->kill();
      }
    }
  }
  // Stop every recording first, then wait for the writers (and at a shutdown the readers) under
  // one deadline.
  for (auto& entry : entries) {
    if (entry->shared->recording_sender) entry->shared->recording_sender->send(recording::Stop{});
  }
  const auto wait = single ? options_.kill_recording_wait : options_.shutdown_recording_wait;
  const auto writers_deadline = std::chrono::steady_clock::now() + wait;
  for (auto& entry : entries) {
    auto& shared = *entry->shared;
    if (entry->recording) {
      auto handle = std::move(entry->recording);
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      std::thread joiner([handle, done]() mutable {
        handle->join();
        done->set_value();
      });
      if (finished.wait_until(writers_deadline) == std::future_status::ready) {
        joiner.join();
      } else {
        // A stalled writer finishes on its own; the handle it holds goes with it.
        joiner.detach();
        if (single) {
          logger()->warn("PtyManager::kill: recording writer task for session {} did not exit within 5s; "
                         "proceeding (post-kill file ops may race on Windows)",
                         shared.key);
        }
      }
    }
  }
  settle_readers(entries, single, writers_deadline);
  for (auto& entry : entries) logger()->info("Shut down PTY for session {}", entry->shared->key);
  entries.clear();
}

// The readers: each holds a copy of the application state, and one still running at the
// program's end would tear that state down beside the program's own exit. A kill leaves its
// reader draining; a shutdown waits for every one, those of earlier kills too. A reader's output
// ends once the program and whatever it left holding the terminal are gone.
void PtyManager::settle_readers(std::vector<std::shared_ptr<Entry>>& entries, bool single,
                                std::chrono::steady_clock::time_point deadline) {
  std::vector<std::future<void>> readers;
  {
    std::lock_guard lock(registry_mutex_);
    std::erase_if(draining_, [](const std::future<void>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    auto& into = single ? draining_ : readers;
    for (auto& entry : entries)
      if (entry->reader_done.valid()) into.push_back(std::move(entry->reader_done));
    if (!single) {
      for (auto& reader : draining_) readers.push_back(std::move(reader));
      draining_.clear();
    }
  }
  size_t running = 0;
  for (auto& reader : readers) running += reader.wait_until(deadline) != std::future_status::ready;
  if (running > 0) logger()->warn("{} PTY reader(s) still running: something still holds their terminals", running);
}

}  // namespace vornelith::pty
