#pragma once
// The host's side of the relay connection, for host.cpp: the relay task of each share and the
// opening of its room. Their coroutines are compiled in host_relay.cpp alone: beside the
// forwarder, the handlers and the commands they took the host's unit over 1 GiB of compiler
// memory.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/log.hpp"
#include "sharing/host.hpp"
#include "sharing/loop_wake.hpp"
#include "sharing/relay_link.hpp"

namespace vornelith::sharing {

// One share's connection to the relay on one loop: writes what its outgoing queue holds, pings,
// hands what arrives to the handlers, and reconnects (registering again) until stopped or until
// the queue is finished and written.
class RelayTask : public std::enable_shared_from_this<RelayTask> {
 public:
  using Clock = std::chrono::steady_clock;

  RelayTask(RelayLink::Executor executor, std::shared_ptr<RelayLink> link, HostLinkContext ctx, std::string invite_code,
            std::string token_hash, std::string jwt, SharingOptions options);

  void start();
  void stop();
  bool wait_done(std::chrono::milliseconds limit) { return end_.wait_for(limit); }

 private:
  struct Episode;

  void wake() { wake_->wake(); }
  void mark_done();
  // Waits until woken (a put, the reader's end, a stop) or until `until`.
  boost::asio::awaitable<void> sleep_until(Clock::time_point until);
  boost::asio::awaitable<void> pause(std::chrono::milliseconds nominal);
  boost::asio::awaitable<void> read_loop(std::shared_ptr<RelayLink> link);
  // Serves one registered connection; true when the task is to end, false to reconnect.
  boost::asio::awaitable<bool> serve(std::shared_ptr<RelayLink> link);
  boost::asio::awaitable<std::shared_ptr<RelayLink>> reconnect();
  boost::asio::awaitable<void> run();

  RelayLink::Executor executor_;
  std::shared_ptr<LoopWake> wake_;
  boost::asio::steady_timer pause_timer_;
  std::shared_ptr<RelayLink> initial_;
  std::shared_ptr<RelayLink> link_;  // on the executor
  HostLinkContext ctx_;
  std::string invite_code_;
  std::string token_hash_;
  std::string jwt_;
  SharingOptions options_;
  Clock::time_point next_ping_;
  std::atomic<bool> stopped_{false};
  TaskEnd end_;
};

// The outcome of opening a room, failures as text: an exception handed across threads through a
// future is shared by both, which the thread checker cannot follow.
struct OpenedRoom {
  std::shared_ptr<RelayLink> link;
  std::string error;
};

// Opens the room on `executor` and registers it with `register_text`, waiting on the calling
// thread (a command's, never the loop's); the command's own failures, each with its text.
OpenedRoom open_room(RelayLink::Executor executor, RelayConfig config, std::string code, std::string register_text,
                     std::chrono::milliseconds limit);

namespace host_detail {
std::shared_ptr<spdlog::logger> logger();
// `key`'s string member of an object, else `fallback`.
std::string member_text(const Json& value, const char* key, std::string fallback);
}  // namespace host_detail

}  // namespace vornelith::sharing
