// Cloud calls through the connection beside the bare HTTP exchange, in the same run: 2,000
// "deviceKeys:syncOrgs" mutations through ConvexConnection::mutation (the credential injected,
// the values encoded, each answer decoded) against a fake backend on 127.0.0.1, beside the same
// request bodies, made beforehand, sent by the same HTTP client to the same fake and parsed as
// JSON (target 1.2x). The pair is timed in alternating rounds and compared by medians; the run
// then checks that the connection's calls reached the fake with `_auth` and decoded as values.
//
//   build/bin/vornelith_convex_bench [--rounds=N]

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "convex_client/connection.hpp"
#include "convex_client/wire.hpp"
#include "http/client.hpp"
#include "fixture.hpp"
#include "support/http_server.hpp"

namespace {

using namespace vornelith;
namespace cc = vornelith::convex_client;
using codec::Json;

constexpr int kCalls = 2000;

cc::ConvexArgs sync_args(int i) {
  cc::ConvexArgs args;
  args.emplace("deviceId", "device-" + std::to_string(i));
  args.emplace("orgIds", cc::ConvexArray{"org_a", "org_b", "org_c"});
  args.emplace("publicKey", std::string(88, 'K'));
  args.emplace("algorithm", "ECDH-P256");
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 5);
  if (rounds == 0) return 2;

  std::atomic<int> with_auth{0};
  testing::LoopbackHttpServer fake([&](const testing::HttpExchange& ex) {
    if (ex.body.find("\"_auth\"") != std::string::npos) with_auth.fetch_add(1, std::memory_order_relaxed);
    testing::HttpReply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = R"({"status":"success","value":{"synced":3},"logLines":[]})";
    return reply;
  });
  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  auto client = std::make_shared<http::Client>(config);

  cc::ConvexConnection connection = cc::ConvexConnection::connect(fake.url(), "device-0", client);
  connection.set_auth_payload(cc::ConvexAuthPayload::from_json(
      R"({"valid":true,"userId":"user_1","organizationIds":["org_a","org_b","org_c"],"timestamp":1700000000000,)"
      R"("signature":"c2lnbmF0dXJlLW9mLXRoZS1pc3N1ZXI="})"));

  // The yardstick's bodies: what the connection sends, made once before any timing.
  std::vector<std::string> bodies;
  bodies.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i)
    bodies.push_back(cc::wire::call_body("deviceKeys:syncOrgs", connection.inject_auth(sync_args(i))));

  int values = 0;
  auto through_connection = [&] {
    for (int i = 0; i < kCalls; ++i) {
      cc::FunctionResult result = connection.mutation("deviceKeys:syncOrgs", sync_args(i));
      if (std::holds_alternative<cc::ConvexValue>(result)) ++values;
    }
  };
  int parsed = 0;
  auto bare_exchange = [&] {
    for (const std::string& body : bodies) {
      http::Request request;
      request.method = "POST";
      request.url = fake.url("/api/mutation");
      request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
      request.body = body;
      http::Response response = client->send(request);
      if (Json::parse(response.body).contains("value")) ++parsed;
    }
  };

  const double ratio = bench::compare("2,000 syncOrgs mutations", through_connection, "bare HTTP + JSON",
                                      bare_exchange, rounds, "1.2x");

  // The connection's road was the one timed: every call carried the credential and came back a value.
  const int expected = kCalls * rounds;
  if (values != expected || parsed != expected || with_auth.load() != 2 * expected) {
    std::fprintf(stderr, "unexpected road: %d values, %d parsed, %d bodies with _auth (expected %d, %d, %d)\n",
                 values, parsed, with_auth.load(), expected, expected, 2 * expected);
    return 1;
  }
  return ratio <= 1.2 ? 0 : 1;
}
