#pragma once
// The owner of the session manager's background work (post-create tasks, migrations, reapers of
// commands past their time limit): each task is a thread joined when the set is destroyed.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vornelith::session {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();

  // Runs `fn` on a thread of its own; an exception escaping it is logged.
  void spawn(std::function<void()> fn);
  // Waits until every task started so far (and every task they started) has finished.
  void wait_idle();

 private:
  void reap_finished_locked();

  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  std::list<std::thread> threads_;
  std::list<std::thread::id> finished_;
};

}  // namespace vornelith::session
