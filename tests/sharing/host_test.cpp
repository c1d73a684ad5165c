/*
 * Checks the host side of session sharing at three levels. The forwarder tests call forward_frame
 * directly and open what it returns. The HandlerTest cases feed relay messages to the handlers
 * over a hand-built session map, then read the window events and the outgoing queue. The remaining
 * tests run a SharingManager against a test relay and study registration, reconnecting,
 * back-pressure and revoking. Those involve background threads, so they poll or wait with a limit,
 * and take the matching mutex where they look into state that a relay task may still be changing.
 */
#include <future>
#include <regex>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "events/events.hpp"
#include "fixture.hpp"
#include "sharing/invite.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing::sharing_tests {
namespace {

using sharing::SessionKeyHandle;

// The input is fixed at 32 bytes of value 7, so that no test depends on a random secret.
SessionKeyHandle test_key() { return sharing::derive_session_key(std::string(32, '\x07')); }

// Opens a frame whose first byte is its kind, sent in the clear: that byte is skipped and the rest
// decrypted. The frame must not be empty, as substr(1) would then throw.
std::string open_typed(const sharing::SessionKey& key, const std::string& frame) {
  return sharing::decrypt(key, std::string_view(frame).substr(1));
}

// Event names have to match the session exactly: s1 is neither s10 nor one of the s1::shell or
// s1::guest terminals. Payload faults are treated differently by event: a state change without a
// state sends nothing, a log without its log field sends the whole payload as the line, and
// excavator fields that are missing or of the wrong type become false or 0, so -1 and 2.5 both
// give a count of 0.
TEST(SharingForwarder, PicksTheAgentTerminalAndTheSessionsEvents) {
  auto key = test_key();
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> control;  // the control text sent, or nothing sent
  };
  const std::vector<Case> cases = {
      {"pty:exit:s1", "null", R"({"type":"PtyExit"})"},
      {"pty:exit:s1::shell:1", "null", std::nullopt},
      {"pty:exit:s1::guest:abc123", "null", std::nullopt},
      {"pty:exit:s10", "null", std::nullopt},
      {"session:state_changed", R"({"sessionId":"s1","state":"busy"})", R"({"type":"StateChanged","state":"busy"})"},
      {"session:state_changed", R"({"sessionId":"s2","state":"busy"})", std::nullopt},
      {"session:state_changed", R"({"sessionId":"s1"})", std::nullopt},
      {"session:log", R"({"sessionId":"s1","log":"x"})", R"({"type":"LogAppend","line":"x"})"},
      {"session:log", R"({"sessionId":"s1","text":"y"})", R"({"type":"LogAppend","line":{"sessionId":"s1","text":"y"}})"},
      {"excavator:status", R"({"session_id":"s1","running":true,"agent_count":3})",
       R"({"type":"ExcavatorStatus","running":true,"agent_count":3})"},
      {"excavator:status", R"({"session_id":"s1","running":"yes","agent_count":-1})",
       R"({"type":"ExcavatorStatus","running":false,"agent_count":0})"},
      {"excavator:status", R"({"session_id":"s1","agent_count":2.5})",
       R"({"type":"ExcavatorStatus","running":false,"agent_count":0})"},
      {"session:pr_updated", R"({"sessionId":"s1","pr":7})", R"({"type":"SessionMetadata","metadata":{"sessionId":"s1","pr":7}})"},
      {"excavator:bug_found", R"({"session_id":"s1","title":"t"})", R"({"type":"ExcavatorBugFound","bug":{"session_id":"s1","title":"t"}})"},
      {"session:logs_cleared", R"("s1")", R"({"type":"LogSnapshot","logs":[]})"},
      {"session:logs_cleared", R"("s2")", std::nullopt},
      {"sharing:started", R"({"sessionId":"s1","inviteCode":"ABCD-EFGH"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.payload);
    auto frame = sharing::forward_frame("s1", *key, {c.name, c.payload});
    // Has to be an ASSERT before the frame is read: a frame that is missing where one was expected
    // would otherwise be skipped by the next line and pass unnoticed.
    ASSERT_EQ(frame.has_value(), c.control.has_value());
    if (!frame) continue;
    EXPECT_EQ((*frame)[0], sharing::kFrameControl);
    EXPECT_EQ(open_typed(*key, *frame), *c.control);
  }
}

TEST(SharingForwarder, TerminalOutputOfTheAgentAloneGoesAsRawBytes) {
  auto key = test_key();
  auto frame = sharing::forward_frame("s1", *key, {"pty:data:s1", "[104,105]"});
  ASSERT_TRUE(frame);
  // 31 bytes are 1 for the kind, 2 for the text "hi" (104 and 105) and 28 that the encryption
  // adds.
  EXPECT_EQ(frame->size(), 31u);
  EXPECT_EQ((*frame)[0], sharing::kFrameTerminal);
  EXPECT_EQ(open_typed(*key, *frame), "hi");
  // An empty array is still valid output: it gives a frame with an empty body, not the missing
  // frame that a malformed payload gives.
  EXPECT_EQ(open_typed(*key, *sharing::forward_frame("s1", *key, {"pty:data:s1", "[]"})), "");
  // Other terminals of the same session, another session, and a name that merely ends in the right
  // id.
  for (const char* name : {"pty:data:s1::shell:1", "pty:data:s1::guest:abc123", "pty:data:s2", "pty:data:xs1"})
    EXPECT_FALSE(sharing::forward_frame("s1", *key, {name, "[104]"})) << name;
  // One bad element rejects the whole payload, with no partial output. The list covers values
  // above 255 or below 0, leading zeros, missing or surplus commas, a missing bracket, text after
  // the end and payloads that are no array.
  for (const char* payload : {"[256]", "[1,]", "[01]", "\"hi\"", "[-1]", "[1 2]", "[1000]", "[999]", "[00]", "[",
                              "[1", "[1]x", "[,1]", "", " ", "[1,,2]"})
    EXPECT_FALSE(sharing::forward_frame("s1", *key, {"pty:data:s1", payload})) << payload;
  // Whitespace where JSON allows it, and every byte value as the terminal events spell them.
  struct Accepted {
    std::string payload, bytes;
  };
  // Holds each byte value once, in order, so the round trip through byte_array_json covers numbers
  // of one, two and three digits.
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  // The length 4 is passed because the bytes start with a NUL; built from the bare literal the
  // string would be empty. 99 is 0x63 and 255 is 0xff.
  for (const auto& [payload, bytes] : {Accepted{" [ 0 ,\n9,\t99 ,255 ] ", std::string("\0\x09\x63\xff", 4)},
                                       Accepted{"[ ]", ""}, Accepted{"[0]", std::string(1, '\0')},
                                       Accepted{events::byte_array_json(all), all}}) {
    auto sealed = sharing::forward_frame("s1", *key, {"pty:data:s1", payload});
    ASSERT_TRUE(sealed) << payload;
    EXPECT_EQ(open_typed(*key, *sealed), bytes) << payload;
  }
}

// The relay task's handlers over a session record of their own.
struct HandlerTest : SharingFixture {
  // The key and queue members have initializers, which run before this body although they are
  // declared further down, so the state can share them. The map is created here and must exist
  // before anything is put in it.
  HandlerTest() {
    sessions = std::make_shared<sharing::SharedSessions>();
    sharing::SharedSessionState state;
    state.session_id = "s1";
    state.session_key = key;
    state.outgoing = queue;
    sessions->sessions.emplace("s1", std::move(state));
  }
  // A new context on each call, but over the same map, key and queue, so the effects of one
  // handler call are seen by the next.
  sharing::HostLinkContext ctx() { return {"s1", sessions, app, key, queue}; }
  // Builds a guest's frame as the host receives it: the id's length in 4 bytes, highest first,
  // then the id, then the encrypted part, which has the kind inside it. For "g1" the clear part is
  // 00 00 00 02 67 31.
  std::string guest_frame(const std::string& guest_id, uint8_t kind, std::string_view body) {
    std::string out;
    auto n = static_cast<uint32_t>(guest_id.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    return out + guest_id + sharing::encrypt_whole(*key, kind, body);
  }
  // Replaces the guest's whole record. Note that visible belongs to the session, so setting it for
  // one guest changes it for all of them.
  void set_guest(const std::string& id, bool can_write, bool visible = true) {
    auto& state = sessions->sessions.at("s1");
    state.guests[id] = {id, id, {}, can_write};
    state.visible = visible;
  }
  SessionKeyHandle key = test_key();
  std::shared_ptr<sharing::OutgoingQueue> queue = std::make_shared<sharing::OutgoingQueue>();
  std::shared_ptr<sharing::SharedSessions> sessions;
};

TEST_F(HandlerTest, GuestInputReachesTheTerminalOnlyWithPermissionWhileShown) {
  // Echo is turned off so the typed text itself stays out of the output; a line shows up only as
  // "got:" plus the text, once the shell has really read it.
  spawn_terminal("s1", "stty -echo; while read -r line; do echo \"got:$line\"; done");
  struct Case {
    const char* input;
    bool can_write;
    bool visible;
    std::string guest;
    uint8_t kind;
    bool arrives;
  };
  // Both kind 1 and kind 6 are terminal input. Each of the first three rows breaks one condition:
  // write permission, visibility, or having a guest record.
  const std::vector<Case> cases = {
      {"denied", false, true, "g1", 1, false},
      {"hidden", true, false, "g1", 1, false},
      {"stranger", true, true, "g1", 1, false},  // sent as g9, who has no record
      {"typed", true, true, "g1", 1, true},
      {"submitted", true, true, "g1", 6, true},
  };
  for (const auto& c : cases) {
    set_guest("g1", c.can_write, c.visible);
    const std::string from = std::string(c.input) == "stranger" ? "g9" : c.guest;
    // The newline completes the line for the shell's read; without it even permitted input would
    // give no output.
    sharing::handle_relay_binary(ctx(), guest_frame(from, c.kind, std::string(c.input) + "\n"));
  }
  // The submitted row is sent last and the shell reads its lines in order. Once its answer is
  // there, any earlier input that had got through would have been answered too, so the absence
  // checks below need no extra waiting.
  ASSERT_TRUE(windows->wait_output("s1", "got:submitted"));
  const std::string out = windows->output("s1");
  EXPECT_NE(out.find("got:typed"), std::string::npos);
  for (const char* never : {"got:denied", "got:hidden", "got:stranger"}) EXPECT_EQ(out.find(never), std::string::npos) << never;
}

TEST_F(HandlerTest, OtherFramesWarnRequestOrDrop) {
  LogCapture logs;
  set_guest("g1", true);
  // Kind 2 is not one that the host takes from a guest: the frame decrypts well, and its kind is
  // then logged.
  sharing::handle_relay_binary(ctx(), guest_frame("g1", 2, "screen"));
  EXPECT_TRUE(logs.contains("Unknown prefix 0x02 in decrypted guest binary from g1"));
  // The header is well formed and names g1, but the 40 bytes after it do not decrypt. The explicit
  // lengths here and below keep the leading NUL bytes in the strings.
  sharing::handle_relay_binary(ctx(), std::string("\x00\x00\x00\x02g1", 6) + std::string(40, 'x'));
  EXPECT_TRUE(logs.contains("Failed to decrypt guest binary from g1: Decryption failed"));
  // Too short to hold the 4-byte length. The next frame has a length, but it claims 9 id bytes
  // where only 2 follow. Neither may crash or read past the end.
  sharing::handle_relay_binary(ctx(), std::string("\x00\x00\x00", 3));
  sharing::handle_relay_binary(ctx(), std::string("\x00\x00\x00\x09g1", 6));
  // Kind 4 carries JSON. A write request is passed on even from a guest without a record, while
  // the type name is case-sensitive: the lower-case requestWrite from g1 is dropped, which is why
  // one event is expected and not two.
  sharing::handle_relay_binary(ctx(), guest_frame("stranger", 4, R"({"type":"RequestWrite"})"));
  sharing::handle_relay_binary(ctx(), guest_frame("g1", 4, R"({"type":"requestWrite"})"));
  auto requested = windows->named("sharing:write_requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].second, Json::parse(R"({"sessionId":"s1","guestId":"stranger"})"));
}

TEST_F(HandlerTest, GuestJoinedAndLeftKeepTheRecordsAndTellEveryone) {
  // No display name is given, so the guest is recorded as "Guest", and starts without write
  // permission.
  sharing::handle_relay_message(ctx(), R"({"type":"GuestJoined","guest_id":"g1"})");
  auto joined = windows->named("sharing:guest_joined");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].second, Json::parse(R"({"sessionId":"s1","guestId":"g1","displayName":"Guest"})"));
  EXPECT_EQ(windows->named("sharing:presence").back().second,
            Json::parse(R"({"sessionId":"s1","guests":[{"guest_id":"g1","display_name":"Guest","can_write":false}]})"));
  // No scrollback here (no terminal): the presence frame alone, for all guests.
  auto presence = queue->try_pop();
  ASSERT_TRUE(presence);
  EXPECT_EQ(open_typed(*key, presence->data),
            R"({"type":"Presence","guests":[{"guest_id":"g1","display_name":"Guest","can_write":false}]})");

  // g7 was never recorded. Its leaving is still announced to the windows, but g1's record must
  // stay.
  sharing::handle_relay_message(ctx(), R"({"type":"GuestLeft","guest_id":"g7"})");
  EXPECT_EQ(windows->count("sharing:guest_left"), 1u);
  EXPECT_EQ(sessions->sessions.at("s1").guests.size(), 1u);
  sharing::handle_relay_message(ctx(), R"({"type":"GuestLeft","guest_id":"g1"})");
  EXPECT_TRUE(sessions->sessions.at("s1").guests.empty());

  // The events so far are the baseline: neither unusable messages, nor types the handler has no
  // work for, nor a join for a session that has gone from the map may add to them.
  const size_t before = windows->events.size();
  for (const char* ignored : {"not json", R"({"type":"RegisterOk"})", R"({"type":"SessionEnded"})", R"({"type":7})"})
    sharing::handle_relay_message(ctx(), ignored);
  sessions->sessions.clear();
  sharing::handle_relay_message(ctx(), R"({"type":"GuestJoined","guest_id":"g2"})");
  EXPECT_EQ(windows->events.size(), before);
}

TEST_F(HandlerTest, JoinedGuestGetsTheScrollbackBeforePresence) {
  // The sleep keeps the terminal's process running after it has printed, so the terminal is still
  // live when the guest joins.
  spawn_terminal("s1", "printf 'hello-screen'; sleep 30");
  ASSERT_TRUE(windows->wait_output("s1", "hello-screen"));
  sharing::handle_relay_message(ctx(), R"({"type":"GuestJoined","guest_id":"g1","display_name":"Bo"})");
  auto first = queue->try_pop();
  auto second = queue->try_pop();
  ASSERT_TRUE(first && second);
  // The scrollback goes to the new guest alone, so it is wrapped: kind 3, the id's length 2 in 4
  // bytes, then the id, 7 bytes in all. The encrypted part starts after them, and its own first
  // byte, 2, marks the content as the screen.
  ASSERT_EQ(first->data.substr(0, 7), std::string("\x03\x00\x00\x00\x02g1", 7));
  EXPECT_EQ(sharing::decrypt(*key, first->data.substr(7)).substr(0, 1), "\x02");
  EXPECT_NE(sharing::decrypt(*key, first->data.substr(7)).find("hello-screen"), std::string::npos);
  // Presence has no guest id in front, as it is for all guests. Being second in the queue, it
  // reaches the new guest after the screen.
  EXPECT_EQ((second->data)[0], sharing::kFrameControl);
}

// ----- the share against the test relay ----------------------------------------------------

struct ShareTest : SharingFixture {
  SharingRelay relay;
  ShareTest() { use(relay); }
  // Before the relay goes: no task reconnects to a closed port meanwhile.
  ~ShareTest() override {
    app.sharing->shutdown();
    app.guest_sessions->shutdown();
  }
};

TEST_F(ShareTest, ShareRegistersTheHashAnnouncesOnceAndRefusesASecond) {
  auto invite = app.sharing->share_session(app, "s1", "jwt-1");
  EXPECT_TRUE(std::regex_match(invite.invite_code, std::regex("^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$")));
  EXPECT_TRUE(std::regex_match(invite.invite_token, std::regex("^[0-9a-f]{64}$")));
  auto received = relay.received();
  ASSERT_EQ(received.size(), 1u);
  // The relay gets the hash of the 32 decoded bytes, not of the 64 hex characters. Hashing the
  // text instead would give a different value and this comparison would fail.
  const std::string token_bytes = *hex_decode(invite.invite_token);
  EXPECT_EQ(received[0].data, R"({"type":"Register","invite_code":")" + invite.invite_code + R"(","token_hash":")" +
                                  sha256_hex(token_bytes) + R"(","jwt":"jwt-1"})");
  EXPECT_EQ(received[0].data.find(invite.invite_token), std::string::npos);
  EXPECT_EQ(received[0].room, invite.invite_code);
  auto started = windows->named("sharing:started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].second, Json({{"sessionId", "s1"}, {"inviteCode", invite.invite_code}}));

  // The second share has to fail before it contacts the relay, which the register count of 1
  // confirms below.
  try {
    app.sharing->share_session(app, "s1", "jwt-1");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code_name(), "invalid_operation");
    EXPECT_EQ(e.message(), "Session is already shared");
  }
  EXPECT_EQ(relay.registers(), 1u);
  EXPECT_TRUE(app.sharing->list_shared_guests("s1").empty());

  app.sharing->revoke_share(app, "s1");
  // Reading the last message is allowed here because the relay already holds the Register, so its
  // list is not empty.
  EXPECT_TRUE(relay.wait_for([](const auto& r) { return r.back().data == R"({"type":"SessionEnded"})"; }));
  EXPECT_EQ(windows->count("sharing:ended"), 1u);
  // Once revoked, these four calls all report that the session is not shared. Setting the
  // visibility is the exception and passes silently.
  for (auto call : std::vector<std::function<void()>>{
           [&] { app.sharing->revoke_share(app, "s1"); }, [&] { app.sharing->list_shared_guests("s1"); },
           [&] { app.sharing->kick_guest(app, "s1", "g"); }, [&] { app.sharing->send_terminal_size("s1", 1, 1); }}) {
    try {
      call();
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), "Not found: Session is not shared");
    }
  }
  EXPECT_NO_THROW(app.sharing->set_sharing_visibility("s1", false));
  auto again = app.sharing->share_session(app, "s1", "jwt-1");
  EXPECT_NE(again.invite_code, invite.invite_code);
}

TEST_F(ShareTest, RelayFaultsFailWithTheirTextsAndRecordNothing) {
  // The short reply timeout lets the Silence case end after about 300 ms.
  app.sharing = std::make_shared<sharing::SharingManager>([&] {
    auto o = host_options(relay);
    o.reply_timeout = 300ms;
    return o;
  }());
  using F = SharingRelay::Fault;
  struct Case {
    F fault;
    std::string message;  // a prefix
  };
  // A ping, a binary message and a proper close all count as a reply that is not text, while a
  // connection that is simply dropped has an error of its own. The NotJson text ends after the
  // colon because the details that follow are not compared.
  const std::vector<Case> cases = {
      {F::ErrorNoMessage, "Relay registration failed: Unknown relay error"},
      {F::ErrorMessage, "Relay registration failed: room is full"},
      {F::PingFirst, "Expected text response from relay"},
      {F::BinaryFirst, "Expected text response from relay"},
      {F::Close, "Expected text response from relay"},
      {F::Drop, "Relay closed connection"},
      {F::NotJson, "Invalid relay response: "},
      {F::Silence, "Relay error: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    relay.fault_next_register(c.fault);
    try {
      app.sharing->share_session(app, "s1", "jwt");
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.code_name(), "internal");
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
    }
    // The lock lasts until the end of this round and is released before the next share starts.
    std::shared_lock lock(app.sharing->sessions()->mutex);
    EXPECT_TRUE(app.sharing->sessions()->sessions.empty());
  }
  EXPECT_EQ(windows->count("sharing:started"), 0u);

  struct UrlCase {
    std::string url;
    std::string message;
  };
  // An empty URL, an unencrypted ws scheme to a named host and a scheme that is not WebSocket at
  // all each get their own text.
  for (const auto& c : std::vector<UrlCase>{
           {"", "Failed to connect to relay: no relay URL configured"},
           {"ws://relay.example.test/ws", "Failed to connect to relay: relay URL must use wss://"},
           {"http://127.0.0.1/ws", "Failed to connect to relay: relay URL must start with wss://"}}) {
    sharing::SharingOptions o;
    o.relay.url = c.url;
    sharing::SharingManager manager(o);
    try {
      manager.share_session(app, "s1", "jwt");
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
    }
  }
}

// The pauses a relay task took, recorded by its pause hook (which may outlive the test body).
struct Pauses {
  std::mutex mutex;
  std::vector<long> nominal;
  // The hook notes the pause that was asked for but returns 1 ms, so a long back-off passes
  // quickly. It holds the record by shared pointer, which keeps the mutex and list alive for as
  // long as a task can still call it.
  static std::function<std::chrono::milliseconds(std::chrono::milliseconds)> hook(std::shared_ptr<Pauses> p) {
    return [p](std::chrono::milliseconds n) {
      std::lock_guard lock(p->mutex);
      p->nominal.push_back(n.count());
      return 1ms;
    };
  }
};

TEST_F(ShareTest, ReconnectBacksOffThenReRegistersAndClearsTheGuests) {
  auto recorded = std::make_shared<Pauses>();
  std::mutex& mutex = recorded->mutex;
  std::vector<long>& pauses = recorded->nominal;
  auto options = host_options(relay);
  options.pause = Pauses::hook(recorded);
  app.sharing = std::make_shared<sharing::SharingManager>(options);
  auto invite = app.sharing->share_session(app, "s1", "jwt");
  {
    // Puts a guest in directly, without a join, so that the re-registration has a record to clear.
    // The exclusive lock is needed because the map is changed.
    std::unique_lock lock(app.sharing->sessions()->mutex);
    app.sharing->sessions()->sessions.at("s1").guests["g1"] = {"g1", "Bo", {}, true};
  }
  // Refusing must come before the drop; the other way round the host might reconnect at once and
  // never back off.
  relay.refuse_connections(true);
  relay.drop_host(invite.invite_code);
  // Polls for up to 10 s. The lock is released before each sleep, or the relay task could not add
  // the pauses being waited for.
  auto wait_pauses = [&](size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (pauses.size() >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_pauses(7));
  // Queued while no connection is up: written after the re-registration, in order.
  for (uint16_t i = 1; i <= 3; ++i) app.sharing->send_terminal_size("s1", i, i);
  {
    std::lock_guard lock(mutex);
    // The pause doubles from 1 s up to 16 s and is then capped at 30 s, not 32 s; the seventh
    // value shows that it stays there. Only the first seven are compared, since the task may have
    // added more by now.
    EXPECT_EQ(std::vector<long>(pauses.begin(), pauses.begin() + 7),
              (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  }
  relay.refuse_connections(false);
  ASSERT_TRUE(relay.wait_for([](const auto& r) {
    size_t sizes = 0;
    // Binary messages are counted, and adding the bool gives 1 for each. Three are enough for the
    // three sizes queued above.
    for (auto& m : r) sizes += !m.text;
    return sizes >= 3;
  }));
  auto key = app.sharing->sessions()->sessions.at("s1").session_key;
  std::vector<std::string> after;
  bool registered_again = false;
  size_t registers = 0;
  for (auto& m : relay.received()) {
    // The first Register is the original share. The second one is the reconnect, and only frames
    // after it are of interest.
    if (m.text && m.data.find("\"Register\"") != std::string::npos) registered_again = ++registers == 2;
    if (!m.text && registered_again && m.data[0] == sharing::kFrameControl) after.push_back(open_typed(*key, m.data));
  }
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[0], R"({"type":"TerminalSize","cols":1,"rows":1})");
  EXPECT_EQ(after[1], R"({"type":"TerminalSize","cols":2,"rows":2})");
  EXPECT_EQ(after[2], R"({"type":"TerminalSize","cols":3,"rows":3})");
  // The guest was planted without an event, so this presence, with an empty list, comes from the
  // re-registration.
  ASSERT_TRUE(windows->wait_count("sharing:presence", 1));
  EXPECT_EQ(windows->named("sharing:presence").back().second, Json::parse(R"({"sessionId":"s1","guests":[]})"));
  EXPECT_TRUE(app.sharing->list_shared_guests("s1").empty());
}

TEST_F(ShareTest, RejectedReRegistrationPausesAndTriesAgain) {
  auto recorded = std::make_shared<Pauses>();
  std::mutex& mutex = recorded->mutex;
  std::vector<long>& pauses = recorded->nominal;
  auto options = host_options(relay);
  options.reply_timeout = 200ms;
  options.pause = Pauses::hook(recorded);
  app.sharing = std::make_shared<sharing::SharingManager>(options);
  LogCapture logs;
  auto invite = app.sharing->share_session(app, "s1", "jwt");
  // The fault is armed before the connection is closed, so that it hits the re-registration and
  // not a later attempt.
  relay.fault_next_register(SharingRelay::Fault::ErrorMessage);
  relay.close_host(invite.invite_code);
  // Waits up to 5 s for three registrations: the original, the rejected one and the next try.
  for (int i = 0; i < 500 && relay.registers() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(relay.registers(), 3u);
  EXPECT_TRUE(logs.contains("Relay connection closed for session s1, reconnecting"));
  EXPECT_TRUE(logs.contains("Relay re-register rejected for session s1: {\"type\":\"Error\",\"message\":\"room is full\"}"));
  std::lock_guard lock(mutex);
  ASSERT_FALSE(pauses.empty());
  // The first pause after a rejected registration is 2000 ms, whereas refused connections start at
  // 1000.
  EXPECT_EQ(pauses[0], 2000);
}

TEST_F(ShareTest, RevokeReturnsOnceTheRelayTaskHasWrittenSessionEnded) {
  auto options = host_options(relay);
  // The limit is far above the 1 s checked below, so a quick return shows that revoking ended
  // because the task was done and not because the limit ran out.
  options.revoke_limit = 5s;
  app.sharing = std::make_shared<sharing::SharingManager>(options);
  app.sharing->share_session(app, "s1", "jwt");
  const auto start = std::chrono::steady_clock::now();
  app.sharing->revoke_share(app, "s1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(relay.wait_for([](const auto& r) { return r.back().data == R"({"type":"SessionEnded"})"; }));
}

// A share whose relay is down fills its queue; nothing else waits for it.
TEST_F(ShareTest, StalledShareFreezesNeitherItsCommandsNorOtherShares) {
  auto options = host_options(relay);
  options.pause = [](std::chrono::milliseconds) { return 5ms; };
  options.revoke_limit = 300ms;
  app.sharing = std::make_shared<sharing::SharingManager>(options);
  auto a = app.sharing->share_session(app, "sa", "jwt");
  app.sharing->share_session(app, "sb", "jwt");
  {
    std::unique_lock lock(app.sharing->sessions()->mutex);
    app.sharing->sessions()->sessions.at("sb").guests["g1"] = {"g1", "Bo", {}, false};
  }
  relay.refuse_connections(true);
  relay.drop_host(a.invite_code);
  auto queue = app.sharing->sessions()->sessions.at("sa").outgoing;
  for (int i = 0; i < 300; ++i) events::emit_pty_data(*app.events, "sa", "x");
  // Gives the queue up to 5 s to fill; the ASSERT then makes sure that the kick below really meets
  // a full queue.
  for (int i = 0; i < 500 && queue->size() < sharing::OutgoingQueue::kCapacity; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(queue->size(), sharing::OutgoingQueue::kCapacity);

  // Runs on its own thread because it waits for room in the full queue. The future's destructor
  // waits for the call to end, so nothing the lambda refers to is gone too early even if an ASSERT
  // leaves the test.
  auto kick = std::async(std::launch::async, [&] { app.sharing->kick_guest(app, "sa", "g9"); });
  EXPECT_EQ(kick.wait_for(200ms), std::future_status::timeout);
  // Meanwhile the other share and the map answer at once.
  auto other = std::async(std::launch::async, [&] {
    app.sharing->set_guest_permission(app, "sb", "g1", true);
    app.sharing->set_sharing_visibility("sa", false);
    return app.sharing->list_shared_guests("sb");
  });
  // Would time out if the waiting kick held the lock on the session map, which these calls to both
  // shares need.
  ASSERT_EQ(other.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(other.get().at(0).can_write);

  // With the relay back the queue drains, the kick gets its place, and its message has to arrive.
  relay.refuse_connections(false);
  ASSERT_EQ(kick.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(relay.wait_for([](const auto& r) {
    for (auto& m : r)
      if (m.data == R"({"type":"GuestKicked","guest_id":"g9"})") return true;
    return false;
  }));

  // Revoking a stalled share returns within its limit.
  relay.refuse_connections(true);
  relay.drop_host(a.invite_code);
  for (int i = 0; i < 300; ++i) events::emit_pty_data(*app.events, "sa", "y");
  for (int i = 0; i < 500 && queue->size() < sharing::OutgoingQueue::kCapacity; ++i) std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  app.sharing->revoke_share(app, "sa");
  // The revoke limit is 300 ms; the 2 s leave room for a slow machine while still catching a
  // revoke that waits for the relay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The share is removed even though its relay could not be reached, and the other share keeps its
  // guest.
  EXPECT_THROW(app.sharing->list_shared_guests("sa"), Error);
  EXPECT_EQ(app.sharing->list_shared_guests("sb").size(), 1u);
}

// A relay that stops reading the host backs its queue up; a guest's arrival is still handled and
// a kick finishes once the relay reads again.
TEST_F(SharingFixture, GuestJoinsWhileTheRelayStopsReadingTheHost) {
  // The small receive buffer makes the host's writes back up after less data.
  SharingRelay slow{SharingRelay::Options{.receive_buffer = 4096}};
  use(slow);
  // The stalled write must outlast the test's own steps on a slow (sanitized, busy) machine: at
  // its limit the link would be dropped and the queue drained, and the kick finish early.
  auto options = host_options(slow);
  options.write_limit = 2min;
  app.sharing = std::make_shared<sharing::SharingManager>(options);
  remote.reset();
  auto invite = app.sharing->share_session(app, "s1", "jwt");
  auto queue = app.sharing->sessions()->sessions.at("s1").outgoing;
  slow.stall_host(invite.invite_code, true);
  // Up to 800 chunks of 32 KiB, 25 MiB in all, to fill the socket buffers first and then the
  // queue. The short sleep after every 64 chunks gives the relay task time to take some.
  const std::string chunk(32 * 1024, 'o');
  for (int i = 0; i < 800 && queue->size() < sharing::OutgoingQueue::kCapacity; ++i) {
    events::emit_pty_data(*app.events, "s1", chunk);
    if (i % 64 == 63) std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 500 && queue->size() < sharing::OutgoingQueue::kCapacity; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(queue->size(), sharing::OutgoingQueue::kCapacity) << "the relay never backed up";

  auto kick = std::async(std::launch::async, [&] { app.sharing->kick_guest(app, "s1", "g-old"); });
  sharing::GuestSessionManager guests(guest_options(slow));
  auto joined = guests.join_session(app, invite.invite_code, invite.invite_token, "Late", "jwt");
  // The join comes in on the same connection whose writes are stuck, so the host must go on
  // reading while a write is pending.
  ASSERT_TRUE(windows->wait_count("sharing:guest_joined", 1, 5s));
  EXPECT_EQ(app.sharing->list_shared_guests("s1").at(0).guest_id, joined.guest_id);
  // The kick is still waiting, which shows that the join was handled with the queue blocked and
  // not after it had drained.
  EXPECT_EQ(kick.wait_for(100ms), std::future_status::timeout);
  slow.stall_host(invite.invite_code, false);
  ASSERT_EQ(kick.wait_for(20s), std::future_status::ready);
  // Both managers stop here, while the relay still exists: it is local to this test, whereas app
  // belongs to the fixture and outlives it.
  app.sharing->shutdown();
  guests.shutdown();
}

}  // namespace
}  // namespace vornelith::testing::sharing_tests
