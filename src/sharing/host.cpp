#include "sharing/host.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "events/events.hpp"
#include "pty_runtime/pty_runtime.hpp"
#include "sharing/host_relay.hpp"
#include "sharing/invite.hpp"
#include "sharing/sharing_events.hpp"

namespace vornelith::sharing {

using Clock = std::chrono::steady_clock;
using host_detail::logger;
using host_detail::member_text;

std::shared_ptr<spdlog::logger> host_detail::logger() { return log::get("vornelith::sharing::host"); }

std::string host_detail::member_text(const Json& value, const char* key, std::string fallback) {
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

namespace {

std::string presence_frame(const SessionKey& key, std::vector<SharedGuestInfo> guests) {
  return encrypt_binary_frame(key, kFrameControl, host_text(host::Presence{std::move(guests)}));
}

std::string control_frame(const SessionKey& key, HostControlMessage message) {
  return encrypt_binary_frame(key, kFrameControl, to_text(message));
}

// "[104,105]" read without building a value tree: terminal output is the forwarder's bulk, and
// this is its one pass over each byte's digits. Whitespace is allowed where JSON allows it.
std::optional<std::string> parse_byte_array(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  auto is_ws = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  auto skip_ws = [&] {
    while (p < end && is_ws(*p)) ++p;
  };
  skip_ws();
  if (p == end || *p != '[') return std::nullopt;
  ++p;
  skip_ws();
  if (p < end && *p == ']') {
    ++p;
    skip_ws();
    return p == end ? std::optional<std::string>(std::string()) : std::nullopt;
  }
  // Every value takes at least a digit and a separator after the bracket.
  std::string out(text.size() / 2, '\0');
  char* o = out.data();
  auto digit = [&](unsigned& d) { return p < end && (d = static_cast<unsigned char>(*p) - '0') <= 9; };
  while (true) {
    unsigned d = 0;
    skip_ws();
    if (!digit(d)) return std::nullopt;
    unsigned value = d;
    ++p;
    if (digit(d)) {
      if (value == 0) return std::nullopt;  // a leading zero
      value = value * 10 + d;
      ++p;
      if (digit(d)) {
        value = value * 10 + d;
        ++p;
        if (value > 255 || digit(d)) return std::nullopt;
      }
    }
    *o++ = static_cast<char>(value);
    skip_ws();
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    if (p == end || *p != ']') return std::nullopt;
    ++p;
    skip_ws();
    if (p != end) return std::nullopt;
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
  }
}

// The session test: the payload's own session id when it has one, the whole payload when it is
// the id as a bare JSON string (the logs-cleared event), else the event's name.
bool belongs_to(std::string_view session_id, const std::optional<Json>& payload, std::string_view name) {
  if (payload) {
    if (payload->is_object()) {
      auto it = payload->find("sessionId");
      if (it == payload->end()) it = payload->find("session_id");
      if (it != payload->end() && it->is_string()) return it->get_ref<const std::string&>() == session_id;
    } else if (payload->is_string() && payload->get_ref<const std::string&>() == session_id) {
      return true;
    }
  }
  return name.find(session_id) != std::string_view::npos;
}

}  // namespace

std::vector<SharedGuestInfo> guest_list(const SharedSessionState& state) {
  std::vector<SharedGuestInfo> out;
  out.reserve(state.guests.size());
  for (const auto& [id, guest] : state.guests) out.push_back({guest.guest_id, guest.display_name, guest.can_write});
  return out;
}

// ----- forwarder ------------------------------------------------------------------------------

std::optional<std::string> forward_frame(std::string_view session_id, const SessionKey& key,
                                         const events::EventItem& event) {
  const std::string& name = event.name;
  // Only the agent's own terminal: the session's shells and guest agents have keys that contain
  // the session id too, and their output or exit would leak to the guests or garble theirs.
  if (name.size() > 9 && name.compare(0, 9, "pty:data:") == 0) {
    if (std::string_view(name).substr(9) != session_id) return std::nullopt;
    auto bytes = parse_byte_array(event.payload_json);
    if (!bytes) return std::nullopt;
    return encrypt_binary_frame(key, kFrameTerminal, *bytes);
  }
  if (name.size() > 9 && name.compare(0, 9, "pty:exit:") == 0) {
    if (std::string_view(name).substr(9) != session_id) return std::nullopt;
    return control_frame(key, HostControlMessage{host::PtyExit{}});
  }
  static const std::vector<std::string_view> kRows = {"session:state_changed", "session:log", "excavator:status",
                                                      "session:pr_updated", "excavator:bug_found",
                                                      "session:logs_cleared"};
  if (std::find(kRows.begin(), kRows.end(), name) == kRows.end()) return std::nullopt;
  std::optional<Json> payload;
  try {
    payload = parse_json_text(event.payload_json);
  } catch (const std::exception&) {
  }
  if (!belongs_to(session_id, payload, name)) return std::nullopt;
  if (name == "session:logs_cleared") return control_frame(key, HostControlMessage{host::LogSnapshot{}});
  if (!payload) return std::nullopt;
  if (name == "session:state_changed") {
    if (!payload->is_object()) return std::nullopt;
    auto it = payload->find("state");
    if (it == payload->end() || !it->is_string()) return std::nullopt;
    return control_frame(key, HostControlMessage{host::StateChanged{it->get<std::string>()}});
  }
  if (name == "session:log") {
    Json line = *payload;
    if (payload->is_object()) {
      auto it = payload->find("log");
      if (it != payload->end()) line = *it;
    }
    return control_frame(key, HostControlMessage{host::LogAppend{std::move(line)}});
  }
  if (name == "excavator:status") {
    host::ExcavatorStatus status;
    if (payload->is_object()) {
      auto running = payload->find("running");
      if (running != payload->end() && running->is_boolean()) status.running = running->get<bool>();
      auto count = payload->find("agent_count");
      if (count != payload->end()) {
        if (count->is_number_unsigned()) status.agent_count = static_cast<uint32_t>(count->get<uint64_t>());
        else if (count->is_number_integer() && count->get<int64_t>() >= 0)
          status.agent_count = static_cast<uint32_t>(count->get<int64_t>());
      }
    }
    return control_frame(key, HostControlMessage{status});
  }
  if (name == "session:pr_updated") return control_frame(key, HostControlMessage{host::SessionMetadata{*payload}});
  return control_frame(key, HostControlMessage{host::ExcavatorBugFound{*payload}});
}

// The frames go onto the queue in the order the events were published. Whoever publishes an
// event forwards it at once, on its own thread, while the relay task keeps up (the queue is
// empty): a keystroke's echo then reaches the relay task without waking a forwarding thread
// first. Otherwise the frame is held and the forwarder's thread takes over for as long as events
// keep coming, so that a stream is sealed beside its publisher, not by it; only that thread waits
// for room (publishers never wait here). While it waits nothing is received, so a stalled relay
// makes the share fall behind the channel, not the publishers.
class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  Forwarder(std::string session_id, std::shared_ptr<events::Receiver> receiver, std::shared_ptr<OutgoingQueue> queue,
            SessionKeyHandle key)
      : session_id_(std::move(session_id)), receiver_(std::move(receiver)), queue_(std::move(queue)),
        key_(std::move(key)) {}
  ~Forwarder() { stop(); }

  void start() {
    receiver_->set_notify([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->forward_now();
    });
    thread_ = std::thread([this] { run(); });
    forward_now();  // what was published before the notify was set
  }
  void stop() {
    {
      std::lock_guard lock(handoff_mutex_);
      stop_ = true;
    }
    handoff_cv_.notify_all();
    queue_->wake_producers();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    receiver_->set_notify(nullptr);
  }

 private:
  // Any thread. Returns at once when another thread is forwarding: that one looks again after
  // letting go, since `wanted_` is set before the try.
  void forward_now() {
    wanted_ = true;
    while (wanted_ && !stop_) {
      std::unique_lock lock(forwarding_, std::try_to_lock);
      if (!lock.owns_lock()) return;
      wanted_ = false;
      if (!forward_waiting_items()) {
        lock.unlock();
        {
          std::lock_guard handoff(handoff_mutex_);
          handoff_ = true;
        }
        handoff_cv_.notify_one();
        return;
      }
    }
  }

  // Under `forwarding_`, never waiting; false when a frame is held for the thread.
  bool forward_waiting_items() {
    if (held_) return false;
    // The channel dropped the oldest events for us: say so and go on (ending would silence the
    // share until it is revoked).
    if (uint64_t lost = receiver_->take_lagged())
      logger()->warn("Sharing forwarder for session {} fell behind: {} events lost", session_id_, lost);
    while (auto item = receiver_->try_recv()) {
      auto frame = forward_frame(session_id_, *key_, *item);
      if (!frame) continue;
      WsMessage message{false, std::move(*frame)};
      if (queue_->size() > 0 || queue_->try_put(message) == OutgoingQueue::TryPut::Full) {
        held_ = std::move(message);
        return false;
      }
    }
    return true;
  }

  void run() {
    while (true) {
      {
        std::unique_lock lock(handoff_mutex_);
        handoff_cv_.wait(lock, [&] { return stop_ || handoff_; });
        if (stop_) return;
        handoff_ = false;
      }
      {
        std::lock_guard lock(forwarding_);
        // A closed queue or a stop drops the frame.
        if (held_) queue_->put(std::move(*held_), &stop_);
        held_.reset();
        // Publishers find the lock taken meanwhile and leave their events to this loop, which
        // ends once the stream pauses.
        while (!stop_) {
          auto item = receiver_->recv(kStreamPause);
          if (uint64_t lost = receiver_->take_lagged())
            logger()->warn("Sharing forwarder for session {} fell behind: {} events lost", session_id_, lost);
          if (!item) break;
          if (auto frame = forward_frame(session_id_, *key_, *item)) queue_->put(WsMessage{false, std::move(*frame)}, &stop_);
        }
      }
      forward_now();  // what came between the last look and the unlock
    }
  }

  static constexpr std::chrono::milliseconds kStreamPause{1};

  std::string session_id_;
  std::shared_ptr<events::Receiver> receiver_;
  std::shared_ptr<OutgoingQueue> queue_;
  SessionKeyHandle key_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> wanted_{false};
  std::mutex forwarding_;  // taking items and queueing their frames, one thread at a time
  std::optional<WsMessage> held_;  // under forwarding_
  std::mutex handoff_mutex_;
  std::condition_variable handoff_cv_;
  bool handoff_ = false;
  std::thread thread_;
};

// ----- handlers -------------------------------------------------------------------------------

void handle_relay_message(const HostLinkContext& ctx, std::string_view text) {
  Json message;
  try {
    message = parse_json_text(text);
  } catch (const std::exception&) {
    return;
  }
  if (!message.is_object()) return;
  auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) return;
  const std::string& type = type_it->get_ref<const std::string&>();
  if (type == "Error") {
    logger()->error("Relay error for session {}: {}", ctx.session_id, member_text(message, "message", "Unknown relay error"));
    return;
  }
  if (type == "GuestMessage") {
    logger()->warn("Ignoring plaintext GuestMessage for session {} — E2E encryption required", ctx.session_id);
    return;
  }
  if (type != "GuestJoined" && type != "GuestLeft") return;
  const std::string guest_id = member_text(message, "guest_id", "");
  std::unique_lock lock(ctx.sessions->mutex);
  auto it = ctx.sessions->sessions.find(ctx.session_id);
  if (it == ctx.sessions->sessions.end()) return;
  SharedSessionState& state = it->second;
  auto& hub = *ctx.app.events;
  if (type == "GuestJoined") {
    const std::string display_name = member_text(message, "display_name", "Guest");
    state.guests[guest_id] = SharedGuest{guest_id, display_name, std::chrono::system_clock::now(), false};
    std::optional<std::string> scrollback;
    try {
      scrollback = pty_runtime::effective_session_scrollback(ctx.app, ctx.session_id);
    } catch (const std::exception&) {
    }
    // The relay task's own frames go in without waiting: it is the queue's only reader.
    if (scrollback) {
      ctx.outgoing->put_now(
          WsMessage{false, guest_addressed_frame(guest_id, encrypt_whole(*ctx.key, kKindScreen, *scrollback))});
    }
    auto guests = guest_list(state);
    events::emit_event(hub, "sharing:guest_joined", SharingGuestJoinedPayload{ctx.session_id, guest_id, display_name});
    events::emit_event(hub, "sharing:presence", SharingPresencePayload{ctx.session_id, guests});
    ctx.outgoing->put_now(WsMessage{false, presence_frame(*ctx.key, std::move(guests))});
  } else {
    state.guests.erase(guest_id);
    auto guests = guest_list(state);
    events::emit_event(hub, "sharing:guest_left", SharingGuestPayload{ctx.session_id, guest_id});
    events::emit_event(hub, "sharing:presence", SharingPresencePayload{ctx.session_id, guests});
    ctx.outgoing->put_now(WsMessage{false, presence_frame(*ctx.key, std::move(guests))});
  }
}

void handle_relay_binary(const HostLinkContext& ctx, std::string_view bytes) {
  if (bytes.size() < 4) return;
  uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) << 24 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 8 | static_cast<uint8_t>(bytes[3]);
  if (n > bytes.size() - 4) return;
  const std::string guest_id = utf8::to_valid(bytes.substr(4, n));
  std::string plain;
  try {
    plain = decrypt(*ctx.key, bytes.substr(4 + n));
  } catch (const CryptoError& e) {
    logger()->warn("Failed to decrypt guest binary from {}: {}", guest_id, e.what());
    return;
  }
  if (plain.empty()) return;
  const auto kind = static_cast<uint8_t>(plain[0]);
  std::string_view body = std::string_view(plain).substr(1);
  if (kind == kFrameTerminal || kind == kKindSubmitted) {
    {
      std::shared_lock lock(ctx.sessions->mutex);
      auto it = ctx.sessions->sessions.find(ctx.session_id);
      if (it == ctx.sessions->sessions.end() || !it->second.visible) return;
      auto guest = it->second.guests.find(guest_id);
      if (guest == it->second.guests.end() || !guest->second.can_write) return;
    }
    // Written after the lock is released: a terminal that does not read its input must not hold
    // every share's commands.
    try {
      if (ctx.write_terminal) ctx.write_terminal(ctx.session_id, body, kind == kKindSubmitted);
      else pty_runtime::pty_write(ctx.app, ctx.session_id, body, kind == kKindSubmitted);
    } catch (const std::exception&) {
    }
    return;
  }
  if (kind == kFrameControl) {
    if (!codec::utf8_valid(body)) return;
    try {
      decode_guest_control(body);
    } catch (const std::exception&) {
      return;
    }
    events::emit_event(*ctx.app.events, "sharing:write_requested", SharingGuestPayload{ctx.session_id, guest_id});
    return;
  }
  logger()->warn("Unknown prefix 0x{:02x} in decrypted guest binary from {}", kind, guest_id);
}

// ----- the manager ----------------------------------------------------------------------------

SharingManager::SharingManager(SharingOptions options) : options_(std::move(options)) {}

SharingManager::~SharingManager() { shutdown(); }

void SharingManager::shutdown() {
  std::map<std::string, SharedSessionState> taken;
  {
    std::unique_lock lock(sessions_->mutex);
    taken.swap(sessions_->sessions);
  }
  for (auto& [id, state] : taken) {
    if (state.relay_task) state.relay_task->stop();
    if (state.forwarder_task) state.forwarder_task->stop();
  }
  // The stops run on the tasks' executors: let them end before the runtime that runs them does,
  // or a task still waiting would keep itself alive.
  for (auto& [id, state] : taken)
    if (state.relay_task) state.relay_task->wait_done(options_.revoke_limit);
}

InviteInfo SharingManager::share_session(const state::AppState& app, const std::string& session_id,
                                         const std::string& jwt) {
  {
    std::shared_lock lock(sessions_->mutex);
    if (sessions_->sessions.count(session_id)) throw Error::invalid_operation("Session is already shared");
  }
  auto runtime = app.runtime.lock();
  if (!runtime) throw Error::internal("Failed to connect to relay: the network runtime is not running");
  std::string code = generate_invite_code();
  std::string token = generate_invite_token();
  SessionKeyHandle key = derive_session_key(token);
  std::string hash = token_hash(token);
  // On one of the runtime's single-threaded loops: a frame's read completes on the thread that
  // waited for it, not after a hand-off to another.
  RelayLink::Executor executor = runtime->loop().get_executor();
  OpenedRoom opened = open_room(executor, options_.relay, code, relay_text(relay::Register{code, hash, jwt, std::nullopt}),
                                options_.reply_timeout);
  if (!opened.link) throw Error::internal(opened.error);
  std::shared_ptr<RelayLink> link = std::move(opened.link);

  auto queue = std::make_shared<OutgoingQueue>();
  auto forwarder = std::make_shared<Forwarder>(session_id, app.events->channel().subscribe(), queue, key);
  forwarder->start();
  auto task = std::make_shared<RelayTask>(executor, link, HostLinkContext{session_id, sessions_, app, key, queue}, code,
                                          hash, jwt, options_);
  task->start();

  SharedSessionState state{session_id, code, key, {}, queue, task, forwarder, token, true};
  bool raced = false;
  {
    std::unique_lock lock(sessions_->mutex);
    // An overlapping share of the same session registered first: this one gives way.
    if (sessions_->sessions.count(session_id)) raced = true;
    else sessions_->sessions.emplace(session_id, std::move(state));
  }
  if (raced) {
    task->stop();
    forwarder->stop();
    throw Error::invalid_operation("Session is already shared");
  }
  events::emit_event(*app.events, "sharing:started", SharingStartedPayload{session_id, code});
  return InviteInfo{code, hex_encode(token)};
}

void SharingManager::revoke_share(const state::AppState& app, const std::string& session_id) {
  std::optional<SharedSessionState> removed;
  {
    std::unique_lock lock(sessions_->mutex);
    auto it = sessions_->sessions.find(session_id);
    if (it == sessions_->sessions.end()) throw Error::not_found("Session is not shared");
    removed = std::move(it->second);
    sessions_->sessions.erase(it);
  }
  // Outside the lock, and bounded by the same limit as the wait for the task: a stalled relay
  // delays this revoke alone, never the other shares.
  const auto deadline = Clock::now() + options_.revoke_limit;
  removed->outgoing->put(WsMessage{true, host_text(host::SessionEnded{})}, nullptr, deadline);
  // Nothing more goes out: the task ends once what is queued is written.
  removed->outgoing->close();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  removed->relay_task->wait_done(std::max(left, std::chrono::milliseconds(0)));
  removed->relay_task->stop();
  removed->forwarder_task->stop();
  events::emit_event(*app.events, "sharing:ended", SharingSessionPayload{session_id});
}

std::vector<SharedGuestInfo> SharingManager::list_shared_guests(const std::string& session_id) {
  std::shared_lock lock(sessions_->mutex);
  auto it = sessions_->sessions.find(session_id);
  if (it == sessions_->sessions.end()) throw Error::not_found("Session is not shared");
  return guest_list(it->second);
}

void SharingManager::kick_guest(const state::AppState& app, const std::string& session_id,
                                const std::string& guest_id) {
  std::shared_ptr<OutgoingQueue> queue;
  SessionKeyHandle key;
  std::vector<SharedGuestInfo> guests;
  {
    std::unique_lock lock(sessions_->mutex);
    auto it = sessions_->sessions.find(session_id);
    if (it == sessions_->sessions.end()) throw Error::not_found("Session is not shared");
    it->second.guests.erase(guest_id);
    guests = guest_list(it->second);
    queue = it->second.outgoing;
    key = it->second.session_key;
    events::emit_event(*app.events, "sharing:presence", SharingPresencePayload{session_id, guests});
  }
  // The change stands whatever the relay does; a put that finds no room in time is dropped.
  const auto deadline = Clock::now() + options_.put_limit;
  queue->put(WsMessage{true, host_text(host::GuestKicked{guest_id})}, nullptr, deadline);
  queue->put(WsMessage{false, presence_frame(*key, std::move(guests))}, nullptr, deadline);
}

void SharingManager::set_guest_permission(const state::AppState& app, const std::string& session_id,
                                          const std::string& guest_id, bool can_write) {
  std::shared_ptr<OutgoingQueue> queue;
  SessionKeyHandle key;
  std::vector<SharedGuestInfo> guests;
  {
    std::unique_lock lock(sessions_->mutex);
    auto it = sessions_->sessions.find(session_id);
    if (it == sessions_->sessions.end()) throw Error::not_found("Session is not shared");
    auto guest = it->second.guests.find(guest_id);
    if (guest == it->second.guests.end()) throw Error::not_found("Guest not found");
    guest->second.can_write = can_write;
    guests = guest_list(it->second);
    queue = it->second.outgoing;
    key = it->second.session_key;
    events::emit_event(*app.events, "sharing:presence", SharingPresencePayload{session_id, guests});
  }
  const auto deadline = Clock::now() + options_.put_limit;
  queue->put(WsMessage{false, control_frame(*key, HostControlMessage{host::PermissionChanged{guest_id, can_write}})},
             nullptr, deadline);
  queue->put(WsMessage{false, presence_frame(*key, std::move(guests))}, nullptr, deadline);
}

void SharingManager::set_sharing_visibility(const std::string& session_id, bool visible) {
  std::unique_lock lock(sessions_->mutex);
  auto it = sessions_->sessions.find(session_id);
  if (it != sessions_->sessions.end()) it->second.visible = visible;
}

void SharingManager::send_terminal_size(const std::string& session_id, uint16_t cols, uint16_t rows) {
  std::shared_ptr<OutgoingQueue> queue;
  SessionKeyHandle key;
  {
    std::shared_lock lock(sessions_->mutex);
    auto it = sessions_->sessions.find(session_id);
    if (it == sessions_->sessions.end()) throw Error::not_found("Session is not shared");
    queue = it->second.outgoing;
    key = it->second.session_key;
  }
  if (!queue->put(WsMessage{false, control_frame(*key, HostControlMessage{host::TerminalSize{cols, rows}})}, nullptr,
                  Clock::now() + options_.put_limit))
    throw Error::internal("Failed to send terminal size");
}

void SharingManager::send_keyframe_to_guest(const std::string& session_id, const std::string& guest_id,
                                            const std::string& keyframe) {
  std::shared_ptr<OutgoingQueue> queue;
  SessionKeyHandle key;
  {
    std::shared_lock lock(sessions_->mutex);
    auto it = sessions_->sessions.find(session_id);
    if (it == sessions_->sessions.end()) throw Error::not_found("Session is not shared");
    queue = it->second.outgoing;
    key = it->second.session_key;
  }
  std::string frame = guest_addressed_frame(guest_id, encrypt_whole(*key, kKindScreen, keyframe));
  if (!queue->put(WsMessage{false, std::move(frame)}, nullptr, Clock::now() + options_.put_limit))
    throw Error::internal("Failed to send keyframe to relay");
}

}  // namespace vornelith::sharing
