/*
 * Sends events through a hub and looks at both outlets: a recording desktop and a broadcast
 * subscriber whose queue is emptied afterwards. The desktop is served first, and its refusal must
 * not keep an event from the channel. A subscriber has to exist before the emit, because nothing
 * is replayed. Failures do not reach the emitter as exceptions, so they are checked through
 * captured log lines. Payloads are mostly compared as exact text, which makes key order and number
 * form part of the contract.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/log.hpp"
#include "events/events.hpp"
#include "events/payloads.hpp"
#include "support/log_capture.hpp"

namespace vornelith::events {
namespace {

using codec::Json;
using testing::LogCapture;

// What the window shell would receive; refuses names with a blank, as the real shell refuses
// names outside its character set.
struct RecordingDesktop : DesktopEmitter {
  // Guards seen while events arrive; the tests read seen directly once their emits have returned.
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> seen;
  void emit(const std::string& name, const Json& payload) override {
    // Thrown before anything is recorded, so a refused event leaves no entry in seen.
    if (name.find(' ') != std::string::npos) throw std::runtime_error("invalid event name");
    std::lock_guard lock(mutex);
    seen.emplace_back(name, payload);
  }
};

// Turns on debug lines of one logger for the life of the object.
struct DebugLevel {
  // Must stay declared before old: members are initialised in declaration order, and old is read
  // from this logger.
  std::shared_ptr<spdlog::logger> logger;
  spdlog::level::level_enum old;
  explicit DebugLevel(const std::string& name) : logger(log::get(name)), old(logger->level()) {
    logger->set_level(spdlog::level::debug);
  }
  ~DebugLevel() { logger->set_level(old); }
};

// Takes what is already queued and stops at the first empty result without waiting. Events still
// being sent by another thread would be missed, so join such threads first.
std::vector<EventItem> drain(Receiver& r) {
  std::vector<EventItem> out;
  while (auto item = r.try_recv()) out.push_back(*item);
  return out;
}

struct Payload {
  std::string text;
  int count = 0;
  // The order of this list is the order of the keys in the JSON text: "text" comes before "count".
  static constexpr auto fields() {
    return codec::field_list(codec::field("text", &Payload::text), codec::field("count", &Payload::count));
  }
};

TEST(EmitEvent, SubscriberGetsNameAndCompactJsonInOrder) {
  EventHub hub;
  auto desktop = std::make_shared<RecordingDesktop>();
  hub.set_desktop(desktop);
  auto rx = hub.channel().subscribe();

  emit_event(hub, "sessions:updated", Payload{"say \"hi\"", 2});
  emit_event(hub, "forge:tokens_changed", Json(nullptr));
  // Terminal bytes travel as an array of numbers and not as a string: escape, "[" and "A" become
  // [27,91,65]. This lets bytes that are not UTF-8 pass.
  emit_pty_data(hub, "k1", std::string("\x1b[A"));
  emit_pty_data(hub, "k2", "");
  // The explicit length of 6 is needed because the first byte is zero; without it the string would
  // end there and be empty. The last byte must come out as 255, not as -1.
  emit_pty_data(hub, "k3", std::string("\x00\x09\x0a\x63\x64\xff", 6));
  emit_event(hub, "recording:event:s1", Json("line one\n"));
  // "b" is put before "a" on purpose: keys keep their insertion order and are not sorted, while
  // the blanks of the source text disappear.
  emit_event(hub, "x:value", Json::parse(R"({"b": [1, 2], "a": {"z": true}})"));

  auto items = drain(*rx);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& i : items) got.emplace_back(i.name, i.payload_json);
  std::vector<std::pair<std::string, std::string>> want = {
      {"sessions:updated", R"({"text":"say \"hi\"","count":2})"},
      {"forge:tokens_changed", "null"},
      {"pty:data:k1", "[27,91,65]"},
      {"pty:data:k2", "[]"},
      {"pty:data:k3", "[0,9,10,99,100,255]"},
      {"recording:event:s1", R"("line one\n")"},
      {"x:value", R"({"b":[1,2],"a":{"z":true}})"},
  };
  EXPECT_EQ(got, want);
  // The desktop saw the same events first, with the payload values.
  ASSERT_EQ(desktop->seen.size(), want.size());
  // The desktop receives a JSON value where the channel receives text, so the two byte-array
  // events are compared as parsed values.
  EXPECT_EQ(desktop->seen[2].second, Json::parse("[27,91,65]"));
  EXPECT_EQ(desktop->seen[4].second, Json::parse("[0,9,10,99,100,255]"));
}

TEST(EmitPtyData, EveryByteValueIsWrittenAsTheJsonWriterWouldWriteIt) {
  std::string all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<char>(v));
  for (const std::string& bytes : {all, std::string("\xff"), std::string(1, '\0'), std::string("hi\r\n")}) {
    Json arr = Json::array();
    // The loop variable is unsigned because plain char may be signed; 0xff would then turn into -1
    // and, after the cast, into a huge number.
    for (unsigned char c : bytes) arr.push_back(static_cast<unsigned>(c));
    EXPECT_EQ(byte_array_json(bytes), arr.dump());
  }
  EXPECT_EQ(byte_array_json(""), "[]");
}

TEST(EmitEvent, WithoutSubscriberReachesDesktopAndLogsTheDropAtDebug) {
  EventHub hub;
  auto desktop = std::make_shared<RecordingDesktop>();
  hub.set_desktop(desktop);
  // The dropped broadcast is reported at debug level, so that level has to be on for the line to
  // be captured.
  DebugLevel debug("vornelith::web_remote");
  LogCapture logs;

  emit_event(hub, "projects:updated", Json::object());

  EXPECT_EQ(desktop->seen.size(), 1u);
  EXPECT_TRUE(logs.contains("debug vornelith::web_remote: emit_event: web_remote broadcast for projects:updated "
                            "dropped (no live web-remote subscribers, receivers=0): channel closed"));
  // rfind with position 0 can match only at the start of the line, so this is a "starts with"
  // test.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.rfind("debug", 0), 0u) << line;  // not an error
}

TEST(EmitEvent, DesktopRefusalIsLoggedAndTheChannelStillGetsTheEvent) {
  EventHub hub;
  hub.set_desktop(std::make_shared<RecordingDesktop>());
  auto rx = hub.channel().subscribe();
  LogCapture logs;

  // The blank makes the recording desktop throw. The subscriber's single item then shows that the
  // exception was caught and the broadcast went on.
  emit_event(hub, "bad name", Json(1));

  EXPECT_TRUE(logs.contains("warning vornelith::web_remote: emit_event: app.emit(bad name) failed: invalid event name"));
  auto items = drain(*rx);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload_json, "1");
}

TEST(EmitEvent, SerialisationFailureSendsNothing) {
  EventHub hub;
  auto rx = hub.channel().subscribe();
  LogCapture logs;

  // The JSON value can be built from these bytes; it is the step that turns it into text that
  // fails, and it must do so before the channel is reached.
  emit_event(hub, "x:broken", Json(std::string("\xff\xfe")));  // not UTF-8: JSON cannot carry it

  EXPECT_TRUE(rx->try_recv() == std::nullopt);
  EXPECT_TRUE(logs.contains("warning vornelith::web_remote: emit_event: serialize payload for x:broken failed: "));
}

TEST(EmitEvent, LateSubscriberMissesEarlierEventsAndDroppedReceiverStopsCounting) {
  EventHub hub;
  emit_event(hub, "a:one", Json(1));
  auto rx = hub.channel().subscribe();
  emit_event(hub, "a:two", Json(2));
  auto items = drain(*rx);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "a:two");

  EXPECT_EQ(hub.channel().receiver_count(), 1u);
  // Destroying the receiver is what unsubscribes it. With no receiver left, send returns false.
  rx.reset();
  EXPECT_EQ(hub.channel().receiver_count(), 0u);
  EXPECT_FALSE(hub.channel().send(EventItem{"a:three", "3"}));
}

TEST(EmitEvent, ManyThreadsAtOnceLoseNothingBelowTheBufferSize) {
  EventHub hub;
  auto rx = hub.channel().subscribe();
  // Atomic because the callback may run on several emitting threads at once.
  std::atomic<int> notified{0};
  rx->set_notify([&] { ++notified; });
  constexpr int kThreads = 8;
  constexpr int kEach = 120;  // 960 in all, below the 1024 a subscriber holds
  static_assert(kThreads * kEach < static_cast<int>(Broadcast::kCapacity));

  std::vector<std::thread> threads;
  // The thread number is captured by value. By reference, a running thread would see it change
  // with the loop and then go out of scope.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) emit_event(hub, "t:" + std::to_string(t), Json(i));
    });
  // The queue is read only after the joins, when every emit has returned; an earlier drain could
  // stop at a momentary gap.
  for (auto& th : threads) th.join();

  auto items = drain(*rx);
  EXPECT_EQ(items.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(rx->take_lagged(), 0u);
  EXPECT_EQ(notified.load(), kThreads * kEach);
  // Each emitter's events keep their order.
  std::vector<int> next(kThreads, 0);
  // Threads may interleave freely, so order is checked per sender: "t:3" gives index 3, and the
  // payloads under that name must run 0, 1, 2 and so on.
  for (const auto& item : items) {
    int t = std::stoi(item.name.substr(2));
    EXPECT_EQ(std::stoi(item.payload_json), next[t]++);
  }
}

TEST(EmitEvent, SubscriberThatFallsBehindLosesTheOldestAndCountsThem) {
  // With room for 4, sending 0 to 6 pushes out 0, 1 and 2 and leaves 3 to 6. The first take_lagged
  // gives 3 and clears the count, so the second gives 0.
  auto channel = Broadcast::create(4);
  auto rx = channel->subscribe();
  for (int i = 0; i < 7; ++i) channel->send(EventItem{"e", std::to_string(i)});
  EXPECT_EQ(rx->take_lagged(), 3u);
  EXPECT_EQ(rx->take_lagged(), 0u);
  auto items = drain(*rx);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items.front().payload_json, "3");
  EXPECT_EQ(items.back().payload_json, "6");
}

TEST(EmitLocalEvent, ReachesOnlyTheDesktop) {
  EventHub hub;
  auto desktop = std::make_shared<RecordingDesktop>();
  hub.set_desktop(desktop);
  auto rx = hub.channel().subscribe();
  LogCapture logs;

  emit_local_event(hub, "auth:ticket-received", Json("t"));
  // Refused by the desktop, so seen stays at one entry. The failure is logged under a different
  // logger from that of emit_event.
  emit_local_event(hub, "bad name", Json(nullptr));

  EXPECT_EQ(desktop->seen.size(), 1u);
  EXPECT_TRUE(rx->try_recv() == std::nullopt);
  EXPECT_TRUE(logs.contains(
      "warning vornelith::domain::local_events: emit_local_event: app.emit(bad name) failed: invalid event name"));
}

TEST(EmitError, PublishesTheThreeTextFields) {
  EventHub hub;
  auto rx = hub.channel().subscribe();
  emit_error(hub, "startup", "it broke");
  auto item = rx->try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "app:error");
  auto payload = Json::parse(item->payload_json);
  ASSERT_TRUE(payload.is_object());
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"error_type", "error_message", "machine_id"}));
  EXPECT_EQ(payload["error_type"], "startup");
  EXPECT_EQ(payload["error_message"], "it broke");
  // Only the type is checked, since the test does not fix the value.
  EXPECT_TRUE(payload["machine_id"].is_string());
}

TEST(ShellPayloads, KeysInOrderAndAbsentValuesAsNull) {
  // Default-constructed payloads cover the absent case: the key stays and its value is null, so a
  // reader can count on a fixed set of keys. Comparing dumped text also pins camelCase names such
  // as sessionId beside snake_case ones such as error_type.
  const std::pair<Json, std::string> cases[] = {
      {codec::encode(ShareLinkOpenedPayload{}), R"({"code":null,"token":null})"},
      {codec::encode(ShareLinkOpenedPayload{"c1", "t1"}), R"({"code":"c1","token":"t1"})"},
      {codec::encode(AuthTicketReceivedPayload{}), R"({"token":null})"},
      {ConnectCompletedPayload{"github", "github.com", std::nullopt}.to_json_value(),
       R"({"provider":"github","hostname":"github.com","label":null})"},
      {codec::encode(NetworkStatusPayload{false}), R"({"online":false})"},
      {codec::encode(AppErrorPayload{"init", "boom", "ab12"}),
       R"({"error_type":"init","error_message":"boom","machine_id":"ab12"})"},
      {codec::encode(OperationTimingPayload{"session_create", std::nullopt, "s1", "codex", 57, {{"create", 12}}}),
       R"({"operation":"session_create","kind":null,"sessionId":"s1","agentType":"codex","totalMs":57,)"
       R"("phases":{"create":12}})"},
      {codec::encode(TerminalHistoryChangedPayload{"s9"}), R"({"sessionId":"s9"})"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(json.dump(), text);
}

}  // namespace
}  // namespace vornelith::events
