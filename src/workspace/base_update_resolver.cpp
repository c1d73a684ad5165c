// The session's agent program resolving a blocked base update's conflicts in a scratch copy of
// the conflicted files: the command that starts it and the task that watches it. The agent runs
// once, confined to the scratch, in a process group of its own (killed with its task); its output
// goes to the run's activity log; once every file is free of conflict markers (and stays so while
// the agent lingers), the files become the checkpoint's resolutions and the update resumes.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "db/agent_configs.hpp"
#include "db/database.hpp"
#include "session_services/sandboxed_launch.hpp"
#include "environment/git2.hpp"
#include "pty/agent_state.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "semantic_diff/text_lines.hpp"
#include "semantic_merge/file_merge.hpp"
#include "session/session_manager.hpp"
#include "workspace/base_update_blocked.hpp"

namespace vornelith::workspace::base_update {

namespace {

using Kind = BaseUpdatePhase::Kind;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Hands a blocked run's conflicts to an agent program and feeds what it wrote back into the run.
// send_conflict_prompt_to_agent checks the run, seeds the scratch and builds the command, then
// starts the task while holding the run's mutex. On its own thread the task polls the child
// process and harvests the scratch, while two reader threads drain the agent's output. The task,
// the readers and the callers share the run behind that mutex, and a StopSignal lets the task's
// handle end the wait. On success the resolved bytes are stored in the run first, the mutex is
// released, and only then is the update resumed.
auto logger() { return log::get("vornelith::base_update"); }

std::string plural(size_t n) { return n == 1 ? "" : "s"; }

std::mutex& limits_mutex() {
  static std::mutex m;
  return m;
}
std::optional<ResolverLimits>& limits_override() {
  static std::optional<ResolverLimits> limits;
  return limits;
}
// A copy taken under the lock: a task receives it once at its start, so a later change of the
// limits doesn't reach a running task.
ResolverLimits current_limits() {
  std::lock_guard lock(limits_mutex());
  return limits_override().value_or(ResolverLimits{});
}

// Running resolver tasks, so tests (and nothing else) can wait for them to end.
struct TaskCounter {
  // Guards running. A waiter sleeps on ended until the count is back at zero.
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
};
TaskCounter& task_counter() {
  static TaskCounter counter;
  return counter;
}

// A pipe that wakes a sleeper or reader once stop is requested.
class StopSignal {
 public:
  StopSignal() : StopSignal(make_pipe()) {}
  void request() {
    // The flag is set before the byte is written, so a sleeper woken by the pipe already finds
    // stopped() true. The exchange lets one caller through, so a repeated request writes nothing
    // more.
    if (stopped_.exchange(true)) return;
    char one = 1;
    // No reader takes this byte out again, so the pipe stays readable and every later poll on it
    // returns at once.
    ssize_t ignored = ::write(write_.get(), &one, 1);
    (void)ignored;
  }
  bool stopped() const { return stopped_.load(); }
  int fd() const { return read_.get(); }
  // Sleeps for `d` unless stop is requested first; true when it was.
  bool sleep_for(milliseconds d) const {
    // A signal can cut the sleep short. The result is then false and the caller just looks again
    // earlier than planned.
    pollfd p{read_.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(d.count()));
    return stopped();
  }

 private:
  struct Pipe {
    int read, write;
  };
  static Pipe make_pipe() {
    int p[2];
    // Close-on-exec keeps both ends out of the agent process, which is started while this pipe is
    // open.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw Error::internal(fmt::format("pipe: {}", std::strerror(errno)));
    return {p[0], p[1]};
  }
  explicit StopSignal(Pipe p) : read_(p.read), write_(p.write) {}

  fs::UniqueFd read_;
  fs::UniqueFd write_;
  std::atomic<bool> stopped_{false};
};

// One output stream of the agent read on a thread of its own.
class StreamReader {
 public:
  using OnLine = std::function<bool(std::string_view)>;  // false: stop reading
  StreamReader(int fd, OnLine on_line, std::function<void()> on_end)
      : fd_(fd), thread_([this, on_line = std::move(on_line), on_end = std::move(on_end)] {
          run(on_line);
          if (on_end) on_end();
          done_.set_value();
        }) {}
  ~StreamReader() {
    // Stop comes before join: the thread may be blocked in poll on a stream that stays open, and
    // the join would then never return.
    stop_.request();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the stream's end for at most `limit`, then stops the reader.
  void finish(milliseconds limit) {
    // A process the agent left behind can hold the write end open after the agent is gone, so the
    // end of the stream is awaited for a limited time.
    if (done_future_.wait_for(limit) != std::future_status::ready) stop_.request();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(const OnLine& on_line) {
    std::string pending;
    char buf[8192];
    for (;;) {
      // Waiting on the stream and the stop pipe together lets a silent stream be abandoned without
      // closing its descriptor.
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Stop wins over data that is ready at the same moment, and an unfinished last line is
      // dropped.
      if (fds[1].revents) return;
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of stream and a read error are treated alike: leave the loop and deliver what is
      // pending.
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      // Hands over the complete lines and keeps the rest for the next read: "ab\ncd" delivers "ab"
      // and leaves "cd" in pending.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (!on_line(std::string_view(pending).substr(start, nl - start))) return;
      }
      pending.erase(0, start);
    }
    // The last line may lack a newline; it still counts as a line.
    if (!pending.empty()) on_line(pending);
  }

  fs::UniqueFd fd_;
  StopSignal stop_;
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
  // Declared last, so the thread starts after the descriptor, the stop signal and the promise it
  // uses have been constructed.
  std::thread thread_;
};

struct TaskInputs {
  state::AppState app;
  RunHandle handle;
  std::string session_id;
  std::string program;
  ResolverInvocation invocation;
  ResolverScratch scratch;
  std::string checkpoint_id;
  std::shared_ptr<StopSignal> stop;
  ResolverLimits limits;
};

// Compares paths and bytes in order. That works because a harvest lists files in the order of the
// scratch, so two harvests of unchanged files are equal.
bool same_resolved(const HarvestResult& a, const std::vector<std::pair<std::string, std::string>>& b) {
  return a.resolved == b;
}

// Looks at the blocked context, not at the phase; still_blocked_on checks both.
bool blocked_on(const BaseUpdateRun& run, const std::string& checkpoint_id) {
  return run.blocked && environment::oid_to_hex(run.blocked->checkpoint) == checkpoint_id;
}

// Reports an ending that leaves the run blocked; the resolved files are kept for the user.
void fail_resolver_with_partial(const TaskInputs& in, const std::string& message,
                                const std::vector<std::pair<std::string, std::string>>& partial) {
  // Takes the run's mutex itself; the callers here don't hold it.
  std::lock_guard lock(in.handle->mutex);
  auto& run = in.handle->run;
  // Once cancelled or stopped, the task leaves the run as it is, without a message or a partial
  // result.
  if (run.cancel_requested || in.stop->stopped()) return;
  // Files of this checkpoint only: a run that moved on keeps its own resolutions.
  if (blocked_on(run, in.checkpoint_id)) {
    for (const auto& [path, bytes] : partial) run.blocked->resolved_overrides[path] = bytes;
  }
  run.resolver_task.reset();
  run.agent_active_for.reset();
  set_blocked_phase_agent_active(run, std::nullopt);
  run.push_activity("agent", message, in.checkpoint_id);
  publish_state(in.app, run, in.session_id);
}

void fail_resolver(const TaskInputs& in, const std::string& message) { fail_resolver_with_partial(in, message, {}); }

std::string ended_early_message(const std::string& stderr_text) {
  return stderr_text.empty() ? std::string("The resolver agent stopped without finishing - the files were left as they were.")
                             : fmt::format("The resolver agent stopped early: {}", stderr_text);
}

std::string trimmed(const std::string& text) {
  return std::string(semantic_diff::trim_white_space(utf8::to_valid(text)));
}

void run_conflict_resolver_agent(const TaskInputs& in) {
  // Declared first and so destroyed last, after the readers are joined and the agent's process
  // group has been dealt with.
  auto guard = in.scratch.cleanup_guard();
  const auto& limits = in.limits;
  // A clock in the limits replaces the time used for the deadlines, but not the real sleep between
  // two polls.
  auto now = [&] { return limits.clock ? limits.clock() : Clock::now(); };
  auto cancelled = [&] {
    // The stop flag is atomic, so this check needs no lock; the run's own flag does.
    if (in.stop->stopped()) return true;
    std::lock_guard lock(in.handle->mutex);
    return in.handle->run.cancel_requested;
  };

  // The user's own decisions resumed the run past this checkpoint: the agent's work is moot, and
  // the run must not keep a task (or take its entries) that belongs to a checkpoint it left.
  auto moved_on = [&] {
    std::lock_guard lock(in.handle->mutex);
    auto& run = in.handle->run;
    if (run.phase.kind == Kind::Blocked && run.phase.blocked_checkpoint_id == in.checkpoint_id) return false;
    // A cancelled run keeps its handle untouched here; otherwise the run would still seem to have
    // a resolver and refuse to start the next one.
    if (!run.cancel_requested && !in.stop->stopped()) run.resolver_task.reset();
    return true;
  };

  ProcessOptions options;
  options.argv = {in.program};
  options.argv.insert(options.argv.end(), in.invocation.args.begin(), in.invocation.args.end());
  options.cwd = in.scratch.dir;
  options.env = {{"NO_COLOR", "1"}, {"CI", "1"}};
  options.stdin_data = in.invocation.stdin_data;
  std::unique_ptr<ManagedChild> child;
  // Declared outside the try block so that what confine_run returns is held until the task's
  // function ends.
  std::shared_ptr<void> confinement;
  try {
    // The agent's settings are a sandboxed session's agent's to write: its resolver is confined
    // like it, to the scratch copy.
    auto service = in.app.session_service();
    auto session = service ? service->get_session(in.session_id) : std::nullopt;
    if (!session) throw Error::not_found("Session not found");
    // Comes before the child is created: if the confinement throws, no agent is started and the
    // failure is reported below.
    confinement = session_services::sandboxed_launch::confine_run(in.app, *session, "resolver", in.scratch.dir, options);
    child = std::make_unique<ManagedChild>(options);
  } catch (const std::exception& e) {
    fail_resolver(in, fmt::format("Couldn't start the resolver agent: {}", e.what()));
    return;
  }
  // However the task ends, the agent and everything it started go with it.
  struct KillGroup {
    ManagedChild& child;
    // Runs on early returns and exceptions too. The readers are declared later and so are
    // destroyed before this; they stop through their own pipe and don't need the agent to close
    // its streams.
    ~KillGroup() { child.terminate_group(milliseconds(0)); }
  } kill_group{*child};

  std::string stderr_text;
  std::mutex stderr_mutex;
  // Unlike standard output, these lines don't go to the activity log. They are gathered for the
  // message that reports a failed ending.
  StreamReader err_reader(child->release_stderr(), [&](std::string_view line) {
    std::lock_guard lock(stderr_mutex);
    stderr_text.append(line);
    stderr_text += '\n';
    return true;
  }, {});

  // Both callbacks of the output reader run on its thread, one after the other, so these counts
  // need no lock of their own.
  struct OutputCount {
    size_t pushed = 0;
    size_t unpublished = 0;
    bool hidden = false;
  };
  auto counts = std::make_shared<OutputCount>();
  StreamReader out_reader(
      child->release_stdout(),
      [&in, counts](std::string_view raw) {
        // Escape sequences are stripped before trimming, so a line made up of nothing but colour
        // codes ends up empty and is skipped.
        std::string line = trimmed(pty::strip_ansi(raw));
        if (line.empty()) return true;
        std::lock_guard lock(in.handle->mutex);
        auto& run = in.handle->run;
        // Returning false ends the reader, so a cancelled run gets no further lines.
        if (run.cancel_requested || in.stop->stopped()) return false;
        // At most 200 lines are logged. Later ones are still read, so that the agent doesn't block
        // on a full pipe.
        if (counts->pushed < 200) {
          run.push_activity("agent", std::move(line), in.checkpoint_id);
          ++counts->pushed;
          // Publishes on every eighth line: with 20 lines that is after the 8th and the 16th, and
          // the last 4 are published when the stream ends.
          if (++counts->unpublished > 7) {
            publish_state(in.app, run, in.session_id);
            counts->unpublished = 0;
          }
        } else if (!counts->hidden) {
          // The notice appears once, at the 201st line that isn't blank.
          counts->hidden = true;
          run.push_activity("agent", "... (further agent output hidden)", in.checkpoint_id);
          publish_state(in.app, run, in.session_id);
          counts->unpublished = 0;
        }
        return true;
      },
      [&in, counts] {
        if (counts->unpublished == 0) return;
        std::lock_guard lock(in.handle->mutex);
        if (!in.handle->run.cancel_requested && !in.stop->stopped()) publish_state(in.app, in.handle->run, in.session_id);
      });

  // Joins both readers, so the agent's last output lines stand in the log before the closing
  // message. Each stream may take up to reader_wait.
  auto collect = [&] {
    err_reader.finish(limits.reader_wait);
    out_reader.finish(limits.reader_wait);
    std::lock_guard lock(stderr_mutex);
    return trimmed(stderr_text);
  };

  const auto start = now();
  const size_t total = in.scratch.files.size();
  auto last_progress = start;
  // When the current set of fully resolved files was first seen, and its contents.
  std::optional<std::pair<Clock::time_point, std::vector<std::pair<std::string, std::string>>>> stable;
  std::optional<ExitStatus> exit;
  HarvestResult harvest;
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::seconds>(now() - start); };

  for (;;) {
    // Each return in this loop leaves the killing, the joining and the cleanup to the destructors
    // above.
    if (cancelled() || moved_on()) return;
    // Zeroed because, with WNOHANG, a child that is still running leaves no process id here to
    // compare with.
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so its id can't be given to another process before
    // its group is killed below.
    int rc = ::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT);
    // Saved at once, as the harvest makes system calls of its own that can overwrite errno.
    const int query_errno = rc < 0 ? errno : 0;
    // Read after the exit check: when the agent is found to have ended, this harvest holds what it
    // left behind, not an earlier state.
    harvest = harvest_resolver_scratch(in.scratch);
    if (rc < 0) {
      // Losing sight of the process matters only while files are open; a complete harvest goes on
      // to the success path.
      if (!harvest.unresolved.empty()) {
        fail_resolver_with_partial(
            in, fmt::format("Couldn't monitor the resolver agent: {}", std::strerror(query_errno)), harvest.resolved);
        return;
      }
      break;
    }
    if (info.si_pid == child->pid()) {
      // Still a zombie here, so its group id is still its own: what it left running goes with it.
      child->terminate_group(milliseconds(0));
      exit = child->reap();
      // The exit status isn't asked here: files free of markers count as resolved even after a
      // failing exit.
      if (harvest.unresolved.empty()) break;
      std::string err = collect();
      std::string message;
      // A clean exit with files still unresolved names them all. For any other ending the agent's
      // error output says more.
      if (exit && exit->exit_code == 0) {
        std::string names;
        for (const auto& p : harvest.unresolved) names += (names.empty() ? "" : ", ") + p;
        message = fmt::format("The agent left conflict markers in: {}. Resolve those files and click Continue update.",
                              names);
      } else {
        message = ended_early_message(err);
      }
      fail_resolver_with_partial(in, message, harvest.resolved);
      return;
    }
    if (!harvest.unresolved.empty()) {
      // A marker that comes back, or a file that disappears, restarts the wait for a stable result
      // from zero.
      stable.reset();
      // The time limit applies while a file is unresolved; a complete set is judged by the
      // stability window instead.
      if (now() - start >= limits.time_limit) {
        // Killed before collect, so the streams can reach their end instead of using up the
        // readers' wait.
        child->terminate_group(milliseconds(0));
        child->reap();
        std::string err = collect();
        std::string message = resolver_timeout_message(harvest, total, elapsed());
        if (!err.empty()) message += " Last agent error: " + err;
        fail_resolver_with_partial(in, message, harvest.resolved);
        return;
      }
      if (now() - last_progress >= limits.progress_every) {
        {
          std::lock_guard lock(in.handle->mutex);
          auto& run = in.handle->run;
          if (!run.cancel_requested && !in.stop->stopped()) {
            run.push_activity("agent", resolver_progress_message(harvest, total, elapsed()), in.checkpoint_id);
            publish_state(in.app, run, in.session_id);
          }
        }
        // Set after the lock is released, and also when a cancelled run got no message.
        last_progress = now();
      }
    } else if (stable && same_resolved(harvest, stable->second) && now() - stable->first >= limits.stable_for) {
      // Every file resolved and unchanged for the window: the agent is only lingering.
      child->terminate_group(milliseconds(0));
      child->reap();
      break;
    } else if (!stable || !same_resolved(harvest, stable->second)) {
      // Starts the window at the first complete harvest and again whenever the bytes differ. With
      // a window of 3 seconds, an edit after 2 seconds means 3 more seconds of waiting.
      stable.emplace(now(), harvest.resolved);
    }
    if (in.stop->sleep_for(limits.poll)) return;
  }

  // Success: every seeded file is free of markers.
  std::string err = collect();
  // collect may have waited a while, so a cancel that arrived in the meantime is honoured here.
  if (cancelled()) return;
  // Past the loop, nothing is unresolved, so an empty resolved list means that the scratch held no
  // files. A failing exit is then reported as an early stop.
  if (exit && exit->exit_code != 0 && harvest.resolved.empty()) {
    fail_resolver(in, ended_early_message(err));
    return;
  }
  std::vector<workspace::FileResolutionChoice> choices;
  {
    std::lock_guard lock(in.handle->mutex);
    auto& run = in.handle->run;
    if (run.cancel_requested || in.stop->stopped()) return;
    // The run left this checkpoint while output was being collected: give up the task and keep
    // these files out of the run's new state.
    if (!blocked_on(run, in.checkpoint_id)) {
      run.resolver_task.reset();
      return;
    }
    // Stored before the resume, because the choices built below name the paths as Merged and carry
    // no bytes.
    for (const auto& [path, bytes] : harvest.resolved) run.blocked->resolved_overrides[path] = bytes;
    run.resolver_task.reset();
    run.agent_active_for.reset();
    // The marker is kept both in the run and in its phase; the two are cleared together so that
    // the published state agrees.
    set_blocked_phase_agent_active(run, std::nullopt);
    run.push_activity("agent", "The agent resolved every conflict - continuing the update.", in.checkpoint_id);
    publish_state(in.app, run, in.session_id);
  }
  for (const auto& [path, bytes] : harvest.resolved) {
    choices.push_back({path, workspace::FileResolutionKind::Merged, std::nullopt});
  }
  try {
    state::AppState app = in.app;
    // Called after the lock above has been released. A failure here puts a message in the log, and
    // the overrides stored above are not removed.
    resume_session_base_update(app, {in.session_id, std::move(choices)});
  } catch (const Error& e) {
    fail_resolver(in, fmt::format("Resolved the files but couldn't continue the update: {}", e.display()));
  } catch (const std::exception& e) {
    fail_resolver(in, fmt::format("Resolved the files but couldn't continue the update: {}", e.what()));
  }
}

// The seed of one conflicted path: the outcome's merged content, else a fresh merge of its sides
// (conflict markers where they disagree), else nothing.
std::optional<std::string> seed_content(const BlockedContext& blocked, const std::string& path) {
  // An outcome entry without content doesn't count; the search then falls through to the three
  // sides.
  for (const auto& f : blocked.outcome.files) {
    if (f.path == path && f.content) return f.content;
  }
  auto side = blocked.sides.find(path);
  // Without a seed the path is still listed in the scratch, and stays unresolved until the agent
  // creates the file.
  if (side == blocked.sides.end()) return std::nullopt;
  auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  return semantic_merge::merge_file_bytes(path, view(side->second.base), view(side->second.ours),
                                          view(side->second.theirs))
      .merged;
}

bool still_blocked_on(const BaseUpdateRun& run, const std::string& checkpoint_id) {
  return run.blocked && run.phase.kind == Kind::Blocked && run.phase.blocked_checkpoint_id == checkpoint_id &&
         environment::oid_to_hex(run.blocked->checkpoint) == checkpoint_id;
}

}  // namespace

void set_resolver_limits(std::optional<ResolverLimits> limits) {
  // An empty value brings back the defaults for tasks started later.
  std::lock_guard lock(limits_mutex());
  limits_override() = std::move(limits);
}

std::string format_elapsed(std::chrono::seconds elapsed) {
  // A negative span counts as zero. Examples: 45 gives "45s", 120 gives "2m", 125 gives "2m 5s",
  // and 3600 gives "60m", as there is no hour unit.
  const auto s = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
  if (s < 60) return fmt::format("{}s", s);
  if (s % 60 == 0) return fmt::format("{}m", s / 60);
  return fmt::format("{}m {}s", s / 60, s % 60);
}

std::string resolver_progress_message(const HarvestResult& harvest, size_t total, std::chrono::seconds elapsed) {
  const std::string waiting = format_path_list(harvest.unresolved, 4);
  if (harvest.resolved.empty()) {
    return fmt::format("The agent is still resolving {} file{} ({} elapsed). Waiting on: {}.", total, plural(total),
                       format_elapsed(elapsed), waiting);
  }
  // Each file is in one of the two lists: with 5 files and 2 resolved, the text says "2 of 5
  // files" and "Waiting on 3 files".
  const size_t left = harvest.unresolved.size();
  return fmt::format("The agent has resolved {} of {} files ({} elapsed). Waiting on {} file{}: {}.",
                     harvest.resolved.size(), total, format_elapsed(elapsed), left, plural(left), waiting);
}

std::string resolver_timeout_message(const HarvestResult& harvest, size_t total, std::chrono::seconds elapsed) {
  return fmt::format(
      "The agent did not finish resolving {} file{} within {}. Resolve the remaining files manually or click Ask "
      "Agent to try again. Waiting on: {}.",
      total, plural(total), format_elapsed(elapsed), format_path_list(harvest.unresolved, 4));
}

void set_blocked_phase_agent_active(BaseUpdateRun& run, std::optional<std::string> marker) {
  // Outside the blocked phase the marker is dropped and the phase stays as it is.
  if (run.phase.kind == Kind::Blocked) run.phase.agent_active_for = std::move(marker);
}

TaskHandle start_conflict_resolver_agent(state::AppState app, RunHandle run, std::string session_id,
                                         std::string program, ResolverInvocation invocation,
                                         ResolverScratch scratch, std::string checkpoint_id) {
  // Shared by the task and the returned handle, so a stop request stays valid after the task has
  // ended.
  auto stop = std::make_shared<StopSignal>();
  auto inputs = std::make_shared<TaskInputs>(TaskInputs{std::move(app), std::move(run), std::move(session_id),
                                                        std::move(program), std::move(invocation), std::move(scratch),
                                                        std::move(checkpoint_id), stop, current_limits()});
  {
    // Counted before the thread starts, so a wait that begins right after this call can't find
    // zero and return too soon.
    std::lock_guard lock(task_counter().mutex);
    ++task_counter().running;
  }
  // Holds a copy of the state: started as one of its detached threads, which the program's end waits for.
  auto threads = inputs->app.detached_threads;
  std::string name = fmt::format("the conflict resolver of session {}", inputs->session_id);
  threads->start(std::move(name), [inputs = std::move(inputs)]() mutable {
    try {
      run_conflict_resolver_agent(*inputs);
    } catch (const std::exception& e) {
      logger()->warn("base update: resolver agent task failed: {}", e.what());
    }
    inputs.reset();  // everything of the task is gone before it counts as ended
    auto& counter = task_counter();
    std::lock_guard lock(counter.mutex);
    --counter.running;
    counter.ended.notify_all();
  });
  return TaskHandle{[stop] { stop->request(); }};
}

void wait_for_resolver_tasks() {
  auto& counter = task_counter();
  std::unique_lock lock(counter.mutex);
  counter.ended.wait(lock, [&] { return counter.running == 0; });
}

// True means that an agent was started; false means that there is nothing to show it or that the
// run moved on meanwhile. Refusals and failures are thrown.
bool send_conflict_prompt_to_agent(state::AppState& app, const std::string& session_id) {
  RunHandle handle = get_run_for_read(app, registry_key(session_id));
  if (!handle) throw Error::invalid_operation("No base update in progress for this session.");
  std::string checkpoint_id, short_sid;
  std::vector<ResolverSeed> seeds;
  {
    // The seeds are copied out under the lock, which is then released: the session lookup, the
    // database and the file work below run without it.
    std::lock_guard lock(handle->mutex);
    const auto& run = handle->run;
    if (run.resolver_task) throw Error::invalid_operation("The agent is already resolving this conflict.");
    if (!run.blocked || run.phase.kind != Kind::Blocked) {
      throw Error::invalid_operation("This session is not blocked on a base-update conflict.");
    }
    if (environment::oid_to_hex(run.blocked->checkpoint) != run.phase.blocked_checkpoint_id) {
      throw Error::internal("base update blocked phase does not match blocked context");
    }
    if (run.blocked->file_dtos.empty()) return false;
    checkpoint_id = run.phase.blocked_checkpoint_id;
    short_sid = run.short_sid;
    for (const auto& path : run.blocked->outcome.conflict_paths) seeds.push_back({path, seed_content(*run.blocked, path)});
  }
  auto manager = app.session_service();
  auto session = manager->get_session(session_id);
  if (!session) throw Error::invalid_operation("Session not found.");
  db::AgentConfig config = db::get_agent_config(app.database(), session->agent_config_id);

  ResolverScratch scratch =
      prepare_resolver_scratch(ruzorivuv::repo_path::vornelith_home(), short_sid, checkpoint_id, seeds);
  std::string prompt;
  {
    std::lock_guard lock(handle->mutex);
    // The run may have changed while the scratch was written, and the prompt reads the blocked
    // context, so both checks are repeated under the lock.
    if (!still_blocked_on(handle->run, checkpoint_id)) {
      scratch.cleanup_now();
      return false;
    }
    prompt = render_blocked_conflict_prompt(scratch.dir, *handle->run.blocked);
  }
  ResolverInvocation invocation;
  try {
    invocation = build_confined_resolver_invocation(config.agent_type, prompt);
  } catch (...) {
    scratch.cleanup_now();
    throw;
  }
  std::lock_guard lock(handle->mutex);
  auto& run = handle->run;
  // Two calls can both pass the first check while neither holds the lock. The later one stops here
  // and removes its own scratch.
  if (run.resolver_task) {
    scratch.cleanup_now();
    throw Error::invalid_operation("The agent is already resolving this conflict.");
  }
  if (run.phase.kind != Kind::Blocked || run.phase.blocked_checkpoint_id != checkpoint_id) {
    scratch.cleanup_now();
    return false;
  }
  run.agent_active_for = checkpoint_id;
  set_blocked_phase_agent_active(run, checkpoint_id);
  std::vector<std::string> paths;
  for (const auto& f : scratch.files) paths.push_back(f.path);
  run.push_activity("agent",
                    fmt::format("Resolving {} with the agent ({} file{}: {}).", short_oid_str(checkpoint_id),
                                paths.size(), plural(paths.size()), format_path_list(paths, 4)),
                    checkpoint_id);
  publish_state(app, run, session_id);
  // Still under the lock: the new task needs this mutex before it can change the run, so it can't
  // clear resolver_task before the handle is stored here.
  run.resolver_task = start_conflict_resolver_agent(app, handle, session_id, config.executable_path,
                                                    std::move(invocation), std::move(scratch), checkpoint_id);
  return true;
}

}  // namespace vornelith::workspace::base_update
