#include "sharing/guest.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "events/events.hpp"
#include "session_services/session_events.hpp"
#include "sharing/invite.hpp"
#include "sharing/relay_handshake.hpp"
#include "sharing/sharing_events.hpp"
#include "sharing/loop_wake.hpp"
#include "state/app_state.hpp"

namespace vornelith::sharing {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vornelith::sharing::guest"); }

// A non-negative integer's low 16 bits, else the fallback.
uint16_t low16_or(const Json* value, uint16_t fallback) {
  if (!value) return fallback;
  if (value->is_number_unsigned()) return static_cast<uint16_t>(value->get<uint64_t>() & 0xffff);
  if (value->is_number_integer() && value->get<int64_t>() >= 0)
    return static_cast<uint16_t>(static_cast<uint64_t>(value->get<int64_t>()) & 0xffff);
  return fallback;
}

void emit_pty_bytes(events::EventHub& hub, const std::string& local_id, std::string_view bytes) {
  events::emit_local_pty_data(hub, local_id, bytes);
}

// A whole-sealed frame's plaintext: kind 1 or 2 terminal data, 4 a control message.
void handle_whole_plain(events::EventHub& hub, const std::string& local_id, const std::string& guest_id,
                        std::string_view plain, GuestShared& shared) {
  if (plain.empty()) return;
  const auto kind = static_cast<uint8_t>(plain[0]);
  std::string_view body = plain.substr(1);
  if (kind == kFrameTerminal || kind == kFrameTerminalData) {
    emit_pty_bytes(hub, local_id, body);
  } else if (kind == kFrameControl && codec::utf8_valid(body)) {
    handle_host_message(hub, local_id, guest_id, body, shared);
  }
}

}  // namespace

void emit_guest_pty_exit(events::EventHub& hub, std::string_view local_id) {
  events::emit_local_event(hub, "pty:exit:" + std::string(local_id), nullptr);
}

void handle_guest_frame(events::EventHub& hub, const std::string& local_id, const std::string& guest_id,
                        const SessionKey& key, std::string_view frame, GuestShared& shared) {
  if (frame.empty()) return;
  const auto first = static_cast<uint8_t>(frame[0]);
  if (first == kFrameTerminal || first == kFrameTerminalData || first == kFrameControl) {
    // A whole-sealed frame whose random nonce begins with 1, 2 or 4 looks typed: when the typed
    // reading fails, the whole frame is tried before the warning.
    try {
      if (first == kFrameControl) {
        std::string text = decrypt_control(key, frame.substr(1));
        handle_host_message(hub, local_id, guest_id, text, shared);
      } else {
        std::string bytes = decrypt(key, frame.substr(1));
        emit_pty_bytes(hub, local_id, bytes);
      }
      return;
    } catch (const CryptoError& typed_error) {
      try {
        std::string plain = decrypt(key, frame);
        handle_whole_plain(hub, local_id, guest_id, plain, shared);
        return;
      } catch (const CryptoError&) {
      }
      if (first == kFrameControl) logger()->warn("Failed to decrypt control message: {}", typed_error.what());
      else logger()->warn("Failed to decrypt binary frame: {}", typed_error.what());
    }
    return;
  }
  std::string plain;
  try {
    plain = decrypt(key, frame);
  } catch (const CryptoError&) {
    return;
  }
  handle_whole_plain(hub, local_id, guest_id, plain, shared);
}

void handle_host_message(events::EventHub& hub, const std::string& local_id, const std::string& guest_id,
                         std::string_view text, GuestShared& shared) {
  Json message;
  try {
    message = parse_json_text(text);
  } catch (const std::exception&) {
    return;
  }
  if (!message.is_object()) return;
  auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) return;
  const std::string type = type_it->get<std::string>();
  auto member = [&](const char* key) -> const Json* {
    auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
  };
  if (type == "PtyExit") {
    emit_guest_pty_exit(hub, local_id);
  } else if (type == "SessionEnded" || type == "GuestKicked") {
    emit_local(hub, "sharing:session_ended", LocalSessionPayload{local_id});
  } else if (type == "TerminalSize") {
    emit_local(hub, "sharing:terminal_size",
               LocalTerminalSizePayload{local_id, low16_or(member("cols"), 80), low16_or(member("rows"), 24)});
  } else if (type == "PermissionChanged") {
    const Json* target = member("guest_id");
    const Json* can_write = member("can_write");
    std::string target_id = target && target->is_string() ? target->get<std::string>() : std::string();
    if (target_id != guest_id || !can_write || !can_write->is_boolean()) return;
    {
      std::unique_lock lock(shared.can_write_mutex);
      shared.can_write = can_write->get<bool>();
    }
    emit_local(hub, "sharing:permission_changed", LocalPermissionChangedPayload{local_id, can_write->get<bool>()});
  } else if (type == "Presence") {
    const Json* guests = member("guests");
    if (!guests) return;
    emit_local(hub, "sharing:presence", LocalSharingPresencePayload{local_id, *guests});
  } else if (type == "StateChanged") {
    const Json* state = member("state");
    if (!state || !state->is_string()) return;
    events::emit_event(hub, "session:state_changed",
                       session_services::SessionStateChangedPayload<std::string>{local_id, state->get<std::string>()});
  } else if (type == "LogAppend") {
    const Json* line = member("line");
    if (!line) return;
    {
      std::unique_lock lock(shared.cache_mutex);
      shared.cache.logs.push_back(*line);
    }
    events::emit_event(hub, "session:log", session_services::SessionLogPayload<Json>{local_id, *line});
  } else if (type == "LogSnapshot") {
    const Json* logs = member("logs");
    if (!logs || !logs->is_array()) return;
    {
      std::unique_lock lock(shared.cache_mutex);
      shared.cache.logs.assign(logs->begin(), logs->end());
    }
    if (logs->empty()) events::emit_event(hub, "session:logs_cleared", Json(local_id));
  } else if (type == "TerminalHistory") {
    const Json* lines = member("lines");
    if (!lines || !lines->is_array()) return;
    std::unique_lock lock(shared.cache_mutex);
    shared.cache.terminal_history.assign(lines->begin(), lines->end());
  } else if (type == "GitStatus" || type == "PrData" || type == "SessionMetadata" || type == "IssueData") {
    static const std::map<std::string, std::pair<const char*, std::optional<Json> GuestSessionCache::*>> kSlots = {
        {"GitStatus", {"status", &GuestSessionCache::git_status}},
        {"PrData", {"data", &GuestSessionCache::pr_data}},
        {"SessionMetadata", {"metadata", &GuestSessionCache::metadata}},
        {"IssueData", {"detail", &GuestSessionCache::issue_data}},
    };
    const auto& [key, slot] = kSlots.at(type);
    const Json* value = member(key);
    if (!value) return;
    std::unique_lock lock(shared.cache_mutex);
    shared.cache.*slot = *value;
  } else if (type == "ExcavatorStatus") {
    const Json* running = member("running");
    const Json* count = member("agent_count");
    emit_local(hub, "excavator:status",
               LocalExcavatorStatusPayload{local_id, running ? *running : Json(nullptr), count ? *count : Json(nullptr)});
  } else if (type == "ExcavatorBugFound") {
    const Json* bug = member("bug");
    if (!bug) return;
    emit_local(hub, "excavator:bug_found", LocalExcavatorBugFoundPayload{local_id, *bug});
  }
}

namespace {

// How long the program's end waits for each joined session's writer, as the host waits for its
// relay tasks.
constexpr std::chrono::milliseconds kWriterEndLimit{500};

struct Joined {
  std::shared_ptr<RelayLink> link;
  SessionInfo info;
};

asio::awaitable<Joined> join_room(RelayLink::Executor executor, RelayConfig config, std::string code, std::string join_text,
                                  std::chrono::milliseconds limit) {
  auto op = relay_first_reply(std::move(executor), std::move(config), std::move(code), std::move(join_text),
                              "Failed to join session: ", limit);
  RelayFirstReply reply = co_await std::move(op);
  const Json& json = reply.json;
  const Json* type = reply.type();
  if (type && *type == "Error") {
    auto it = json.find("message");
    throw Error::internal("Failed to join session: " +
                          (it != json.end() && it->is_string() ? it->get<std::string>() : std::string("Unknown error")));
  }
  if (type && *type == "JoinOk") {
    auto it = json.find("session_info");
    if (it == json.end()) throw Error::internal("Missing session_info");
    SessionInfo info;
    try {
      info = decode_session_info(*it);
    } catch (const std::exception& e) {
      throw Error::internal(std::string("Invalid session_info: ") + e.what());
    }
    co_return Joined{reply.keep(), std::move(info)};
  }
  throw Error::internal("Unexpected relay response");
}

// The outcome of a join, failures as text (see the host's room opening).
struct JoinAttempt {
  std::optional<Joined> joined;
  std::string error;
};

asio::awaitable<JoinAttempt> try_join_room(RelayLink::Executor executor, RelayConfig config, std::string code,
                                           std::string join_text, std::chrono::milliseconds limit) {
  try {
    auto op = join_room(std::move(executor), std::move(config), std::move(code), std::move(join_text), limit);
    Joined joined = co_await std::move(op);
    co_return JoinAttempt{std::move(joined), {}};
  } catch (const Error& e) {
    co_return JoinAttempt{std::nullopt, e.message()};
  } catch (const std::exception& e) {
    co_return JoinAttempt{std::nullopt, std::string("Relay error: ") + e.what()};
  }
}

// The relay writer of one joined session: the queue, in order, and a ping every period, until the
// queue closes or a send fails.
class GuestWriter : public std::enable_shared_from_this<GuestWriter> {
 public:
  GuestWriter(std::shared_ptr<RelayLink> link, std::shared_ptr<OutgoingQueue> queue, std::shared_ptr<TaskEnd> end,
              const GuestOptions& options)
      : link_(std::move(link)), queue_(std::move(queue)), wake_(LoopWake::create(link_->executor())),
        end_(std::move(end)), ping_period_(options.ping_period), write_limit_(options.write_limit) {}

  void start() {
    queue_->set_notify([wake = std::weak_ptr<LoopWake>(wake_)] {
      if (auto w = wake.lock()) w->wake_from_anywhere();
    });
    auto self = shared_from_this();
    asio::co_spawn(link_->executor(), run(), [self](std::exception_ptr) {
      self->queue_->set_notify(nullptr);
      self->queue_->close();
      self->end_->mark();
    });
  }

 private:
  using Clock = std::chrono::steady_clock;

  asio::awaitable<void> run() {
    auto next_ping = Clock::now() + ping_period_;
    while (!link_->cancelled()) {
      if (Clock::now() >= next_ping) {
        try {
          auto op = link_->ping(write_limit_);
          co_await std::move(op);
        } catch (const LinkError&) {
          co_return;
        }
        next_ping = Clock::now() + ping_period_;
        continue;
      }
      if (auto message = queue_->try_pop()) {
        try {
          auto op = link_->write(std::move(*message), write_limit_);
          co_await std::move(op);
        } catch (const LinkError&) {
          co_return;
        }
        continue;
      }
      if (queue_->finished()) co_return;
      // Woken by a put, by the close that leaving (or shutting down) makes, or for the ping.
      auto op = wake_->wait(next_ping);
      co_await std::move(op);
    }
  }

  std::shared_ptr<RelayLink> link_;
  std::shared_ptr<OutgoingQueue> queue_;
  std::shared_ptr<LoopWake> wake_;
  std::shared_ptr<TaskEnd> end_;
  std::chrono::milliseconds ping_period_;
  std::chrono::milliseconds write_limit_;
};

asio::awaitable<void> guest_reader(state::AppState app, std::shared_ptr<RelayLink> link, std::string local_id,
                                   std::string guest_id, SessionKeyHandle key, std::shared_ptr<GuestShared> shared) {
  auto& hub = *app.events;
  while (true) {
    RelayLink::Incoming in;
    try {
      auto op = link->read();
      in = co_await std::move(op);
    } catch (const LinkError&) {
      in.kind = RelayLink::Incoming::End;
    }
    if (in.kind == RelayLink::Incoming::Close || in.kind == RelayLink::Incoming::End) {
      // A connection that breaks without a close frame ends the session for the guest too; one
      // that the guest left ends silently.
      if (!link->cancelled()) emit_local(hub, "sharing:session_ended", LocalSessionPayload{local_id});
      co_return;
    }
    if (in.kind == RelayLink::Incoming::Text) {
      try {
        Json json = parse_json_text(in.data);
        if (json.is_object() && json.contains("type") && (json["type"] == "SessionEnded" || json["type"] == "GuestKicked"))
          handle_host_message(hub, local_id, guest_id, in.data, *shared);
      } catch (const std::exception&) {
      }
    } else if (in.kind == RelayLink::Incoming::Binary) {
      handle_guest_frame(hub, local_id, guest_id, *key, in.data, *shared);
    }
  }
}

}  // namespace

GuestSessionManager::GuestSessionManager(GuestOptions options) : options_(std::move(options)) {}

GuestSessionManager::~GuestSessionManager() { shutdown(); }

void GuestSessionManager::shutdown() {
  std::map<std::string, GuestSession> taken;
  {
    std::unique_lock lock(mutex_);
    taken.swap(sessions_);
  }
  for (auto& [id, session] : taken) {
    session.link->cancel();
    session.outgoing->close();
  }
  // The writers end on their loops: wait for them before the runtime stops the loops.
  for (auto& [id, session] : taken) session.writer_end->wait_for(kWriterEndLimit);
}

size_t GuestSessionManager::size() {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

JoinSessionResult GuestSessionManager::join_session(const state::AppState& app, const std::string& invite_code,
                                                    const std::string& token, const std::string& display_name,
                                                    const std::string& jwt) {
  // Checked before anything is sent: the code goes into the relay's address and the token must
  // give the key.
  if (!is_invite_code(invite_code)) throw Error::internal("Invalid invite code");
  std::string token_bytes;
  try {
    token_bytes = decode_invite_token(token);
  } catch (const std::runtime_error& e) {
    throw Error::internal(e.what());
  }
  auto runtime = app.runtime.lock();
  if (!runtime) throw Error::internal("Failed to connect to relay: the network runtime is not running");
  const std::string local_id = "shared-" + new_uuid_v4();
  // On one of the runtime's single-threaded loops: a frame's read completes on the thread that
  // waited for it, not after a hand-off to another.
  RelayLink::Executor executor = runtime->loop().get_executor();
  auto joining = asio::co_spawn(
      executor,
      try_join_room(executor, options_.relay, invite_code, relay_text(relay::Join{invite_code, token, display_name, jwt}),
                    options_.reply_timeout),
      asio::use_future);
  JoinAttempt attempt = joining.get();
  if (!attempt.joined) throw Error::internal(attempt.error);
  Joined joined = std::move(*attempt.joined);
  SessionKeyHandle key = derive_session_key(token_bytes);
  auto shared = std::make_shared<GuestShared>();
  shared->can_write = joined.info.can_write;
  auto queue = std::make_shared<OutgoingQueue>();
  auto writer_end = std::make_shared<TaskEnd>();
  std::make_shared<GuestWriter>(joined.link, queue, writer_end, options_)->start();
  const std::string guest_id = joined.info.guest_id.value_or("");
  asio::co_spawn(executor, guest_reader(app, joined.link, local_id, guest_id, key, shared), asio::detached);
  {
    std::unique_lock lock(mutex_);
    sessions_[local_id] = GuestSession{local_id, invite_code, guest_id, key, queue, joined.link, shared, writer_end};
  }
  return JoinSessionResult{local_id, joined.info.host_display_name, joined.info.can_write, guest_id};
}

void GuestSessionManager::write(const std::string& local_id, const std::string& data, bool submitted) {
  std::shared_ptr<OutgoingQueue> queue;
  SessionKeyHandle key;
  std::shared_ptr<GuestShared> shared;
  {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(local_id);
    if (it == sessions_.end()) throw Error::not_found("Not in a shared session");
    queue = it->second.outgoing;
    key = it->second.session_key;
    shared = it->second.shared;
  }
  {
    std::shared_lock lock(shared->can_write_mutex);
    if (!shared->can_write) throw Error::invalid_operation("Write permission not granted");
  }
  std::string frame = encrypt_whole(*key, submitted ? kKindSubmitted : kFrameTerminal, data);
  // Waits for room outside the map's lock, and not for ever: leaving or joining another session
  // goes on meanwhile, and a relay that stopped reading holds a thread of the command pool for
  // the put limit at most.
  if (!queue->put(WsMessage{false, std::move(frame)}, nullptr, std::chrono::steady_clock::now() + options_.put_limit))
    throw Error::internal("Failed to send data to relay");
}

void GuestSessionManager::leave(const std::string& local_id) {
  std::optional<GuestSession> removed;
  {
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(local_id);
    if (it == sessions_.end()) throw Error::not_found("Not in a shared session");
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  removed->link->cancel();
  removed->outgoing->close();
}

std::shared_ptr<GuestShared> GuestSessionManager::find_shared(const std::string& local_id) {
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(local_id);
  if (it == sessions_.end()) throw Error::not_found("Not in a shared session");
  return it->second.shared;
}

Json GuestSessionManager::git_status(const std::string& local_id) {
  auto shared = find_shared(local_id);
  std::shared_lock lock(shared->cache_mutex);
  return shared->cache.git_status.value_or(Json(nullptr));
}

std::vector<Json> GuestSessionManager::terminal_history(const std::string& local_id) {
  auto shared = find_shared(local_id);
  std::shared_lock lock(shared->cache_mutex);
  return shared->cache.terminal_history;
}

std::vector<Json> GuestSessionManager::logs(const std::string& local_id) {
  auto shared = find_shared(local_id);
  std::shared_lock lock(shared->cache_mutex);
  return shared->cache.logs;
}

}  // namespace vornelith::sharing
