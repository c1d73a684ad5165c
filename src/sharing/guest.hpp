#pragma once
// The guest side of live session sharing: the sessions this installation has joined, each under a
// local id ("shared-" + a random UUID), with its relay reader and writer and the host data it
// mirrors. Nothing waits for room in a session's outgoing queue while holding the map's lock, and
// a write waits at most the put limit, so a stalled relay slows that session's writes alone.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sharing/crypto.hpp"
#include "sharing/queue.hpp"
#include "sharing/relay_config.hpp"
#include "sharing/types.hpp"

namespace vornelith::events {
class EventHub;
}
namespace vornelith::state {
struct AppState;
}

namespace vornelith::sharing {

class RelayLink;
class TaskEnd;

struct GuestOptions {
  RelayConfig relay;
  std::chrono::milliseconds reply_timeout{10'000};  // JoinOk
  // The writer pings the relay this often, so that a quiet session's connection is not taken
  // for idle and closed on the way.
  std::chrono::milliseconds ping_period{30'000};
  // One write (a message, a ping) that takes longer ends the connection, as a broken one ends.
  std::chrono::milliseconds write_limit{10'000};
  // How long a write command waits for room in a full outgoing queue before it fails.
  std::chrono::milliseconds put_limit{5'000};
};

struct GuestSessionCache {
  std::vector<Json> logs;
  std::optional<Json> git_status;
  std::vector<Json> terminal_history;
  std::optional<Json> pr_data;
  std::optional<Json> metadata;
  std::optional<Json> issue_data;
};

// What a joined session shares with its reader: the write permission and the cache, each behind
// its own lock.
struct GuestShared {
  std::shared_mutex can_write_mutex;
  bool can_write = false;
  std::shared_mutex cache_mutex;
  GuestSessionCache cache;
};

struct GuestSession {
  std::string local_id;
  std::string invite_code;
  std::string guest_id;
  SessionKeyHandle session_key;
  std::shared_ptr<OutgoingQueue> outgoing;
  std::shared_ptr<RelayLink> link;  // aborting both tasks is cancelling it
  std::shared_ptr<GuestShared> shared;
  std::shared_ptr<TaskEnd> writer_end;
};

// One control message of the host, applied to a joined session.
void handle_host_message(events::EventHub& hub, const std::string& local_id, const std::string& guest_id,
                         std::string_view text, GuestShared& shared);
// One binary frame from the relay (typed or whole-sealed).
void handle_guest_frame(events::EventHub& hub, const std::string& local_id, const std::string& guest_id,
                        const SessionKey& key, std::string_view frame, GuestShared& shared);

class GuestSessionManager {
 public:
  explicit GuestSessionManager(GuestOptions options = {});
  ~GuestSessionManager();

  JoinSessionResult join_session(const state::AppState& app, const std::string& invite_code, const std::string& token,
                                 const std::string& display_name, const std::string& jwt);
  void write(const std::string& local_id, const std::string& data, bool submitted);
  void leave(const std::string& local_id);
  Json git_status(const std::string& local_id);
  std::vector<Json> terminal_history(const std::string& local_id);
  std::vector<Json> logs(const std::string& local_id);
  // Ends every joined session's connection (the program is ending).
  void shutdown();
  size_t size();

 private:
  std::shared_ptr<GuestShared> find_shared(const std::string& local_id);
  GuestOptions options_;
  std::shared_mutex mutex_;
  std::map<std::string, GuestSession> sessions_;
};

}  // namespace vornelith::sharing
