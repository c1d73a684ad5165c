#pragma once
// emit_event: the one way the back end publishes a state change. Each event goes first to the
// desktop interface (through the shell's emitter, when one is attached) and then, as the pair
// (name, compact JSON of the payload), on a broadcast channel that the web remote connection and
// the sharing host subscribe to. Emitting never waits and never fails towards the caller.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::events {

struct EventItem {
  std::string name;
  std::string payload_json;
};

// The desktop side of emission; the window shell implements it. emit() throws on refusal.
class DesktopEmitter {
 public:
  virtual ~DesktopEmitter() = default;
  virtual void emit(const std::string& name, const codec::Json& payload) = 0;
  // The same with the payload already written as compact JSON: terminal output takes this path,
  // so that no value tree is built for every chunk. Parses the text unless the emitter can do
  // better.
  virtual void emit_text(const std::string& name, const std::string& payload_json) {
    emit(name, codec::Json::parse(payload_json));
  }
};

class Broadcast;

// One subscriber of the broadcast channel. It holds the newest `capacity` items, and no more of
// them than `kMaxBytes` of names and payloads (a terminal printing at full speed sends items of
// hundreds of kilobytes); when it falls further behind it loses the oldest and counts them in
// lagged().
class Receiver {
 public:
  // Waits up to `timeout` for the next item; nullopt on time-out or when closed.
  std::optional<EventItem> recv(std::chrono::milliseconds timeout);
  std::optional<EventItem> try_recv();
  // Items lost since the last call (resets the count).
  uint64_t take_lagged();
  // Called (from the emitting thread) after each new item; keep it short (post to a loop).
  void set_notify(std::function<void()> notify);
  ~Receiver();

  static constexpr size_t kMaxBytes = 16u << 20;

 private:
  friend class Broadcast;
  explicit Receiver(size_t capacity) : capacity_(capacity) {}
  void push(EventItem item);
  EventItem take_front();

  size_t capacity_;
  size_t bytes_ = 0;  // of the items held
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<EventItem> queue_;
  static constexpr std::chrono::microseconds kLook{50};
  int waiting_ = 0;  // threads asleep in recv, to be woken by push
  uint64_t lagged_ = 0;
  std::function<void()> notify_;
  std::weak_ptr<Broadcast> owner_;
};

class Broadcast : public std::enable_shared_from_this<Broadcast> {
 public:
  static constexpr size_t kCapacity = 1024;
  static std::shared_ptr<Broadcast> create(size_t capacity = kCapacity);

  std::shared_ptr<Receiver> subscribe();
  size_t receiver_count();
  // False when nobody is subscribed (the item is dropped). From an rvalue the last receiver takes
  // the item itself; with no receiver it is left as it was.
  bool send(const EventItem& item);
  bool send(EventItem&& item);

 private:
  explicit Broadcast(size_t capacity) : capacity_(capacity) {}
  friend class Receiver;
  void prune();
  std::vector<std::shared_ptr<Receiver>> live();

  size_t capacity_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Receiver>> receivers_;
};

// What AppState holds for events: the channel and the optional desktop emitter.
class EventHub {
 public:
  EventHub() : channel_(Broadcast::create()) {}
  Broadcast& channel() { return *channel_; }
  void set_desktop(std::shared_ptr<DesktopEmitter> desktop);
  std::shared_ptr<DesktopEmitter> desktop();
  // Where emit_error also sends each report (the error telemetry); nothing until start-up sets it.
  using ErrorReporter = std::function<void(const std::string& error_type, const std::string& message)>;
  void set_error_reporter(ErrorReporter reporter);
  ErrorReporter error_reporter();

 private:
  std::shared_ptr<Broadcast> channel_;
  std::mutex mutex_;
  std::shared_ptr<DesktopEmitter> desktop_;
  ErrorReporter error_reporter_;
};

void emit_event(EventHub& hub, std::string_view name, const codec::Json& payload);

// Logs "emit_event: serialize payload for {} failed: {}".
void log_serialize_failure(std::string_view name, const std::exception& e);

template <class T>
void emit_event(EventHub& hub, std::string_view name, const T& payload) {
  codec::Json json;
  try {
    json = codec::encode(payload);
  } catch (const std::exception& e) {
    log_serialize_failure(name, e);
    return;
  }
  emit_event(hub, name, json);
}

// Desktop windows only; never on the channel (deep links, the guest side of sharing).
void emit_local_event(EventHub& hub, std::string_view name, const codec::Json& payload);

// An event whose payload is already written as compact JSON text (what emit_event would write):
// output that streams (terminal bytes, recording lines) builds no value tree per item. The name
// becomes the channel item's own.
void emit_event_json(EventHub& hub, std::string name, std::string json);
// `text` as a JSON string, written as emit_event writes it ("a\"b\n" for a"b and a line feed);
// nullopt when it is not valid UTF-8.
std::optional<std::string> json_string_text(std::string_view text);

// "pty:data:" + key with the bytes as a JSON array of numbers.
void emit_pty_data(EventHub& hub, std::string_view pty_key, std::string_view bytes);
// The same to the desktop windows alone (a joined shared session's output), written once as text.
void emit_local_pty_data(EventHub& hub, std::string_view pty_key, std::string_view bytes);
// The bytes as a compact JSON array of numbers ("[104,105]").
std::string byte_array_json(std::string_view bytes);

// Reports a failure of the application itself as "app:error" {error_type, error_message,
// machine_id}, and to the hub's error reporter. The message has its secrets masked and the machine
// id is the anonymous one: neither leaves the process in the clear.
void emit_error(EventHub& hub, std::string_view error_type, std::string_view message);

// The machine id as reports carry it: hex HMAC-SHA256 of /etc/machine-id under this application's
// own label, so it cannot be joined with other programs' ids; empty when there is none.
std::string anonymous_machine_id();
std::string anonymous_machine_id(const std::string& machine_id);

// The text with URL user info ("https://user:pw@host" -> "https://***@host") and the values of
// token, key, secret and password settings ("token=abc", "api_key: abc", "Bearer abc") masked.
std::string mask_secrets(std::string_view text);

}  // namespace vornelith::events
