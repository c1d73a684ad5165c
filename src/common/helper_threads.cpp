#include "common/helper_threads.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vornelith::helper_threads {

namespace {

thread_local bool walled_thread = false;
// Under run_in_background: its work stays on threads of its own priority, never the kept ones.
thread_local bool background_thread = false;
thread_local std::string walled_whose;
thread_local std::map<std::string, std::string> walled_env;

class Pool;
// The threads kept for this walled thread's work (keep_helpers_under_walls), if any.
thread_local std::shared_ptr<Pool> walled_helpers;

// Enough for a few calls at once to split across every core; past it a call does more itself.
constexpr size_t kMostThreads = 64;

struct Batch {
  const std::function<void(size_t)>& work;
  const size_t count;
  std::atomic<size_t> next{1};  // the calling thread makes the call for 0
  size_t inside = 0;            // helpers taking calls (under the pool's mutex)
  std::mutex failure_mutex;
  std::exception_ptr failed;
  // The caller's walls, named, and its programs' environment: a kept walled helper takes them on.
  const std::string whose = walled_whose;
  const std::map<std::string, std::string> env = walled_env;

  Batch(const std::function<void(size_t)>& w, size_t c) : work(w), count(c) {}

  void call(size_t i) {
    try {
      work(i);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failed) failed = std::current_exception();
    }
  }
  void take() {
    for (size_t i; (i = next.fetch_add(1)) < count;) call(i);
  }
};

struct Task {
  Batch* batch = nullptr;      // a share of a batch's calls, or
  std::function<void()> job;  // a job of its own
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `walled`: the pool of a walled thread kept for later work (keep_helpers_under_walls), whose
  // threads are started by threads under those walls alone, and end once it is ended.
  explicit Pool(bool walled = false) : walled_(walled) {}

  // The parked threads end; a task offered before is still served.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    wake_.notify_all();
  }

  // `shares` helpers for `batch`, as many as threads can be had for. One parked thread woken for
  // each: waking them all made every parked thread of the pool contend for its lock, to find
  // nothing left for most of them.
  void offer(Batch& batch, size_t shares) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < shares; ++i) tasks_.push_back({&batch, {}});
    grow_locked();
    for (size_t i = 0; i < shares; ++i) wake_.notify_one();
  }

  // Takes back the shares no helper took, then waits for those that did.
  void withdraw(Batch& batch) {
    std::unique_lock lock(mutex_);
    std::erase_if(tasks_, [&](const Task& t) { return t.batch == &batch; });
    done_.wait(lock, [&] { return batch.inside == 0; });
  }

  // False when there is no thread to run it, nor one to be started.
  bool post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    tasks_.push_back({nullptr, std::move(job)});
    grow_locked();
    if (threads_ == 0) {
      tasks_.pop_back();
      return false;
    }
    wake_.notify_one();
    return true;
  }

 private:
  // Starts threads for the tasks no parked thread (nor one starting) will take.
  void grow_locked() {
    while (idle_ + starting_ < tasks_.size() && threads_ < kMostThreads) {
      try {
        std::thread([self = shared_from_this()] { self->serve(); }).detach();
      } catch (const std::system_error&) {
        break;  // no more threads to be had (the user's process limit)
      }
      ++threads_;
      ++starting_;
    }
  }

  void serve() {
    // Started by a thread under the walls, this one is under them too, and hands its own work on
    // to the same kept threads.
    if (walled_) {
      walled_thread = true;
      walled_helpers = shared_from_this();
    }
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !tasks_.empty() || ended_; });
      --idle_;
      if (tasks_.empty()) {
        --threads_;
        lock.unlock();
        walled_helpers.reset();
        return;
      }
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      if (task.batch) {
        ++task.batch->inside;
        lock.unlock();
        if (walled_) {
          walled_whose = task.batch->whose;
          walled_env = task.batch->env;
        }
        task.batch->take();
        lock.lock();
        if (--task.batch->inside == 0) done_.notify_all();
      } else {
        lock.unlock();
        task.job();
        task.job = nullptr;  // what it holds goes before the thread parks
        lock.lock();
      }
    }
  }

  const bool walled_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Task> tasks_;
  size_t threads_ = 0, idle_ = 0, starting_ = 0;
  bool ended_ = false;
};

// Never destroyed: its threads are parked for the life of the process.
Pool& pool() {
  static auto* kept = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return **kept;
}

}  // namespace

void mark_walled() { walled_thread = true; }
bool walled() { return walled_thread; }
void mark_walled_for(std::string whose) {
  walled_thread = true;
  walled_whose = std::move(whose);
}
const std::string& walled_for() { return walled_whose; }
void mark_walled_program_env(std::map<std::string, std::string> env) { walled_env = std::move(env); }
const std::map<std::string, std::string>& walled_program_env() { return walled_env; }

void keep_helpers_under_walls() {
  if (walled_thread && !walled_helpers) walled_helpers = std::make_shared<Pool>(true);
}

void end_helpers_under_walls() {
  if (!walled_helpers) return;
  walled_helpers->end();
  walled_helpers.reset();
}

void run(size_t count, size_t threads, const std::function<void(size_t)>& work) {
  if (count == 0) return;
  Batch batch(work, count);
  const size_t helpers = std::min(threads, count) - (threads > 0 ? 1 : 0);
  if (helpers == 0) {
    batch.call(0);
    batch.take();
  } else if (walled_thread && walled_helpers) {
    // Kept for this thread's walls: started from under them, they are under the same rules.
    const std::shared_ptr<Pool> kept = walled_helpers;
    kept->offer(batch, helpers);
    batch.call(0);
    batch.take();
    kept->withdraw(batch);
  } else if (walled_thread || background_thread) {
    // Threads started from here are under the same rules (at the same priority), and say so for
    // any work they hand on. A kept thread started from a background one would keep its priority.
    std::vector<std::thread> own;
    for (size_t i = 0; i < helpers; ++i) {
      try {
        own.emplace_back([&batch, walled = walled_thread, background = background_thread, whose = walled_whose,
                          env = walled_env] {
          walled_thread = walled;
          background_thread = background;
          walled_whose = whose;
          walled_env = env;
          batch.take();
        });
      } catch (const std::system_error&) {
        break;
      }
    }
    batch.call(0);
    batch.take();
    for (auto& t : own) t.join();
  } else {
    pool().offer(batch, helpers);
    batch.call(0);
    batch.take();
    pool().withdraw(batch);
  }
  if (batch.failed) std::rethrow_exception(batch.failed);
}

bool in_background() { return background_thread; }

void run_in_background(const std::function<void()>& job) {
  constexpr int kBackgroundNice = 10;
  std::exception_ptr failed;
  std::thread worker([&] {
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(nice + kBackgroundNice, 19));
    background_thread = true;
    try {
      job();
    } catch (...) {
      failed = std::current_exception();
    }
  });
  worker.join();
  if (failed) std::rethrow_exception(failed);
}

std::future<void> start(std::function<void()> job) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
  std::future<void> out = task->get_future();
  if (walled_thread && walled_helpers) {
    if (walled_helpers->post([task, whose = walled_whose, env = walled_env] {
          walled_whose = whose;
          walled_env = env;
          (*task)();
        }))
      return out;
  } else if (walled_thread || background_thread) {
    try {
      std::thread([task, walled = walled_thread, background = background_thread, whose = walled_whose, env = walled_env] {
        walled_thread = walled;
        background_thread = background;
        walled_whose = whose;
        walled_env = env;
        (*task)();
      }).detach();
      return out;
    } catch (const std::system_error&) {
    }
  } else if (pool().post([task] { (*task)(); })) {
    return out;
  }
  (*task)();
  return out;
}

}  // namespace vornelith::helper_threads
