// The tool server over real loopback connections, HTTP/1.1 and HTTP/2 with prior knowledge alike:
// the checks in their order, the body limit, notifications, the JSON-RPC envelope and the fixed
// answers of initialize and tools/list.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/hash.hpp"
#include "mcp/tool_contract.hpp"
#include "mcp/tools.hpp"
#include "server_fixture.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing {
namespace {

using mcp::Json;

std::unique_ptr<McpClient> make_client(const std::string& protocol, uint16_t port) {
  if (protocol == "h2") return std::make_unique<Http2Client>(port);
  return std::make_unique<Http1Client>(port);
}

class OverBothProtocols : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Mcp, OverBothProtocols, ::testing::Values("http1", "h2"));

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})";
constexpr const char* kOk = R"({"jsonrpc":"2.0","id":1,"result":{}})";

TEST_P(OverBothProtocols, TheChecksComeInTheirOrder) {
  McpServerFixture fixture;
  const std::string port = std::to_string(fixture.port());
  struct Case {
    std::string name;
    std::function<void(McpRequest&)> change;
    unsigned status;
    std::string body;
  };
  auto header = [](std::string name, std::string value) {
    return [name, value](McpRequest& r) { r.headers.emplace_back(name, value); };
  };
  auto target = [](std::string t) { return [t](McpRequest& r) { r.target = t; }; };
  auto host = [](std::string h) { return [h](McpRequest& r) { r.host = h; }; };
  const std::string origin_refused = R"({"error":"Non-localhost origin rejected"})";
  const std::string host_refused = R"({"error":"Non-localhost host rejected"})";
  const std::string not_found = R"({"error":"Not found"})";
  const std::string unauthorized = R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Unauthorized"}})";
  std::vector<Case> cases = {
      {"GET with a foreign Origin", [](McpRequest& r) { r.method = "GET"; r.headers.emplace_back("Origin", "http://evil.example"); },
       405, R"({"error":"Only POST is supported"})"},
      {"OPTIONS", [](McpRequest& r) { r.method = "OPTIONS"; }, 405, R"({"error":"Only POST is supported"})"},
      {"Origin localhost with a port", header("Origin", "http://localhost:3000"), 200, kOk},
      {"Origin in capitals", header("Origin", "http://LOCALHOST"), 200, kOk},
      {"Origin 127.0.0.1 with a path", header("Origin", "https://127.0.0.1:45007/x"), 200, kOk},
      {"Origin not ASCII", header("Origin", "http://\xc3\xa9vil.example"), 200, kOk},
      {"Origin null", header("Origin", "null"), 403, origin_refused},
      {"Origin file://", header("Origin", "file://"), 403, origin_refused},
      {"Origin IPv6 loopback", header("Origin", "http://[::1]:45007"), 403, origin_refused},
      {"Origin only beginning with localhost", header("Origin", "http://localhost.evil.example"), 403, origin_refused},
      {"foreign Origin on another path", [](McpRequest& r) { r.target = "/x"; r.headers.emplace_back("Origin", "http://evil.example"); },
       403, origin_refused},
      {"foreign Host", host("evil.example"), 403, host_refused},
      {"rebinding Host with our port", host("evil.example:" + port), 403, host_refused},
      {"Host with another port", host("127.0.0.1:1"), 403, host_refused},
      {"no Host", host(""), 403, host_refused},
      {"Host localhost without port", host("localhost"), 200, kOk},
      {"Host LOCALHOST with our port", host("LOCALHOST:" + port), 200, kOk},
      {"path with a slash", target("/mcp/"), 200, kOk},
      {"path with a query", target("/mcp?q"), 200, kOk},
      {"path in capitals", target("/MCP"), 404, not_found},
      {"path one segment further", target("/mcp/x"), 404, not_found},
      {"root path", target("/"), 404, not_found},
      {"no token", [](McpRequest& r) { r.headers.erase(r.headers.begin()); }, 401, unauthorized},
      {"wrong token", [](McpRequest& r) { r.headers[0].second = "Bearer " + std::string(64, 'd'); }, 401, unauthorized},
      {"token as another scheme", [](McpRequest& r) { r.headers[0].second = "Basic " + kTestToken; }, 401, unauthorized},
      {"query token", [](McpRequest& r) { r.headers.erase(r.headers.begin()); r.target = "/mcp?x=1&token=" + kTestToken; },
       200, kOk},
      {"wrong query token", [](McpRequest& r) { r.headers.erase(r.headers.begin()); r.target = "/mcp?token=" + std::string(64, 'd'); },
       401, unauthorized},
      {"token before a bad path is not enough", [](McpRequest& r) { r.headers.erase(r.headers.begin()); r.target = "/nope"; },
       404, not_found},
  };
  auto client = make_client(GetParam(), fixture.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpRequest request = rpc(kPing);
    c.change(request);
    // Refusals may end an HTTP/1.1 connection whose body was not read: a fresh one each time.
    client = make_client(GetParam(), fixture.port());
    McpReply reply = client->send(request);
    if (GetParam() == "h2" && c.name == "no Host") {
      // HTTP/2 itself refuses a request without :authority or host: the stream is reset.
      EXPECT_EQ(reply.status, 0u);
      continue;
    }
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_EQ(reply.has("access-control-allow-origin"), false);
    EXPECT_EQ(reply.has("www-authenticate"), c.status == 401);
    if (c.status == 401) {
      EXPECT_EQ(reply.headers["www-authenticate"], "Bearer");
    }
  }
}

TEST_P(OverBothProtocols, ASessionTokensCallsGoThroughItsSessionsScope) {
  std::atomic<int> reached{0};
  McpServerFixture fixture([&reached](std::optional<Json> id, std::string, std::optional<Json>,
                                      state::AppState) -> boost::asio::awaitable<mcp::JsonRpcResponse> {
    ++reached;
    co_return mcp::text_answer(std::move(id), "ran");
  });
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"timeline_log","arguments":{"directory":"/w"}}})";
  auto with_token = [&](const std::string& token) {
    McpRequest request = rpc(call);
    request.headers[0].second = "Bearer " + token;
    return make_client(GetParam(), fixture.port())->send(request);
  };
  EXPECT_EQ(with_token(kTestToken).status, 200u);
  EXPECT_EQ(reached, 1);
  // The session is in no record here: its token gets in, and its call is turned away unrun.
  const std::string token = fixture.app.session_tokens->issue("s1");
  McpReply scoped = with_token(token);
  EXPECT_EQ(scoped.status, 200u);
  EXPECT_EQ(scoped.body, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"Unauthorized"}})");
  EXPECT_EQ(reached, 1);
  fixture.app.session_tokens->drop("s1");
  EXPECT_EQ(with_token(token).status, 401u);
}

TEST_P(OverBothProtocols, TheBodyLimitIsInclusive) {
  McpServerFixture fixture;
  auto client = make_client(GetParam(), fixture.port());
  std::string body = kPing;
  body.resize(1'048'576, ' ');
  McpReply reply = client->send(rpc(body));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, kOk);
  // Still served on the same connection.
  EXPECT_EQ(client->send(rpc(kPing)).body, kOk);
  body.push_back(' ');
  reply = make_client(GetParam(), fixture.port())->send(rpc(body));
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, R"({"error":"Failed to read body: length limit exceeded"})");
  EXPECT_EQ(reply.headers["content-type"], "application/json");
}

TEST(McpHttp1, AChunkedBodyOverTheLimitIsRefusedToo) {
  McpServerFixture fixture;
  Http1Client client(fixture.port());
  std::string chunk(600'000, ' ');
  std::string text = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kTestToken +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  text += size + chunk + "\r\n" + size + chunk + "\r\n0\r\n\r\n";
  client.write_raw(text);
  McpReply reply = client.read_reply();
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, R"({"error":"Failed to read body: length limit exceeded"})");
}

TEST_P(OverBothProtocols, ANotificationRunsItsMethodAndGetsAnEmptyAccepted) {
  std::atomic<int> calls{0};
  McpServerFixture fixture([&](std::optional<Json> id, std::string name, std::optional<Json> args, state::AppState)
                               -> boost::asio::awaitable<mcp::JsonRpcResponse> {
    ++calls;
    EXPECT_FALSE(id);
    EXPECT_EQ(name, "push");
    EXPECT_EQ(args, Json::parse(R"({"directory":"/w"})"));
    co_return mcp::JsonRpcResponse::success(std::nullopt, mcp::tool_result("done", false));
  });
  auto client = make_client(GetParam(), fixture.port());
  for (const char* body : {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"push","arguments":{"directory":"/w"}}})",
                           R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"push","arguments":{"directory":"/w"}}})",
                           R"({"jsonrpc":"2.0","method":"notifications/initialized"})"}) {
    McpReply reply = client->send(rpc(body));
    EXPECT_EQ(reply.status, 202u) << body;
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.has("content-type"));
  }
  EXPECT_EQ(calls, 2);
}

// One request body in, the response text out (over HTTP/1.1; the framing is tested above).
class Envelope : public ::testing::Test {
 protected:
  McpServerFixture fixture;
  Http1Client client{fixture.port()};
  std::string answer(const std::string& body) {
    McpReply reply = client.send(rpc(body));
    EXPECT_EQ(reply.status, 200u) << body;
    return reply.body;
  }
};

TEST_F(Envelope, BodiesThatAreNoRequestAreParseErrorsWithoutId) {
  for (const char* body : {"", "not json", R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])",
                           R"({"jsonrpc":"2.0","id":1,"id":2,"method":"initialize"})",
                           R"({"jsonrpc":"2.0","id":1,"method":"initialize"} x)", R"({"id":1,"method":"initialize"})",
                           R"({"jsonrpc":"2.0","id":1})", R"({"jsonrpc":"2.0","id":1,"method":7})",
                           R"({"jsonrpc":2,"id":1,"method":"initialize"})"}) {
    Json reply = Json::parse(answer(body));
    ASSERT_EQ(reply.size(), 2u) << body;
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    EXPECT_EQ(reply["error"]["code"], -32700) << body;
    EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with("Parse error: ")) << body;
  }
  EXPECT_NE(answer(R"({"id":1,"method":"initialize"})").find("missing field `jsonrpc`"), std::string::npos);
  EXPECT_NE(answer(R"({"jsonrpc":"2.0","id":1})").find("missing field `method`"), std::string::npos);
  EXPECT_NE(answer(R"({"jsonrpc":"2.0","id":1,"id":2,"method":"x"})").find("duplicate field `id`"), std::string::npos);
}

TEST_F(Envelope, MethodsAndTheirErrors) {
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: ping"}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"Initialize"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: Initialize"}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"1.0","id":3,"method":"notifications/initialized"})"),
            R"({"jsonrpc":"2.0","id":3,"result":{}})");
  for (const char* params : {"", R"(,"params":null)"})
    EXPECT_EQ(answer(std::string(R"({"jsonrpc":"2.0","id":7,"method":"tools/call")") + params + "}"),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Missing params.name"}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{}})"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Unknown tool: "}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"Push"}})"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Unknown tool: Push"}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"push"}})"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Missing directory parameter"}})");
}

TEST_F(Envelope, IdsOfAnyTypeComeBackAsSent) {
  for (const char* id : {R"("abc")", "0", "-5", "1.5", R"({"b":1,"a":[2,{"z":0,"y":1}]})", R"([3,"x"])", "true"}) {
    EXPECT_EQ(answer(std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized","id":)") + id + "}"),
              std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})");
  }
}

TEST_F(Envelope, InitializeAndToolsList) {
  std::string init = answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
  Json reply = Json::parse(init);
  const Json& result = reply["result"];
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo", "instructions"}));
  EXPECT_EQ(result["protocolVersion"], "2025-03-26");
  EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"vornelith","version":"2.3.14"})");
  std::string instructions = result["instructions"];
  EXPECT_EQ(instructions.size(), 4185u);
  EXPECT_EQ(sha256_hex(instructions), "9356df0e880a7700ef2d9a0b7bead40f33eda270c93f18c38281f84ba256f3fb");
  EXPECT_EQ(instructions, mcp::instructions());

  std::ifstream golden_file(VORNELITH_MCP_GOLDEN "/tool_catalogue.json", std::ios::binary);
  std::stringstream golden;
  golden << golden_file.rdbuf();
  // The document agents read: any change to a description or schema shows here.
  EXPECT_EQ(sha256_hex(golden.str()), "34a6ce42d7f98eead8337f7809923bdfac7be112ce74ba3f8510f8b490a6188b");
  std::string first = answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(first, R"({"jsonrpc":"2.0","id":2,"result":)" + golden.str() + "}");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})"), first);
  Json tools = Json::parse(golden.str())["tools"];
  ASSERT_EQ(tools.size(), 34u);
  for (const auto& tool : tools) EXPECT_TRUE(mcp::is_routed_tool(tool["name"].get<std::string>())) << tool["name"];
}

TEST(McpHttp2, CallsOfOneConnectionOverlap) {
  // Two calls that each wait for the other: they finish only when both run at once.
  std::atomic<int> arrived{0};
  McpServerFixture fixture([&](std::optional<Json> id, std::string, std::optional<Json>, state::AppState)
                               -> boost::asio::awaitable<mcp::JsonRpcResponse> {
    ++arrived;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 2000 && arrived < 2; ++i) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return mcp::JsonRpcResponse::success(std::move(id), mcp::tool_result(std::to_string(arrived.load()), false));
  });
  std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"push"}})";
  Http2Client client(fixture.port());
  auto replies = client.send_all({rpc(call), rpc(call)});
  for (const auto& reply : replies) EXPECT_NE(reply.body.find(R"("text":"2")"), std::string::npos) << reply.body;
}

TEST(McpLifecycle, AForeignListenerLeavesNoServerAndOneErrorLine) {
  TempDir dir;
  auto runtime = std::make_shared<runtime::Runtime>(1, 1);
  state::AppState app;
  app.runtime = runtime;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::loopback(), 0});
  const uint16_t port = holder.local_endpoint().port();
  LogCapture logs;
  mcp::ServerOptions options;
  options.app = app;
  options.port = port;
  options.token = kTestToken;
  options.reap_own_holder = [](uint16_t) { return false; };
  options.conflict_message = [](uint16_t p) { return "Port " + std::to_string(p) + " is taken."; };
  auto server = mcp::McpHttpServer::start(std::move(options));
  EXPECT_EQ(server, nullptr);
  int lines = 0;
  for (const auto& line : logs.lines())
    if (line.find("Agents will report") != std::string::npos) {
      ++lines;
      EXPECT_NE(line.find("Port " + std::to_string(port) + " is taken. Agents will report the Vornelith MCP tools as unavailable."),
                std::string::npos);
    }
  EXPECT_EQ(lines, 1);
}

TEST(McpLifecycle, DroppingTheServerLetsASlowCallAnswerAndRefusesNewConnections) {
  std::atomic<bool> started{false}, release{false};
  McpServerFixture fixture([&](std::optional<Json> id, std::string, std::optional<Json>, state::AppState)
                               -> boost::asio::awaitable<mcp::JsonRpcResponse> {
    started = true;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!release) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return mcp::JsonRpcResponse::success(std::move(id), mcp::tool_result("finished", false));
  });
  const uint16_t port = fixture.port();
  Http1Client client(port);
  client.write_raw("POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kTestToken +
                   "\r\nContent-Length: 73\r\n\r\n" +
                   R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"push"}}  )");
  while (!started) std::this_thread::yield();
  fixture.server.reset();
  EXPECT_EQ(connect_loopback(port), -1);
  release = true;
  McpReply reply = client.read_reply();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"finished"}]}})");
}

}  // namespace
}  // namespace vornelith::testing
