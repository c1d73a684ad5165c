/*
 * Delivers named JSON events to an attached desktop emitter and to any number of in-process
 * subscribers, each with a bounded queue of its own. An emit call runs on the caller's thread: the
 * desktop is tried first and its exceptions are logged, then Broadcast collects the live receivers
 * and pushes the item to each. A subscriber takes items with recv or try_recv, or is told of them
 * by its notify function. Payloads reach the channel either dumped from a value tree or as text
 * written directly, which is how terminal bytes travel. Broadcast, Receiver and EventHub each
 * guard their state with their own mutex.
 */
#include "events/events.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <cstring>
#include <regex>
#include <thread>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "events/payloads.hpp"

namespace vornelith::events {

namespace {
std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("vornelith::web_remote");
  return l;
}
}  // namespace

// ----- Receiver --------------------------------------------------------------------------------

namespace {
// Must give the same result when an item is queued and when it is taken, or bytes_ would drift
// from what the queue holds.
size_t size_of(const EventItem& item) { return item.name.size() + item.payload_json.size(); }
}  // namespace

// The caller holds mutex_ and has checked that the queue is not empty. The size is measured on the
// moved-out item, since the one left in the queue may have lost its text.
EventItem Receiver::take_front() {
  EventItem item = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= size_of(item);
  return item;
}

void Receiver::push(EventItem item) {
  std::function<void()> notify;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    const size_t size = size_of(item);
    // Drops the oldest items until both limits allow the new one. At a capacity of 1024 with 1024
    // items held, one goes. An item larger than kMaxBytes empties the queue and is still stored,
    // because the loop ends once nothing is left to drop.
    while (!queue_.empty() && (queue_.size() >= capacity_ || bytes_ + size > kMaxBytes)) {
      take_front();
      ++lagged_;
    }
    bytes_ += size;
    queue_.push_back(std::move(item));
    notify = notify_;
    // Only a waiting subscriber needs waking: a wake-up per item would cost every emitter (the
    // terminal's reader on each chunk of output) a system call.
    wake = waiting_ > 0;
  }
  if (wake) cv_.notify_one();
  // Runs a copy of the function after mutex_ is released, so the callback may itself call try_recv
  // or set_notify without deadlock.
  if (notify) notify();
}

std::optional<EventItem> Receiver::recv(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !queue_.empty(); };
  // A brief look first, unannounced, so that a stream of items finds the subscriber busy or
  // looking rather than asleep (no wake-up call per item); then sleep until woken or the
  // time-out. Only a look, never a nap: a lone item (a keystroke's echo) is taken at once.
  const auto start = std::chrono::steady_clock::now();
  // A time-out shorter than kLook shortens the look too; with zero, the loop is skipped and the
  // queue is merely checked.
  const auto look = std::min<std::chrono::steady_clock::duration>(timeout, kLook);
  while (!ready() && std::chrono::steady_clock::now() - start < look) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  if (!ready()) {
    // The elapsed time is cut to whole milliseconds, so a look of 50 microseconds takes nothing
    // off the wait. The clamp below keeps a negative remainder from reaching wait_for.
    const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start);
    // Changed under mutex_, which wait_for releases only as it goes to sleep. A push therefore
    // either sees the waiter and wakes it, or has queued its item before ready is tested.
    ++waiting_;
    const bool got = cv_.wait_for(lock, std::max(left, std::chrono::milliseconds(0)), ready);
    --waiting_;
    if (!got) return std::nullopt;
  }
  return take_front();
}

std::optional<EventItem> Receiver::try_recv() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  return take_front();
}

uint64_t Receiver::take_lagged() {
  std::lock_guard lock(mutex_);
  return std::exchange(lagged_, 0);
}

// A push already under way may have copied the previous function and can still call it after this
// returns, so whatever that function captures must live long enough.
void Receiver::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

Receiver::~Receiver() {
  // By now the weak references to this receiver have expired, so prune finds and removes its
  // entry. If the Broadcast has gone first, there is nothing to tidy.
  if (auto owner = owner_.lock()) owner->prune();
}

// ----- Broadcast -------------------------------------------------------------------------------

std::shared_ptr<Broadcast> Broadcast::create(size_t capacity) {
  return std::shared_ptr<Broadcast>(new Broadcast(capacity));
}

std::shared_ptr<Receiver> Broadcast::subscribe() {
  auto r = std::shared_ptr<Receiver>(new Receiver(capacity_));
  r->owner_ = weak_from_this();
  std::lock_guard lock(mutex_);
  // Only a weak reference is kept: the subscriber's own pointer decides how long the receiver
  // lives. Items sent before this point are not delivered to it.
  receivers_.push_back(r);
  return r;
}

void Broadcast::prune() {
  std::lock_guard lock(mutex_);
  std::erase_if(receivers_, [](const std::weak_ptr<Receiver>& w) { return w.expired(); });
}

size_t Broadcast::receiver_count() {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& w : receivers_) n += !w.expired();
  return n;
}

// Returns strong references so that the senders push without holding mutex_. This also matters
// when a subscriber lets go during a send: the last reference then dies in the sender, and
// ~Receiver calls prune, which takes this same mutex.
std::vector<std::shared_ptr<Receiver>> Broadcast::live() {
  std::vector<std::shared_ptr<Receiver>> out;
  std::lock_guard lock(mutex_);
  for (const auto& w : receivers_)
    if (auto r = w.lock()) out.push_back(std::move(r));
  return out;
}

bool Broadcast::send(const EventItem& item) {
  auto receivers = live();
  for (const auto& r : receivers) r->push(item);
  return !receivers.empty();
}

bool Broadcast::send(EventItem&& item) {
  auto receivers = live();
  if (receivers.empty()) return false;
  // All but the last receiver get a copy. With three receivers, indexes 0 and 1 are copied to and
  // the third takes the original.
  for (size_t i = 0; i + 1 < receivers.size(); ++i) receivers[i]->push(item);
  receivers.back()->push(std::move(item));
  return true;
}

// ----- EventHub and emission -------------------------------------------------------------------

void EventHub::set_desktop(std::shared_ptr<DesktopEmitter> desktop) {
  std::lock_guard lock(mutex_);
  desktop_ = std::move(desktop);
}

// The returned copy keeps the emitter alive while it is in use, even if set_desktop replaces it
// meanwhile, and the hub's lock is not held during the emit.
std::shared_ptr<DesktopEmitter> EventHub::desktop() {
  std::lock_guard lock(mutex_);
  return desktop_;
}

void log_serialize_failure(std::string_view name, const std::exception& e) {
  logger()->warn("emit_event: serialize payload for {} failed: {}", name, e.what());
}

namespace {

// The line is a format string chosen at run time, hence fmt::runtime. It needs places for the name
// and then the error text.
void emit_desktop(EventHub& hub, std::string_view name, const codec::Json& payload, const char* line) {
  if (auto desktop = hub.desktop()) {
    try {
      desktop->emit(std::string(name), payload);
    } catch (const std::exception& e) {
      logger()->warn(fmt::runtime(line), name, e.what());
    }
  }
}

void send_to_channel(EventHub& hub, std::string name, std::string json) {
  EventItem item{std::move(name), std::move(json)};
  if (!hub.channel().send(std::move(item))) {
    // A send that found nobody leaves the item as it was. The receivers are counted only here:
    // counting them for every event cost each chunk of terminal output another lock.
    if (logger()->should_log(spdlog::level::debug)) {
      logger()->debug(
          "emit_event: web_remote broadcast for {} dropped (no live web-remote subscribers, receivers={}): {}",
          item.name, hub.channel().receiver_count(), "channel closed");
    }
  }
}

}  // namespace

void emit_event(EventHub& hub, std::string_view name, const codec::Json& payload) {
  emit_desktop(hub, name, payload, "emit_event: app.emit({}) failed: {}");
  std::string json;
  try {
    json.reserve(128);
    // An indent of -1 gives compact text, and strict makes invalid UTF-8 throw. By then the
    // desktop has already been offered the event, so a failure here costs only the channel its
    // copy.
    json = payload.dump(-1, ' ', false, codec::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    log_serialize_failure(name, e);
    return;
  }
  send_to_channel(hub, std::string(name), std::move(json));
}

void emit_local_event(EventHub& hub, std::string_view name, const codec::Json& payload) {
  if (auto desktop = hub.desktop()) {
    try {
      desktop->emit(std::string(name), payload);
    } catch (const std::exception& e) {
      log::get("vornelith::domain::local_events")->warn("emit_local_event: app.emit({}) failed: {}", name, e.what());
    }
  }
}

std::string byte_array_json(std::string_view bytes) {
  // Each byte's decimal digits and a comma, padded to four bytes so one copy writes any of them.
  struct Table {
    uint32_t text[256];
    uint8_t length[256];
  };
  // Built once, on first use. The longest entries, such as "255,", fill all four bytes; "7," fills
  // two and leaves zeros, which the next copy or the final resize removes.
  static const Table table = [] {
    Table t{};
    for (unsigned v = 0; v < 256; ++v) {
      std::string digits = std::to_string(v) + ",";
      std::memcpy(&t.text[v], digits.data(), digits.size());
      t.length[v] = static_cast<uint8_t>(digits.size());
    }
    return t;
  }();
  // Without this case there would be no last comma, and the closing bracket would overwrite the
  // opening one.
  if (bytes.empty()) return "[]";
  // Room for four bytes a byte, so the last one's whole four-byte copy fits too.
  std::string out(1 + bytes.size() * 4, '\0');
  char* p = out.data();
  *p++ = '[';
  for (unsigned char c : bytes) {
    std::memcpy(p, &table.text[c], 4);
    // Advances by the real length, not by four, so the next copy overwrites the padding. For bytes
    // 104 and 105 the buffer has 9 characters and p goes from 1 to 5 to 9; for the single byte 7
    // it goes from 1 to 3, and the result is cut to "[7]".
    p += table.length[c];
  }
  p[-1] = ']';  // the last comma
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

void emit_event_json(EventHub& hub, std::string name, std::string json) {
  if (auto desktop = hub.desktop()) {
    try {
      desktop->emit_text(name, json);
    } catch (const std::exception& e) {
      logger()->warn("emit_event: app.emit({}) failed: {}", name, e.what());
    }
  }
  // Has to come after the desktop call, which still reads both strings; here they are moved into
  // the channel's item.
  send_to_channel(hub, std::move(name), std::move(json));
}

std::optional<std::string> json_string_text(std::string_view text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes from 0x80 up count as plain, so multi-byte UTF-8 characters are copied unescaped. Taking
  // the byte as unsigned keeps them from comparing as negative numbers.
  auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // The run of bytes that go as they are, in one copy.
    size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    const auto c = static_cast<unsigned char>(text[run]);
    i = run + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out += '"';
  return out;
}

void emit_pty_data(EventHub& hub, std::string_view pty_key, std::string_view bytes) {
  // Written straight as JSON text: a value tree of one element per byte cost several times the
  // page's own work for every chunk of terminal output.
  std::string name;
  // 9 is the length of the "pty:data:" prefix.
  name.reserve(9 + pty_key.size());
  name.append("pty:data:").append(pty_key);
  emit_event_json(hub, std::move(name), byte_array_json(bytes));
}

void emit_local_pty_data(EventHub& hub, std::string_view pty_key, std::string_view bytes) {
  auto desktop = hub.desktop();
  // Leaves before the array text is built, as there is no other taker for it.
  if (!desktop) return;
  std::string name = "pty:data:" + std::string(pty_key);
  try {
    desktop->emit_text(name, byte_array_json(bytes));
  } catch (const std::exception& e) {
    log::get("vornelith::domain::local_events")->warn("emit_local_event: app.emit({}) failed: {}", name, e.what());
  }
}

std::string anonymous_machine_id(const std::string& machine_id) {
  if (machine_id.empty()) return {};
  return hex_encode(hmac_sha256("vornelith error reports machine id", machine_id));
}

std::string anonymous_machine_id() {
  try {
    return anonymous_machine_id(get_machine_id());
  } catch (...) {
    return {};
  }
}

std::string mask_secrets(std::string_view text) {
  static const std::regex user_info(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/\s@]+@)");
  static const std::regex scheme_value(R"(\b((?:bearer|basic|token)\s+)[A-Za-z0-9._~+/=\-]{8,})", std::regex::icase);
  // A value already masked, or an authorisation scheme word (its value is masked above), stays.
  static const std::regex assignment(
      R"(((?:token|key|secret|password|passwd|pwd|authorization)["']?\s*[=:]\s*["']?)(?!\*\*\*|(?:bearer|basic)\s)[^\s&,;"']+)",
      std::regex::icase);
  std::string out = std::regex_replace(std::string(text), user_info, "$1***@");
  // Has to run before the assignment pass. "Authorization: token abcdefgh1" becomes
  // "Authorization: token ***" here and "Authorization: *** ***" below; in the reverse order only
  // the word token would be replaced, and the value after it would stay.
  out = std::regex_replace(out, scheme_value, "$1***");
  return std::regex_replace(out, assignment, "$1***");
}

void EventHub::set_error_reporter(ErrorReporter reporter) {
  std::lock_guard lock(mutex_);
  error_reporter_ = std::move(reporter);
}

// Hands out a copy so that the reporter runs without the hub's lock held.
EventHub::ErrorReporter EventHub::error_reporter() {
  std::lock_guard lock(mutex_);
  return error_reporter_;
}

void emit_error(EventHub& hub, std::string_view error_type, std::string_view message) {
  // Masked once, ahead of both outlets, so the event and the reporter carry the same text. The
  // error type is not masked, so callers should keep it to a plain label.
  const std::string masked = mask_secrets(codec::encode_text(message));
  emit_event(hub, "app:error", AppErrorPayload{codec::encode_text(error_type), masked, anonymous_machine_id()});
  if (auto report = hub.error_reporter()) report(codec::encode_text(error_type), masked);
}

}  // namespace vornelith::events
