#include "session/background_tasks.hpp"

#include "common/error.hpp"
#include "common/log.hpp"

namespace vornelith::session {

BackgroundTasks::~BackgroundTasks() {
  std::list<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void BackgroundTasks::reap_finished_locked() {
  for (auto id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        threads_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
}

void BackgroundTasks::spawn(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  reap_finished_locked();
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      log::get("vornelith::session")->error("background task failed: {}", current_error_chain());
    }
    std::lock_guard done(mutex_);
    finished_.push_back(std::this_thread::get_id());
    if (--running_ == 0) idle_.notify_all();
  });
}

void BackgroundTasks::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
  reap_finished_locked();
}

}  // namespace vornelith::session
