#include "environment/fifo_wait.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/fs.hpp"

namespace vornelith::fifo_wait {
namespace {

// A real-time signal of the program's own (glibc keeps those below SIGRTMIN).
int break_signal() { return SIGRTMIN + 3; }

void nothing(int) {}

struct Watched {
  pthread_t thread;
  int looks_waiting = 0;
};

struct Watcher {
  std::mutex mutex;
  std::condition_variable wake;
  std::map<pid_t, Watched> threads;

  Watcher() {
    struct sigaction action {};
    action.sa_handler = nothing;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the open fails with EINTR
    ::sigaction(break_signal(), &action, nullptr);
    std::thread([this] { run(); }).detach();
  }

  // Whether `tid` of this process waits in the open of a FIFO for its writer.
  static bool waits_for_partner(pid_t tid) {
    std::string wchan;
    try {
      wchan = fs::read_file("/proc/self/task/" + std::to_string(tid) + "/wchan");
    } catch (const std::exception&) {
      return false;
    }
    return wchan.rfind("wait_for_partner", 0) == 0;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !threads.empty(); });
      wake.wait_for(lock, std::chrono::milliseconds(50));
      for (auto& [tid, watched] : threads) {
        if (!waits_for_partner(tid)) {
          watched.looks_waiting = 0;
          continue;
        }
        if (++watched.looks_waiting < 2) continue;
        watched.looks_waiting = 0;
        // Still registered under the lock, so the thread has not left its guard.
        ::pthread_kill(watched.thread, break_signal());
      }
    }
  }
};

Watcher& watcher() {
  static Watcher* w = new Watcher();  // lives as long as the process: its thread never ends
  return *w;
}

}  // namespace

Guard::Guard() {
  Watcher& w = watcher();
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  std::lock_guard lock(w.mutex);
  registered_ = w.threads.emplace(tid, Watched{::pthread_self()}).second;
  if (!registered_) return;  // an outer guard of this thread watches it already
  // The pool's threads start with every signal blocked: this one reaches the open.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, break_signal());
  ::pthread_sigmask(SIG_UNBLOCK, &set, &previous_);
  w.wake.notify_one();
}

Guard::~Guard() {
  if (!registered_) return;
  Watcher& w = watcher();
  std::lock_guard lock(w.mutex);
  w.threads.erase(static_cast<pid_t>(::syscall(SYS_gettid)));
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace vornelith::fifo_wait
