#include "common/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/log.hpp"

#include <boost/asio/post.hpp>

namespace vornelith::runtime {

namespace {

// A handler that throws is a fault of that handler; keep serving the others.
template <class Serve>
void keep_serving(Serve serve) {
  for (;;) {
    try {
      serve();
      return;
    } catch (const std::exception& e) {
      log::get("vornelith::runtime")->error("Network task failed: {}", e.what());
    }
  }
}

// A loop that has just had work looks again for a short while before it sleeps: the answer to
// what it just sent (an upstream's answer, a relay's echo, a terminal's echo through the kernel)
// usually comes within a few hundred microseconds, and a thread asleep in the kernel takes tens of
// microseconds to wake, on a virtual machine as long as 50. Looking yields the processor, and
// costs at most this long after each burst of work.
constexpr auto kLoopLook = std::chrono::microseconds(300);

void run_loop(boost::asio::io_context& io) {
  auto last_work = std::chrono::steady_clock::now();
  while (!io.stopped()) {
    if (io.poll() > 0) {
      last_work = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_work < kLoopLook) {
      std::this_thread::yield();
    } else {
      io.run_one();
      last_work = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads, unsigned tool_threads)
    : io_(static_cast<int>(std::max(1u, io_threads))),
      blocking_(std::max(1u, blocking_threads)),
      tools_(std::max(1u, tool_threads)) {
  guard_.emplace(io_.get_executor());
  for (unsigned i = 0; i < std::max(1u, io_threads); ++i)
    io_threads_.emplace_back([this] { keep_serving([this] { io_.run(); }); });
}

boost::asio::io_context& Runtime::loop() {
  std::lock_guard lock(mutex_);
  if (shut_down_) return io_;
  if (loops_.empty()) {
    for (size_t i = 0; i < io_threads_.size(); ++i) {
      // Concurrency hint 1: the loop's own thread is its only one, so no other is ever woken.
      loops_.push_back(std::make_unique<Loop>());
      loop_guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
      loop_threads_.emplace_back([io = loops_.back().get()] { keep_serving([io] { run_loop(*io); }); });
    }
  }
  return *loops_[next_loop_++ % loops_.size()];
}

std::shared_ptr<Lane> Runtime::lane(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& slot = lanes_[key];
  if (auto held = slot.lock()) return held;
  // Lanes nobody holds any more are dropped as new ones are made, so the map stays as large as
  // the clients with work in flight.
  if (lanes_.size() > 64) std::erase_if(lanes_, [&](const auto& entry) { return entry.first != key && entry.second.expired(); });
  auto made = std::make_shared<Lane>(tools_);
  lanes_[key] = made;
  return made;
}

void Lane::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (busy_) {
      waiting_.push_back(std::move(job));
      return;
    }
    busy_ = true;
  }
  start_on_pool(std::move(job));
}

bool Lane::next(std::function<void()>& job) {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    busy_ = false;
    return false;
  }
  job = std::move(waiting_.front());
  waiting_.pop_front();
  return true;
}

// The lane's jobs one after the other on a pool thread, from `job` until none waits.
void Lane::start_on_pool(std::function<void()> job) {
  boost::asio::post(pool_, [self = shared_from_this(), job = std::move(job)]() mutable {
    do {
      try {
        job();
      } catch (...) {
        // The job's failure is its caller's to hear of (run_via catches it); the lane goes on.
      }
    } while (self->next(job));
  });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn_background(std::function<void(std::stop_token)> job) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  background_.emplace_back([job = std::move(job)](std::stop_token stop) {
    try {
      job(stop);
    } catch (const std::exception& e) {
      log::get("vornelith::runtime")->error("Background job failed: {}", e.what());
    }
  });
}

void Runtime::shutdown() {
  std::vector<std::jthread> background;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    background.swap(background_);
  }
  // A background job may still queue work on the pools while it winds down.
  for (auto& job : background) job.request_stop();
  for (auto& job : background) job.join();
  std::lock_guard lock(mutex_);
  guard_.reset();
  io_.stop();
  for (auto& t : io_threads_) t.join();
  loop_guards_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : loop_threads_) t.join();
  for (auto& loop : loops_) loop->shutdown();
  tools_.stop();
  tools_.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace vornelith::runtime
