#pragma once
// The program's asynchronous runtime: one Asio io_context run by a few threads for every network
// server and client, as many single-threaded event loops for connections that carry traffic
// (made when first asked for), a pool of threads for blocking work (the user's commands, git,
// files), and a pool of the tool server's, where agents' tool calls run.
// The program makes one at start-up and shuts it down at exit; tests make their own.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vornelith::runtime {

// One client's blocking work (a session's tool calls), one job at a time on the tool server's
// pool. A client holds at most one thread however many calls it starts, and a call waiting for
// the one before it holds none. `calls` counts the jobs admitted and not yet done.
class Lane : public std::enable_shared_from_this<Lane> {
 public:
  explicit Lane(boost::asio::thread_pool& pool) : pool_(pool) {}
  // `job` on the pool once the jobs before it are done.
  void post(std::function<void()> job);

  std::atomic<size_t> calls{0};

 private:
  void start_on_pool(std::function<void()> job);
  // The next waiting job into `job`; false, and the lane free again, when none waits.
  bool next(std::function<void()>& job);

  boost::asio::thread_pool& pool_;
  std::mutex mutex_;
  bool busy_ = false;
  std::deque<std::function<void()>> waiting_;
};

class Runtime {
 public:
  // The tool server's pool holds a thread for each session that has a call running, up to
  // `tool_threads`: however many sessions keep theirs busy, the user's commands find the blocking
  // pool free, and another session's call a thread of its own.
  explicit Runtime(unsigned io_threads = 2, unsigned blocking_threads = 8, unsigned tool_threads = 32);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  // The tool server's blocking work: sessions' lanes, and calls of no session.
  boost::asio::thread_pool& tools() { return tools_; }
  // The lane of `key` on the tool server's pool, made on first use and shared while anyone holds
  // it.
  std::shared_ptr<Lane> lane(const std::string& key);
  // One of the single-threaded loops, in turn. A connection whose tasks all run on one loop needs
  // no strand, and its reads and writes complete on the thread that waited for them: on the
  // shared context each completion may be handed to another thread first. After shutdown: the
  // stopped shared context, where nothing runs.
  boost::asio::io_context& loop();

  // Runs a long-lived job (a periodic task) on a thread of its own until the runtime shuts down:
  // shutdown asks it to stop through the token and joins it first. After shutdown nothing starts.
  void spawn_background(std::function<void(std::stop_token)> job);

  // Stops the background jobs, then the pools, and joins every thread; work still queued is
  // dropped, running work finishes. Idempotent. Must not be called from one of the runtime's own
  // threads.
  void shutdown();

 private:
  // A loop whose pending work can be dropped before any context is destroyed: work on one context
  // may hold sockets of another.
  struct Loop : boost::asio::io_context {
    Loop() : boost::asio::io_context(1) {}
    using boost::asio::execution_context::shutdown;
  };
  // Declared before the shared context, so destroyed after it.
  std::vector<std::unique_ptr<Loop>> loops_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> io_threads_;
  boost::asio::thread_pool blocking_;
  boost::asio::thread_pool tools_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> loop_guards_;
  std::vector<std::thread> loop_threads_;
  size_t next_loop_ = 0;
  std::mutex mutex_;
  std::vector<std::jthread> background_;
  std::map<std::string, std::weak_ptr<Lane>> lanes_;
  bool shut_down_ = false;
};

}  // namespace vornelith::runtime
