#pragma once
// The program's asynchronous runtime: one Asio io_context run by a few threads for every network
// server and client, and a pool of threads for blocking work (commands, git, files). The program
// makes one at start-up and shuts it down at exit; tests make their own.

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vornelith::runtime {

class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 2, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }

  // Stops both and joins every thread; work still queued is dropped, running work finishes.
  // Idempotent. Must not be called from one of the runtime's own threads.
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> io_threads_;
  boost::asio::thread_pool blocking_;
  std::mutex mutex_;
  bool shut_down_ = false;
};

}  // namespace vornelith::runtime
