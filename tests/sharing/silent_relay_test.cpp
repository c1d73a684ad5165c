// A relay that accepts and then goes silent: the commands that put onto an outgoing queue return
// in bounded time, as a failed put, the command pool goes on answering, the host reconnects, and
// a guest's link pings and ends when its writes stop going out.

#include <future>

#include "commands/command_table.hpp"
#include "events/events.hpp"
#include "fixture.hpp"
#include "silent_relay.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing::sharing_tests {
namespace {

sharing::SharingOptions host_at(const SilentRelay& relay) {
  sharing::SharingOptions o;
  o.relay = {relay.url(), std::nullopt};
  o.reply_timeout = 2s;
  return o;
}

sharing::GuestOptions guest_at(const SilentRelay& relay) {
  sharing::GuestOptions o;
  o.relay = {relay.url(), std::nullopt};
  o.reply_timeout = 2s;
  return o;
}

// One desktop call on the command pool; its reply arrives through the future.
std::future<commands::CommandReply> dispatch(state::AppState& app, const std::string& name, const Json& args) {
  auto promise = std::make_shared<std::promise<commands::CommandReply>>();
  auto future = promise->get_future();
  commands::CommandCall call{.name = name,
                            .args = args,
                            .app = app,
                            .reply = [promise](commands::CommandReply reply) { promise->set_value(std::move(reply)); }};
  EXPECT_TRUE(commands::dispatch_command_call(commands::command_table(), std::move(call))) << name;
  return future;
}

// Each call that puts holds its pool thread until its put limit at most, so every answer comes.
TEST_F(SharingFixture, ASilentRelayFailsEachPutAtItsLimitAndEveryCommandAnswers) {
  SilentRelay relay;
  LogCapture log;
  auto host = host_at(relay);
  host.write_limit = 1s;
  app.sharing = std::make_shared<sharing::SharingManager>(host);
  // The guest's writer stays stuck on its write, so its puts must run out by themselves.
  auto guest = guest_at(relay);
  guest.write_limit = 10min;
  app.guest_sessions = std::make_shared<sharing::GuestSessionManager>(guest);
  remote.reset();

  auto invite = app.sharing->share_session(app, "s1", "jwt");
  auto joined = app.guest_sessions->join_session(app, invite.invite_code, invite.invite_token, "Gus", "jwt");
  ASSERT_TRUE(joined.can_write);
  std::shared_ptr<sharing::OutgoingQueue> queue;
  {
    std::unique_lock lock(app.sharing->sessions()->mutex);
    auto& state = app.sharing->sessions()->sessions.at("s1");
    state.guests["g1"] = {"g1", "Ann", {}, false};
    state.guests["g2"] = {"g2", "Bo", {}, false};
    queue = state.outgoing;
  }
  const std::string chunk(32 * 1024, 'o');
  for (int i = 0; i < 2000 && queue->size() < sharing::OutgoingQueue::kCapacity; ++i) {
    events::emit_pty_data(*app.events, "s1", chunk);
    if (i % 64 == 63) std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 500 && queue->size() < sharing::OutgoingQueue::kCapacity; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(queue->size(), sharing::OutgoingQueue::kCapacity) << "the relay never backed up";
  // The write the relay does not take runs out of its limit and the task reconnects, to a relay
  // that no longer answers: the queue stays full.
  for (int i = 0; i < 100 && !log.contains("Relay send failed for session s1, reconnecting"); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(log.contains("Relay send failed for session s1, reconnecting"));
  for (int i = 0; i < 100 && relay.connections() < 3; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GE(relay.connections(), 3u);
  EXPECT_EQ(queue->size(), sharing::OutgoingQueue::kCapacity);

  // The guest's queue fills too; the write that finds no room fails after the put limit.
  std::string guest_failure = "never failed";
  const std::string keys(64 * 1024, 'k');
  for (int i = 0; i < 4000; ++i) {
    try {
      app.guest_sessions->write(joined.local_id, keys, false);
    } catch (const Error& e) {
      guest_failure = e.message();
      break;
    }
  }
  EXPECT_EQ(guest_failure, "Failed to send data to relay");

  // Five calls on a pool of two threads, each waiting for room; then one that waits for nothing.
  const auto start = std::chrono::steady_clock::now();
  struct Call {
    std::string name;
    Json args;
    Json outcome;  // null for success, else the error's message
  };
  const std::vector<Call> calls = {
      {"kick_guest", {{"sessionId", "s1"}, {"guestId", "g2"}}, nullptr},
      {"set_guest_permission", {{"sessionId", "s1"}, {"guestId", "g1"}, {"canWrite", true}}, nullptr},
      {"send_terminal_size", {{"sessionId", "s1"}, {"cols", 100}, {"rows", 30}},
       "Internal error: Failed to send terminal size"},
      {"send_keyframe_to_guest", {{"sessionId", "s1"}, {"guestId", "g1"}, {"keyframe", "screen"}},
       "Internal error: Failed to send keyframe to relay"},
      {"sharing_pty_write", {{"localId", joined.local_id}, {"data", {104, 105}}},
       "Internal error: Failed to send data to relay"},
  };
  std::vector<std::future<commands::CommandReply>> replies;
  for (const auto& c : calls) replies.push_back(dispatch(app, c.name, c.args));
  auto listed = dispatch(app, "list_shared_guests", {{"sessionId", "s1"}});
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(replies[i].wait_until(start + 30s), std::future_status::ready);
    commands::CommandReply reply = replies[i].get();
    if (c.outcome.is_null()) {
      EXPECT_TRUE(reply.ok) << reply.value.dump();
      EXPECT_TRUE(reply.value.is_null());
    } else {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.value["message"], c.outcome);
      EXPECT_EQ(reply.value["code"], "internal");
    }
  }
  ASSERT_EQ(listed.wait_until(start + 30s), std::future_status::ready);
  // The kick and the permission kept their change.
  auto guests = listed.get();
  ASSERT_TRUE(guests.ok) << guests.value.dump();
  EXPECT_EQ(guests.value, Json::parse(R"([{"guest_id":"g1","display_name":"Ann","can_write":true}])"));
}

TEST_F(SharingFixture, AJoinedGuestPingsTheRelay) {
  SilentRelay relay{SilentRelay::Options{.keep_reading = true}};
  auto options = guest_at(relay);
  options.ping_period = 50ms;
  sharing::GuestSessionManager guests(options);
  sharing::SharingManager host(host_at(relay));
  auto invite = host.share_session(app, "s1", "jwt");
  guests.join_session(app, invite.invite_code, invite.invite_token, "Gus", "jwt");
  // The host pings once at its start, then every 30 s: the rest are the guest's.
  for (int i = 0; i < 100 && relay.pings() < 4; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(relay.pings(), 4u);
  host.shutdown();
  guests.shutdown();
}

TEST_F(SharingFixture, AGuestWhoseWritesStopGoingOutSeesTheSessionEnd) {
  SilentRelay relay;
  auto options = guest_at(relay);
  options.write_limit = 500ms;
  options.put_limit = 200ms;
  sharing::GuestSessionManager guests(options);
  sharing::SharingManager host(host_at(relay));
  auto invite = host.share_session(app, "s1", "jwt");
  auto joined = guests.join_session(app, invite.invite_code, invite.invite_token, "Gus", "jwt");
  const std::string keys(64 * 1024, 'k');
  std::string failure = "never failed";
  for (int i = 0; i < 4000; ++i) {
    try {
      guests.write(joined.local_id, keys, false);
    } catch (const Error& e) {
      failure = e.message();
      break;
    }
  }
  EXPECT_EQ(failure, "Failed to send data to relay");
  ASSERT_TRUE(windows->wait_count("sharing:session_ended", 1, 5s));
  EXPECT_EQ(windows->named("sharing:session_ended").at(0).second, Json({{"localId", joined.local_id}}));
  // Writes go on failing, and the session stays until it is left.
  EXPECT_THROW(guests.write(joined.local_id, "x", false), Error);
  EXPECT_TRUE(guests.logs(joined.local_id).empty());
  host.shutdown();
  guests.shutdown();
}

}  // namespace
}  // namespace vornelith::testing::sharing_tests
