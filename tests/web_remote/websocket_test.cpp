#include <gtest/gtest.h>

#include <atomic>

#include <thread>

#include "common/codec.hpp"
#include "events/events.hpp"
#include "support/log_capture.hpp"
#include "web_remote/server_fixture.hpp"
#include "web_remote/websocket.hpp"

namespace vornelith::testing {
namespace {

using codec::Json;

constexpr const char* kOk = R"({"type":"auth","status":"ok"})";
constexpr const char* kFailed = R"({"type":"auth","status":"failed"})";

class WebSocketTest : public ServerFixture {
 protected:
  void SetUp() override { start(); }

  // Waits for a condition that another thread brings about.
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::optional<uint64_t> current_client() {
    std::lock_guard lock(app_.web_remote->client_mutex);
    if (!app_.web_remote->client) return std::nullopt;
    return app_.web_remote->client->first;
  }
};

TEST_F(WebSocketTest, RightTokenGetsTheExactOkText) {
  WsClient ws(port());
  EXPECT_EQ(ws.authenticate(token()), kOk);
  EXPECT_TRUE(current_client().has_value());
}

TEST_F(WebSocketTest, BadFirstMessagesAreRefusedAndClosed) {
  const std::string cases[] = {
      R"({"type":"auth","token":"wrong"})",
      R"({"type":"auth","token":""})",
      R"({"type":"auth"})",
      R"({"type":"auth","token":42})",
      R"({"type":"hello","token":")" + token() + "\"}",
      "not json",
      R"(["auth"])",
  };
  for (const auto& message : cases) {
    SCOPED_TRACE(message);
    LogCapture logs;
    WsClient ws(port());
    ws.send_text(message);
    EXPECT_EQ(ws.read(), kFailed);
    EXPECT_TRUE(ws.read_until_closed());
    EXPECT_TRUE(logs.contains("warning vornelith::web_remote::websocket: WebSocket auth failed"));
  }
  EXPECT_FALSE(current_client().has_value());
}

TEST_F(WebSocketTest, SilenceEndsInRefusal) {
  server_.reset();
  auto o = options();
  o.auth_timeout = std::chrono::milliseconds(200);
  start(o);
  WsClient ws(port());
  EXPECT_EQ(ws.read(), kFailed);
  EXPECT_TRUE(ws.read_until_closed());
}

TEST_F(WebSocketTest, PeerThatHasNotAuthenticatedCannotSendALargeMessage) {
  server_.reset();
  auto o = options();
  o.auth_timeout = std::chrono::seconds(30);  // the size, not the clock, must end it
  start(o);
  WsClient ws(port());
  const std::string chunk(64 * 1024, 'x');
  try {
    for (int i = 0; i < 16; ++i) ws.send_text_fragment(chunk);
  } catch (const std::runtime_error&) {
    // The server may already have closed while the fragments were going out.
  }
  EXPECT_TRUE(ws.read_until_closed(nullptr, std::chrono::seconds(5)));
  EXPECT_FALSE(current_client().has_value());

  // Once authenticated, large requests are fine.
  auto authed = authed_client();
  const std::string big(256 * 1024, 'y');
  authed->send_text(R"({"id":1,"command":"echo","params":{"text":")" + big + "\"}}");
  EXPECT_EQ(authed->read(), R"({"id":1,"result":{"text":")" + big + "\"}}");
}

TEST_F(WebSocketTest, RequestOverTheLimitIsAnsweredWithAnErrorAndTheConnectionStays) {
  server_.reset();
  auto o = options();
  o.request_message_max = 1024 * 1024;
  start(o);
  auto ws = authed_client();
  const std::string limit_text = "Request too large: the web remote takes requests of at most 1 MiB";
  // Right at the limit it runs; one byte more, whole or in fragments, is refused by its id.
  const std::string head = R"({"id":1,"command":"echo","params":{"text":")";
  const std::string tail = "\"}}";
  const std::string at_limit = head + std::string(o.request_message_max - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_limit.size(), o.request_message_max);
  ws->send_text(at_limit);
  EXPECT_EQ(ws->read(), R"({"id":1,"result":{"text":")" + at_limit.substr(head.size(), at_limit.size() - head.size() - tail.size()) + "\"}}");
  std::string over = at_limit;
  over.replace(0, head.size(), R"({"id":2,"command":"echo","params":{"text":"a)");
  ws->send_text(over);
  EXPECT_EQ(ws->read(), R"({"id":2,"error":")" + limit_text + "\"}");
  const std::string piece(512 * 1024, 'b');
  ws->send_text_fragment(R"([3,"echo",")");
  for (int i = 0; i < 5; ++i) ws->send_text_fragment(piece);
  ws->send_text("\"]");
  EXPECT_EQ(ws->read(), R"({"id":3,"error":")" + limit_text + "\"}");
  // A request whose id comes after its bulk gets the answer of an unreadable request.
  ws->send_text(R"({"command":"echo","params":")" + std::string(o.request_message_max, 'c') + R"(","id":4})");
  EXPECT_EQ(ws->read(), R"({"id":0,"error":")" + limit_text + "\"}");
  // The connection goes on.
  ws->send_text(R"({"id":5,"command":"echo","params":{"a":1}})");
  EXPECT_EQ(ws->read(), R"({"id":5,"result":{"a":1}})");
  EXPECT_TRUE(current_client().has_value());
}

TEST(WsRequest, LargeFramesKeepTheParamsDataAsBytes) {
  using Bytes = Json::binary_t::container_type;
  struct Case {
    std::string text;
    Json params;  // as read; a binary value where bytes are expected
  };
  const Case cases[] = {
      {R"({"id":1,"command":"upload_attachment","params":{"fileName":"a","data":[0,17,255]}})",
       {{"fileName", "a"}, {"data", Json::binary(Bytes{0, 17, 255})}}},
      {R"([2,"pty_write",{"data":[]}])", {{"data", Json::binary(Bytes{})}}},
      // Anything else than numbers 0 to 255 leaves an ordinary list, in order.
      {R"({"id":3,"command":"c","params":{"data":[1,256,2]}})", {{"data", Json::array({1, 256, 2})}}},
      {R"({"id":4,"command":"c","params":{"data":[1,2,[3],-1,"x"]}})", {{"data", Json::array({1, 2, Json::array({3}), -1, "x"})}}},
      {R"({"id":5,"command":"c","params":{"data":[1,1.5]}})", {{"data", Json::array({1, 1.5})}}},
      // Only the params' own "data".
      {R"({"id":6,"command":"c","params":{"other":[1,2],"inner":{"data":[1]}}})",
       {{"other", Json::array({1, 2})}, {"inner", {{"data", Json::array({1})}}}}},
      {R"({"id":7,"data":[1,2],"command":"c","params":[[1,2]]})", Json::array({Json::array({1, 2})})},
      {R"([8,"c",{"x":1},{"data":[1]}])", Json()},  // refused below: four elements
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.params.is_null()) {
      EXPECT_THROW(web_remote::parse_ws_request_compact(c.text), codec::DecodeError);
      continue;
    }
    const auto r = web_remote::parse_ws_request_compact(c.text);
    EXPECT_EQ(r.params, c.params) << r.params.dump();
  }
  for (const char* refused : {R"({"id":1,"command":"c","params":{"data":[1],"data":[2]}})", R"({"id":1,"command":"c"} x)",
                              R"({"id":1,"command":"c","params":{"data":[1,2)"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(web_remote::parse_ws_request_compact(refused), codec::DecodeError);
  }
  // A large request is read so by parse_ws_request itself.
  std::string big = R"({"id":9,"command":"c","params":{"data":[)";
  while (big.size() < web_remote::kCompactRequestFrom) big += "7,";
  big += "7]}}";
  const auto r = web_remote::parse_ws_request(big);
  ASSERT_TRUE(r.params["data"].is_binary());
  EXPECT_EQ(r.params["data"].get_binary().size(), (big.size() - 42) / 2);
}

TEST(WsRequest, IdOfAPrefix) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {R"({"id":7,"command":"upload_attachment","params":{"data":[1,2)", 7},
      {R"({"command":"c","params":{"id":3,"data":[1]},"id":9,"more":)", 9},
      {R"([12,"upload_attachment",{"data":[255,)", 12},
      {R"({"params":{"data":[1,2,3)", std::nullopt},  // the id may still come
      {R"([12)", std::nullopt},                       // cut inside the number
      {R"({"id":-1,"command":"c")", std::nullopt},
      {R"({"id":"7","command":"c")", std::nullopt},
      {R"({"id":1.5,"command":"c")", std::nullopt},
      {R"([[1],"c")", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [prefix, id] : cases) EXPECT_EQ(web_remote::request_id_of_prefix(prefix), id) << prefix;
}

TEST_F(WebSocketTest, BinaryFrameBeforeTheAuthMessageDoesNotCount) {
  WsClient ws(port());
  ws.send_binary("\x01\x02");
  EXPECT_EQ(ws.authenticate(token()), kOk);
}

TEST_F(WebSocketTest, RequestsAreAnsweredByIdWithResultOrError) {
  auto ws = authed_client();
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"id":7,"command":"nothing"})", R"({"id":7,"result":null})"},
      {R"({"id":8,"command":"echo","params":{"projectId":"p1","URLPath":"/x","nested":{"keepMe":1}}})",
       R"({"id":8,"result":{"project_id":"p1","u_r_l_path":"/x","nested":{"keepMe":1}}})"},
      {R"([3,"echo",{}])", R"({"id":3,"result":{}})"},
      {R"([4,"echo"])", R"({"id":4,"result":null})"},
      {R"({"id":9,"command":"fail","params":{}})", R"({"id":9,"error":"Not found: Session not found: s1"})"},
      {R"({"id":10,"command":"need_text","params":{}})",
       R"({"id":10,"error":"param 'project_id': invalid type: null, expected a string"})"},
      {R"({"id":11,"command":"need_text","params":{"projectId":5}})",
       R"({"id":11,"error":"param 'project_id': invalid type: integer `5`, expected a string"})"},
      {R"({"id":12,"command":"no_such","params":{}})", R"({"id":12,"error":"Unknown command: no_such"})"},
      {R"({"id":13,"command":"window_zoom"})", R"({"id":13,"error":"Not available in web remote mode"})"},
      {R"({"id":14,"command":"start_web_remote"})", R"({"id":14,"error":"Not available in web remote mode"})"},
      {R"({"id":15,"command":"get_portable_config","params":{}})",
       R"({"id":15,"result":{"appearance":{"theme_id":"vornelith-dark"},"conflicts":{"automation":"full"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ws->send_text(c.request);
    EXPECT_EQ(ws->read(), c.answer);
  }
}

TEST_F(WebSocketTest, UnreadableRequestsGetIdZeroAndTheParserText) {
  auto ws = authed_client();
  struct Case {
    const char* request;
    const char* error;
  };
  const Case cases[] = {
      {R"({"command":"echo"})", "Invalid request: missing field `id` at line 1 column 18"},
      {R"({"id":-1,"command":"echo"})", "Invalid request: invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.5,"command":"echo"})",
       "Invalid request: invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {R"({"id":1,"id":2,"command":"echo"})", "Invalid request: duplicate field `id`"},
      {R"([5])", "Invalid request: invalid length 1, expected struct WsRequest with 3 elements"},
      {"nonsense", "Invalid request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ws->send_text(c.request);
    auto answer = Json::parse(ws->read());
    EXPECT_EQ(answer["id"], 0);
    EXPECT_FALSE(answer.contains("result"));
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error, 0), 0u) << answer.dump();
  }
  // The connection stays usable.
  ws->send_text(R"({"id":2,"command":"nothing"})");
  EXPECT_EQ(ws->read(), R"({"id":2,"result":null})");
}

TEST_F(WebSocketTest, RequestsRunConcurrentlyAndAnswerOutOfOrder) {
  auto ws = authed_client();
  ws->send_text(R"({"id":1,"command":"slow","params":{}})");
  ws->send_text(R"({"id":2,"command":"echo","params":{"n":2}})");
  EXPECT_EQ(ws->read(), R"({"id":2,"result":{"n":2}})");
  release_slow_.set_value();
  EXPECT_EQ(ws->read(), R"({"id":1,"result":"slow"})");
}

TEST_F(WebSocketTest, EventsArriveAsEventAndPayload) {
  auto ws = authed_client();
  events::emit_event(*app_.events, "sessions:updated", Json::parse(R"({"title":"say \"hi\"","b":1,"a":2})"));
  events::emit_pty_data(*app_.events, "k1", "\x1b[A");
  events::emit_event(*app_.events, "forge:tokens_changed", Json(nullptr));
  app_.events->channel().send(events::EventItem{"x:broken", "{not json"});  // skipped
  events::emit_event(*app_.events, "recording:event:s1", Json("line\n"));

  EXPECT_EQ(ws->read(), R"({"event":"sessions:updated","payload":{"title":"say \"hi\"","b":1,"a":2}})");
  EXPECT_EQ(ws->read(), R"({"event":"pty:data:k1","payload":[27,91,65]})");
  EXPECT_EQ(ws->read(), R"({"event":"forge:tokens_changed","payload":null})");
  EXPECT_EQ(ws->read(), R"({"event":"recording:event:s1","payload":"line\n"})");

  // An event a command emits reaches the browser too.
  ws->send_text(R"({"id":5,"command":"emit","params":{"name":"themes:changed","payload":[1]}})");
  std::vector<std::string> got = {ws->read(), ws->read()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"event":"themes:changed","payload":[1]})",
                                           R"({"id":5,"result":null})"}));
}

TEST_F(WebSocketTest, SecondClientDisplacesTheFirst) {
  LogCapture logs;
  auto first = authed_client();
  auto first_id = current_client();
  auto second = authed_client();
  auto second_id = current_client();
  ASSERT_TRUE(first_id && second_id);
  EXPECT_GT(*second_id, *first_id);
  EXPECT_TRUE(logs.contains("WebSocket client " + std::to_string(*second_id) +
                            " connected (previous client displaced if any)"));

  EXPECT_EQ(first->read(), R"({"event":"web_remote:disconnected","payload":{"reason":"Another client connected"}})");
  // The displaced client is not closed by the server: its requests are still answered.
  first->send_text(R"({"id":1,"command":"nothing"})");
  EXPECT_EQ(first->read(), R"({"id":1,"result":null})");

  // When it goes, the newer one stays the current client.
  first->close();
  EXPECT_TRUE(eventually([&] { return logs.contains("WebSocket client " + std::to_string(*first_id) + " disconnected"); }));
  EXPECT_EQ(current_client(), second_id);
  second->close();
  EXPECT_TRUE(eventually([&] { return !current_client().has_value(); }));
}

TEST_F(WebSocketTest, BurstOfEventsReachesAClientThatKeepsReading) {
  // Far more events at once than the outgoing queue holds, but fewer than the channel keeps:
  // a browser that reads them all must get them all and stay connected.
  LogCapture logs;
  auto ws = authed_client();
  constexpr int kEvents = 1000;
  static_assert(kEvents < static_cast<int>(events::Broadcast::kCapacity));
  for (int i = 0; i < kEvents; ++i) events::emit_event(*app_.events, "pty:data:burst", Json(i));
  for (int i = 0; i < kEvents; ++i)
    ASSERT_EQ(ws->read(), R"({"event":"pty:data:burst","payload":)" + std::to_string(i) + "}");
  EXPECT_TRUE(current_client().has_value());
  EXPECT_FALSE(logs.contains("is not keeping up"));
  ws->send_text(R"({"id":1,"command":"nothing"})");
  EXPECT_EQ(ws->read(), R"({"id":1,"result":null})");
}

TEST_F(WebSocketTest, AClientReadingMoreSlowlyThanEventsComeStaysAndGetsItsAnswers) {
  // A terminal printing at full speed: output events of 256 KiB, more of them than a browser
  // over a slow link reads. The browser loses the oldest and stays; its answers come in time.
  // Its first read waits for the flood to build up, longer than the stall limit on a slow build:
  // the stall rule has its test below.
  server_.reset();
  auto o = options();
  o.stall_limit = std::chrono::seconds(120);
  start(o);
  LogCapture logs;
  auto ws = authed_client();
  std::atomic<int> emitted{0};
  // Stopped by its own destructor too, should a read throw.
  std::jthread terminal([&](std::stop_token stop) {
    const Json payload = std::string(256 * 1024, 'x');
    while (!stop.stop_requested()) {
      events::emit_event(*app_.events, "pty:data:flood", payload);
      ++emitted;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ASSERT_TRUE(eventually([&] { return emitted.load() > 2000; }, std::chrono::seconds(30)));
  for (int id = 1; id <= 3; ++id) {
    ws->send_text(R"({"id":)" + std::to_string(id) + R"(,"command":"nothing"})");
    const std::string answer = R"({"id":)" + std::to_string(id) + R"(,"result":null})";
    const auto asked = std::chrono::steady_clock::now();
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() - asked < std::chrono::seconds(5)) {
      answered = ws->read() == answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(answered) << "request " << id;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << "request " << id;
  }
  terminal.request_stop();
  terminal.join();
  EXPECT_TRUE(current_client().has_value());
  EXPECT_FALSE(logs.contains("is not keeping up"));
}

TEST_F(WebSocketTest, ClientThatStopsReadingIsClosed) {
  server_.reset();
  auto o = options();
  o.outbox_capacity = 4;
  o.stall_limit = std::chrono::seconds(1);
  start(o);
  LogCapture logs;
  WsClient slow(port(), /*receive_buffer=*/4096);
  ASSERT_EQ(slow.authenticate(token()), kOk);
  ASSERT_TRUE(current_client().has_value());

  // Events until the socket's buffers, the queue and then what the channel keeps for it are full.
  Json payload = std::string(16 * 1024, 'x');
  int sent = 0;
  bool closed = eventually([&] {
    for (int i = 0; i < 64; ++i, ++sent) events::emit_event(*app_.events, "pty:data:flood", payload);
    return !current_client().has_value();
  });
  ASSERT_TRUE(closed) << "still connected after " << sent << " events";
  EXPECT_TRUE(logs.contains("is not keeping up"));

  size_t received = 0;
  EXPECT_TRUE(slow.read_until_closed(&received));
  EXPECT_LT(received, static_cast<size_t>(sent));
}

TEST_F(WebSocketTest, StoppingTheServerKeepsAnOpenClientWorking) {
  auto ws = authed_client();
  server_->stop();
  ws->send_text(R"({"id":1,"command":"echo","params":{"a":1}})");
  EXPECT_EQ(ws->read(), R"({"id":1,"result":{"a":1}})");
  events::emit_event(*app_.events, "a:b", Json(1));
  EXPECT_EQ(ws->read(), R"({"event":"a:b","payload":1})");
}

TEST(WsRequest, ParsesObjectAndArrayForms) {
  auto r = web_remote::parse_ws_request(R"({"extra":true,"params":{"a":1},"command":"c","id":18446744073709551615})");
  EXPECT_EQ(r.id, 18446744073709551615ull);
  EXPECT_EQ(r.command, "c");
  EXPECT_EQ(r.params, Json::parse(R"({"a":1})"));
  auto a = web_remote::parse_ws_request(R"([3,"c"])");
  EXPECT_EQ(a.id, 3u);
  EXPECT_TRUE(a.params.is_null());
  EXPECT_THROW(web_remote::parse_ws_request(R"([1,"c",{},4])"), codec::DecodeError);
  EXPECT_THROW(web_remote::parse_ws_request(R"({"id":1})"), codec::DecodeError);
}

}  // namespace
}  // namespace vornelith::testing
