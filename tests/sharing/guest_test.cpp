#include <future>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "events/events.hpp"
#include "fixture.hpp"
#include "sharing/invite.hpp"
#include "sharing/sharing_events.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing::sharing_tests {
namespace {

sharing::SessionKeyHandle test_key() { return sharing::derive_session_key(std::string(32, '\x07')); }

TEST(SharingGuestMessages, HostControlMessagesBecomeLocalEventsAndCache) {
  events::EventHub hub;
  auto windows = std::make_shared<Windows>();
  hub.set_desktop(windows);
  sharing::GuestShared shared;
  auto apply = [&](const std::string& guest_id, const std::string& text) {
    sharing::handle_host_message(hub, "shared-1", guest_id, text, shared);
  };
  struct Case {
    std::string text;
    std::string event;  // empty: none
    std::string payload;
  };
  const std::vector<Case> cases = {
      {R"({"type":"TerminalSize","cols":0,"rows":40})", "sharing:terminal_size", R"({"localId":"shared-1","cols":0,"rows":40})"},
      {R"({"type":"TerminalSize","cols":-1})", "sharing:terminal_size", R"({"localId":"shared-1","cols":80,"rows":24})"},
      {R"({"type":"TerminalSize","cols":12.5,"rows":"x"})", "sharing:terminal_size", R"({"localId":"shared-1","cols":80,"rows":24})"},
      {R"({"type":"TerminalSize","cols":65616,"rows":3})", "sharing:terminal_size", R"({"localId":"shared-1","cols":80,"rows":3})"},
      {R"({"type":"PermissionChanged","guest_id":"g2","can_write":true})", "", ""},
      {R"({"type":"PermissionChanged","guest_id":"g1","can_write":"yes"})", "", ""},
      {R"({"type":"PermissionChanged","guest_id":"g1","can_write":true})", "sharing:permission_changed", R"({"localId":"shared-1","canWrite":true})"},
      {R"({"type":"Presence","guests":[{"guest_id":"g1"}]})", "sharing:presence", R"({"sessionId":"shared-1","guests":[{"guest_id":"g1"}]})"},
      {R"({"type":"Presence"})", "", ""},
      {R"({"type":"StateChanged","state":"idle"})", "session:state_changed", R"({"sessionId":"shared-1","state":"idle"})"},
      {R"({"type":"StateChanged","state":3})", "", ""},
      {R"({"type":"LogAppend","line":{"t":1}})", "session:log", R"({"sessionId":"shared-1","log":{"t":1}})"},
      {R"({"type":"LogSnapshot","logs":[1,2]})", "", ""},
      {R"({"type":"LogSnapshot","logs":"x"})", "", ""},
      {R"({"type":"GitStatus","status":null})", "", ""},
      {R"({"type":"TerminalHistory","lines":["a"]})", "", ""},
      {R"({"type":"ExcavatorStatus","running":true})", "excavator:status", R"({"sessionId":"shared-1","running":true,"agentCount":null})"},
      {R"({"type":"ExcavatorBugFound","bug":{"id":1}})", "excavator:bug_found", R"({"sessionId":"shared-1","bug":{"id":1}})"},
      {R"({"type":"PtyExit"})", "pty:exit:shared-1", "null"},
      {R"({"type":"GuestKicked","guest_id":"someone-else"})", "sharing:session_ended", R"({"localId":"shared-1"})"},
      {R"({"type":"Unknown"})", "", ""},
      {"not json", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = windows->events.size();
    apply("g1", c.text);
    if (c.event.empty()) {
      EXPECT_EQ(windows->events.size(), before);
    } else {
      ASSERT_EQ(windows->events.size(), before + 1);
      EXPECT_EQ(windows->events.back().first, c.event);
      EXPECT_EQ(windows->events.back().second, Json::parse(c.payload));
    }
  }
  EXPECT_TRUE(shared.can_write);
  EXPECT_EQ(Json(shared.cache.logs), Json::parse("[1,2]"));
  ASSERT_TRUE(shared.cache.git_status);
  EXPECT_TRUE(shared.cache.git_status->is_null());
  EXPECT_EQ(Json(shared.cache.terminal_history), Json::parse(R"(["a"])"));
  apply("g1", R"({"type":"LogSnapshot","logs":[]})");
  EXPECT_TRUE(shared.cache.logs.empty());
  EXPECT_EQ(windows->events.back(), (std::pair<std::string, Json>{"session:logs_cleared", "shared-1"}));
  // A guest without an id takes a permission change without one.
  sharing::GuestShared anonymous;
  sharing::handle_host_message(hub, "shared-2", "", R"({"type":"PermissionChanged","can_write":true})", anonymous);
  EXPECT_TRUE(anonymous.can_write);
}

TEST(SharingGuestMessages, FramesOfBothFormsShowAndBadOnesWarn) {
  events::EventHub hub;
  auto windows = std::make_shared<Windows>();
  hub.set_desktop(windows);
  sharing::GuestShared shared;
  auto key = test_key();
  auto feed = [&](const std::string& frame) { sharing::handle_guest_frame(hub, "shared-1", "g1", *key, frame, shared); };
  feed(sharing::encrypt_binary_frame(*key, 1, "one"));
  feed(sharing::encrypt_binary_frame(*key, 2, "two"));
  feed(sharing::encrypt_binary_frame(*key, 4, R"({"type":"PtyExit"})"));
  EXPECT_EQ(windows->output("shared-1"), "onetwo");
  EXPECT_EQ(windows->count("pty:exit:shared-1"), 1u);
  // Whole-sealed frames whose nonce happens to begin like a typed frame still show.
  for (uint8_t lead : {1, 2, 4}) {
    std::string frame;
    do frame = sharing::encrypt_whole(*key, sharing::kKindScreen, "screen" + std::to_string(lead));
    while (static_cast<uint8_t>(frame[0]) != lead);
    feed(frame);
  }
  EXPECT_EQ(windows->output("shared-1"), "onetwoscreen1screen2screen4");
  LogCapture logs;
  feed(std::string("\x01") + std::string(40, 'z'));
  feed(std::string("\x04") + std::string(40, 'z'));
  EXPECT_TRUE(logs.contains("Failed to decrypt binary frame: Decryption failed"));
  EXPECT_TRUE(logs.contains("Failed to decrypt control message: Decryption failed"));
  const size_t before = windows->events.size();
  feed(sharing::encrypt_whole(*key, 4, "\xff\xfe"));
  feed(std::string(40, '\x09'));
  feed("");
  EXPECT_EQ(windows->events.size(), before);
}

struct GuestTest : SharingFixture {
  SharingRelay relay{SharingRelay::Options{.tls = true}};
  GuestTest() { use(relay); }
  // Before the relay goes: no task reconnects to a closed port meanwhile.
  ~GuestTest() override {
    app.sharing->shutdown();
    app.guest_sessions->shutdown();
  }
  sharing::JoinSessionResult join(const sharing::InviteInfo& invite, sharing::GuestSessionManager& guests,
                                  state::AppState& at, const std::string& name = "Guest One") {
    return guests.join_session(at, invite.invite_code, invite.invite_token, name, "guest-jwt");
  }
};

TEST_F(GuestTest, TwoGuestsOverWssSeeTheTerminalAndTypeOnlyWhenAllowed) {
  spawn_terminal("s1", "stty -echo; while read -r line; do echo \"got:$line\"; done");
  auto invite = app.sharing->share_session(app, "s1", "host-jwt");
  auto one = other_guest(relay);
  auto two = other_guest(relay);
  auto remote_one = one->app.events->channel().subscribe();
  auto r1 = join(invite, *one->guests, one->app, "Ann");
  auto r2 = join(invite, *two->guests, two->app, "Bo");
  EXPECT_EQ(r1.local_id.rfind("shared-", 0), 0u);
  EXPECT_EQ(r1.local_id.size(), 43u);
  EXPECT_NE(r1.local_id, r2.local_id);
  EXPECT_EQ(r1.host_display_name, "Host");
  EXPECT_FALSE(r1.can_write);
  ASSERT_TRUE(windows->wait_count("sharing:guest_joined", 2));
  EXPECT_EQ(app.sharing->list_shared_guests("s1").size(), 2u);

  events::emit_pty_data(*app.events, "s1", "hello");
  events::emit_pty_data(*app.events, "s1::shell:1", "secret-shell");
  ASSERT_TRUE(one->windows->wait_output(r1.local_id, "hello"));
  ASSERT_TRUE(two->windows->wait_output(r2.local_id, "hello"));
  EXPECT_EQ(one->windows->output(r1.local_id).find("secret-shell"), std::string::npos);
  // The guest's output reaches its windows alone, never its web remote.
  while (auto item = remote_one->try_recv()) EXPECT_NE(item->name.rfind("pty:data:shared-", 0), 0u) << item->name;

  app.sharing->send_keyframe_to_guest("s1", r1.guest_id, "keyframe-screen");
  ASSERT_TRUE(one->windows->wait_output(r1.local_id, "keyframe-screen"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(two->windows->output(r2.local_id).find("keyframe-screen"), std::string::npos);

  try {
    two->guests->write(r2.local_id, "nope\n", false);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Write permission not granted");
  }
  app.sharing->set_guest_permission(app, "s1", r1.guest_id, true);
  ASSERT_TRUE(one->windows->wait_count("sharing:permission_changed", 1));
  EXPECT_EQ(two->windows->count("sharing:permission_changed"), 0u);
  one->guests->write(r1.local_id, "typed\n", true);
  ASSERT_TRUE(windows->wait_output("s1", "got:typed"));
  ASSERT_TRUE(one->windows->wait_output(r1.local_id, "got:typed"));

  app.sharing->kick_guest(app, "s1", r2.guest_id);
  ASSERT_TRUE(two->windows->wait_count("sharing:session_ended", 1));
  EXPECT_EQ(one->windows->count("sharing:session_ended"), 0u);

  app.sharing->revoke_share(app, "s1");
  ASSERT_TRUE(one->windows->wait_count("sharing:session_ended", 1));
  try {
    app.sharing->list_shared_guests("s1");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Session is not shared");
  }
  // Leaving needs no relay; a second leave finds nothing.
  one->guests->leave(r1.local_id);
  try {
    one->guests->leave(r1.local_id);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "Not found: Not in a shared session");
  }
}

TEST_F(GuestTest, JoinFaultsLeaveNothingAndBadCredentialsSendNothing) {
  auto invite = app.sharing->share_session(app, "s1", "host-jwt");
  app.guest_sessions = std::make_shared<sharing::GuestSessionManager>([&] {
    auto o = guest_options(relay);
    o.reply_timeout = 300ms;
    return o;
  }());
  using F = SharingRelay::Fault;
  struct Case {
    F fault;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{F::ErrorNoMessage, "Failed to join session: Unknown error"},
                                         {F::ErrorMessage, "Failed to join session: room is full"},
                                         {F::PingFirst, "Expected text response from relay"},
                                         {F::BinaryFirst, "Expected text response from relay"},
                                         {F::Close, "Expected text response from relay"},
                                         {F::Drop, "Relay closed connection"},
                                         {F::NotJson, "Invalid relay response: "},
                                         {F::Silence, "Relay error: timed out"}}) {
    SCOPED_TRACE(c.message);
    relay.fault_next_join(c.fault);
    try {
      join(invite, *app.guest_sessions, app);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.code_name(), "internal");
      EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
    }
    EXPECT_EQ(app.guest_sessions->size(), 0u);
  }
  // A token that is not the room's: the relay refuses it.
  try {
    app.guest_sessions->join_session(app, invite.invite_code, std::string(64, 'a'), "G", "jwt");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to join session: Invalid invite");
  }

  const size_t connections = relay.connections_accepted();
  struct Bad {
    std::string code;
    std::string token;
    std::string message;
  };
  for (const auto& b : std::vector<Bad>{{"ABCD-EFGH&room=X", invite.invite_token, "Invalid invite code"},
                                        {"abcd-efgh", invite.invite_token, "Invalid invite code"},
                                        {invite.invite_code, invite.invite_token.substr(0, 62), "Invite token must be 32 bytes"},
                                        {invite.invite_code, invite.invite_token + "0", "Invalid invite token hex: "},
                                        {invite.invite_code, "x" + invite.invite_token.substr(1), "Invalid invite token hex: "}}) {
    try {
      app.guest_sessions->join_session(app, b.code, b.token, "G", "jwt");
      ADD_FAILURE() << b.code;
    } catch (const Error& e) {
      EXPECT_EQ(e.message().rfind(b.message, 0), 0u) << e.message();
    }
  }
  EXPECT_EQ(relay.connections_accepted(), connections);
  EXPECT_EQ(app.guest_sessions->size(), 0u);
}

TEST_F(GuestTest, EndedConnectionsSayEndedOnceAndTheCacheStillAnswers) {
  auto invite = app.sharing->share_session(app, "s1", "host-jwt");
  auto guest = other_guest(relay);
  auto closed = join(invite, *guest->guests, guest->app);
  auto broken = join(invite, *guest->guests, guest->app);
  ASSERT_TRUE(windows->wait_count("sharing:guest_joined", 2));
  events::emit_event(*app.events, "session:log", Json({{"sessionId", "s1"}, {"log", "line-1"}}));
  ASSERT_TRUE(guest->windows->wait_count("session:log", 2));
  relay.close_guest(closed.guest_id);
  relay.drop_guest(broken.guest_id);
  ASSERT_TRUE(guest->windows->wait_count("sharing:session_ended", 2));
  std::this_thread::sleep_for(200ms);
  auto ended = guest->windows->named("sharing:session_ended");
  ASSERT_EQ(ended.size(), 2u);
  std::set<std::string> ids{ended[0].second["localId"].get<std::string>(), ended[1].second["localId"].get<std::string>()};
  EXPECT_EQ(ids, (std::set<std::string>{closed.local_id, broken.local_id}));
  EXPECT_EQ(Json(guest->guests->logs(broken.local_id)), Json::parse(R"(["line-1"])"));
  EXPECT_TRUE(guest->guests->git_status(broken.local_id).is_null());
  EXPECT_TRUE(guest->guests->terminal_history(closed.local_id).empty());
}

TEST_F(GuestTest, ABlockedWriteHoldsNeitherLeavingNorOtherSessions) {
  auto invite = app.sharing->share_session(app, "s1", "host-jwt");
  auto guest = other_guest(relay);
  // The write must still be waiting for room, and the writer on the relay, when the sessions are
  // left.
  auto options = guest_options(relay);
  options.put_limit = 1min;
  options.write_limit = 1min;
  guest->guests = std::make_shared<sharing::GuestSessionManager>(options);
  auto stuck = join(invite, *guest->guests, guest->app);
  auto free_session = join(invite, *guest->guests, guest->app);
  ASSERT_TRUE(windows->wait_count("sharing:guest_joined", 2));
  app.sharing->set_guest_permission(app, "s1", stuck.guest_id, true);
  ASSERT_TRUE(guest->windows->wait_count("sharing:permission_changed", 1));
  relay.stall_guest(stuck.guest_id, true);
  std::atomic<bool> blocked{false};
  auto writer = std::async(std::launch::async, [&] {
    const std::string chunk(64 * 1024, 'k');
    try {
      for (int i = 0; i < 4000; ++i) guest->guests->write(stuck.local_id, chunk, false);
    } catch (const Error& e) {
      return std::string(e.message());
    }
    return std::string("never blocked");
  });
  // Wait until the writer waits for room.
  for (int i = 0; i < 1000 && writer.wait_for(10ms) == std::future_status::timeout; ++i) {
  }
  ASSERT_EQ(writer.wait_for(0ms), std::future_status::timeout) << "the queue never filled";
  const auto start = std::chrono::steady_clock::now();
  guest->guests->leave(free_session.local_id);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  guest->guests->leave(stuck.local_id);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(writer.get(), "Failed to send data to relay");
  (void)blocked;
}

TEST_F(GuestTest, ARelayCertificateForAnotherNameIsRefused) {
  SharingRelay wrong{SharingRelay::Options{.tls = true, .wrong_name = true}};
  sharing::SharingManager host(host_options(wrong));
  try {
    host.share_session(app, "s1", "jwt");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("Failed to connect to relay: ", 0), 0u) << e.message();
  }
  sharing::GuestSessionManager guests(guest_options(wrong));
  try {
    guests.join_session(app, "ABCD-EFGH", std::string(64, 'a'), "G", "jwt");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("Failed to connect to relay: ", 0), 0u) << e.message();
  }
  EXPECT_TRUE(wrong.received().empty());
}

}  // namespace
}  // namespace vornelith::testing::sharing_tests
