// The tool server beside a yardstick in the same run: 10,000 rounds of `initialize`, `tools/list`
// and one cheap `tools/call` on one connection, over HTTP/1.1 and over HTTP/2 with prior knowledge.
// The yardstick is the same connection code on the same runtime answering every request with a
// stored body of the same length, so the ratio shows what our JSON-RPC work adds (target: within
// 1.5x).
//
//   build/bin/vornelith_mcp_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "../tests/mcp/client.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "mcp/connection.hpp"
#include "mcp/server.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace asio = boost::asio;
using namespace vornelith;
using testing::McpRequest;

const std::string kToken(64, 'b');
constexpr const char* kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
constexpr const char* kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
constexpr const char* kCall =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"workspace_status","arguments":{"directory":"/w"}}})";

McpRequest request(const char* body) {
  McpRequest r;
  r.headers = {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}};
  r.body = body;
  return r;
}

struct Servers {
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>(2, 2);
  state::AppState app;
  std::unique_ptr<mcp::McpHttpServer> server;
  std::unique_ptr<asio::ip::tcp::acceptor> echo;
  uint16_t echo_port = 0;
  std::map<std::string, std::string> stored;  // request body -> the server's answer

  Servers() {
    app.runtime = runtime;
    mcp::ServerOptions options;
    options.app = app;
    options.port = 0;
    options.token = kToken;
    server = mcp::McpHttpServer::start(std::move(options));
    // Bodies of the same lengths as the real answers, kept ready.
    testing::Http1Client client(server->port());
    for (const char* body : {kInitialize, kList, kCall})
      stored[body] = std::string(client.send(request(body)).body.size(), 'x');
    auto ctx = std::make_shared<mcp::HandlerContext>();
    ctx->token = kToken;
    ctx->answer = [this](std::string body, std::shared_ptr<const mcp::HandlerContext>) -> asio::awaitable<mcp::HttpReply> {
      co_return mcp::HttpReply{200, stored.at(body)};
    };
    echo = std::make_unique<asio::ip::tcp::acceptor>(runtime->io(),
                                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    echo_port = echo->local_endpoint().port();
    ctx->port = echo_port;
    accept(ctx);
  }
  void accept(std::shared_ptr<mcp::HandlerContext> ctx) {
    echo->async_accept(asio::make_strand(runtime->io()), [this, ctx](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      s.set_option(asio::ip::tcp::no_delay(true));
      auto executor = s.get_executor();
      asio::co_spawn(executor, mcp::connection::serve(std::move(s), std::shared_ptr<const mcp::HandlerContext>(ctx)),
                     asio::detached);
      accept(ctx);
    });
  }
  ~Servers() {
    server.reset();
    runtime->shutdown();
  }
};

Servers* g_servers = nullptr;

template <class Client>
void rounds(benchmark::State& state, uint16_t port) {
  Client client(port);
  const McpRequest init = request(kInitialize), list = request(kList), call = request(kCall);
  for (auto _ : state) {
    for (const McpRequest* r : {&init, &list, &call}) {
      auto reply = client.send(*r);
      if (reply.status != 200) state.SkipWithError("unexpected status");
      benchmark::DoNotOptimize(reply);
    }
  }
}

void BM_ToolServerHttp1(benchmark::State& state) { rounds<testing::Http1Client>(state, g_servers->server->port()); }
void BM_EchoHttp1(benchmark::State& state) { rounds<testing::Http1Client>(state, g_servers->echo_port); }
void BM_ToolServerHttp2(benchmark::State& state) { rounds<testing::Http2Client>(state, g_servers->server->port()); }
void BM_EchoHttp2(benchmark::State& state) { rounds<testing::Http2Client>(state, g_servers->echo_port); }

BENCHMARK(BM_ToolServerHttp1)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoHttp1)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolServerHttp2)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoHttp2)->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  log::get("vornelith::mcp::server")->set_level(spdlog::level::warn);
  Servers servers;
  g_servers = &servers;
  vornelith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* protocol : {"Http1", "Http2"}) {
    double ours = reporter.ms(std::string("BM_ToolServer") + protocol), base = reporter.ms(std::string("BM_Echo") + protocol);
    if (ours > 0 && base > 0)
      std::printf("%s: tool server %.3f ms per round   echo %.3f ms   ratio %.2fx (target 1.5x)\n", protocol, ours, base,
                  ours / base);
  }
  benchmark::Shutdown();
  return 0;
}
