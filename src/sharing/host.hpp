#pragma once
// The host side of live session sharing: one record per shared session, the share command, the
// event forwarder and the relay connection task of each share, the handlers of what the relay
// delivers, and the host-side commands.
//
// The map of shared sessions sits behind one lock for all shares. Nothing waits for room in an
// outgoing queue while holding it (a stalled relay would otherwise freeze every share): a command
// copies the queue's handle, releases the lock, then puts, waiting at most the put limit; the
// relay task's own frames are put without waiting.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "sharing/crypto.hpp"
#include "sharing/queue.hpp"
#include "sharing/relay_config.hpp"
#include "sharing/types.hpp"
#include "state/app_state.hpp"

namespace vornelith::events {
struct EventItem;
}

namespace vornelith::sharing {

struct SharingOptions {
  RelayConfig relay;
  std::chrono::milliseconds reply_timeout{10'000};  // RegisterOk, also on re-registration
  std::chrono::milliseconds ping_period{30'000};
  std::chrono::milliseconds revoke_limit{500};
  // One write to the relay (a message, a ping) that takes longer fails, and the task reconnects:
  // a relay that stopped reading would otherwise hold the task's writes for ever.
  std::chrono::milliseconds write_limit{10'000};
  // How long a command waits for room in a full outgoing queue; a put that runs out is a failed
  // put. Commands run on the shared blocking pool, which a stalled relay must not hold.
  std::chrono::milliseconds put_limit{5'000};
  // Every pause of the relay task (reconnect delays, the pauses after a failed registration):
  // the nominal pause in, the pause to take out. Tests shorten and record them; empty: as given.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> pause;
};

struct SharedGuest {
  std::string guest_id;
  std::string display_name;
  std::chrono::system_clock::time_point joined_at;
  bool can_write = false;
};

class RelayTask;
class Forwarder;

struct SharedSessionState {
  std::string session_id;
  std::string invite_code;
  SessionKeyHandle session_key;
  std::map<std::string, SharedGuest> guests;
  std::shared_ptr<OutgoingQueue> outgoing;
  std::shared_ptr<RelayTask> relay_task;
  std::shared_ptr<Forwarder> forwarder_task;
  std::string invite_token;
  bool visible = true;
};

struct SharedSessions {
  std::shared_mutex mutex;
  std::map<std::string, SharedSessionState> sessions;
};

std::vector<SharedGuestInfo> guest_list(const SharedSessionState& state);

// What the relay task hands each handler call.
struct HostLinkContext {
  std::string session_id;
  std::shared_ptr<SharedSessions> sessions;
  state::AppState app;
  SessionKeyHandle key;
  std::shared_ptr<OutgoingQueue> outgoing;
  // Where permitted guest input goes; empty: the session's agent terminal (the fuzz target
  // watches it here).
  std::function<void(std::string_view key, std::string_view bytes, bool submitted)> write_terminal = {};
};

// The relay's text messages and guest-sourced frames of one share.
void handle_relay_message(const HostLinkContext& ctx, std::string_view text);
void handle_relay_binary(const HostLinkContext& ctx, std::string_view bytes);

// The forwarder's whole vocabulary: the frame an event of this session becomes, or nothing.
std::optional<std::string> forward_frame(std::string_view session_id, const SessionKey& key,
                                         const events::EventItem& event);

class SharingManager {
 public:
  explicit SharingManager(SharingOptions options = {});
  ~SharingManager();

  InviteInfo share_session(const state::AppState& app, const std::string& session_id, const std::string& jwt);
  void revoke_share(const state::AppState& app, const std::string& session_id);
  std::vector<SharedGuestInfo> list_shared_guests(const std::string& session_id);
  void kick_guest(const state::AppState& app, const std::string& session_id, const std::string& guest_id);
  void set_guest_permission(const state::AppState& app, const std::string& session_id, const std::string& guest_id,
                            bool can_write);
  void set_sharing_visibility(const std::string& session_id, bool visible);
  void send_terminal_size(const std::string& session_id, uint16_t cols, uint16_t rows);
  void send_keyframe_to_guest(const std::string& session_id, const std::string& guest_id, const std::string& keyframe);

  // Stops every share's tasks without telling the relay (the program is ending).
  void shutdown();

  std::shared_ptr<SharedSessions> sessions() const { return sessions_; }
  const SharingOptions& options() const { return options_; }

 private:
  SharingOptions options_;
  std::shared_ptr<SharedSessions> sessions_ = std::make_shared<SharedSessions>();
};

}  // namespace vornelith::sharing
