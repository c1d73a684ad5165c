// Binary data through the web remote beside the JSON library alone, in the same run: a 10 MiB
// request frame whose params hold a JSON array of numbers 0 to 255 (the form of terminal input and
// attachment contents) read as the WebSocket reads it and handed through remote_dispatch to a table
// entry of one byte-vector argument, beside parsing the same text with the JSON library and copying
// the array into a byte vector (target 1.5x). The pair is timed in alternating rounds and compared
// by medians:
//
//   build/bin/vornelith_remote_dispatch_bench [--rounds=N]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/command_table.hpp"
#include "commands/remote_dispatch.hpp"
#include "common/codec.hpp"
#include "fixture.hpp"
#include "state/app_state.hpp"
#include "web_remote/websocket.hpp"

namespace {

using namespace vornelith;
using codec::Json;

constexpr size_t kTextBytes = 10 * 1024 * 1024;

struct World {
  std::string frame;           // the whole request as the browser sends it
  std::vector<uint8_t> bytes;  // what its array holds
  uint64_t sum = 0;            // of the bytes, weighted by position
  commands::CommandTable table;
  state::AppState app;
  // What the entry last received.
  size_t received = 0;
  uint64_t received_sum = 0;
};
World* g = nullptr;

uint64_t weighted_sum(const std::vector<uint8_t>& bytes) {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes.size(); ++i) sum += (i % 251 + 1) * bytes[i];
  return sum;
}

void setup() {
  g = new World;
  const std::string head = R"({"id":7,"command":"upload_bytes","params":{"sessionId":"s-1","data":[)";
  const std::string tail = "]}}";
  g->frame = head;
  uint32_t x = 12345;
  while (g->frame.size() + tail.size() + 4 < kTextBytes) {
    x = x * 1103515245u + 12345u;
    const auto byte = static_cast<uint8_t>(x >> 16);
    if (!g->bytes.empty()) g->frame += ',';
    g->frame += std::to_string(byte);
    g->bytes.push_back(byte);
  }
  g->frame += tail;
  g->sum = weighted_sum(g->bytes);
  g->table.add(
      "upload_bytes",
      [](state::AppState&, std::string session_id, std::vector<uint8_t> data) {
        g->received = session_id == "s-1" ? data.size() : 0;
        g->received_sum = weighted_sum(data);
      },
      {"session_id", "data"});
}

// The web remote's own path: the frame read into a request, the request dispatched.
void through_remote_dispatch() {
  g->received = 0;
  web_remote::WsRequest request = web_remote::parse_ws_request(g->frame);
  auto outcome = commands::remote_dispatch(g->table, g->app, request.command, std::move(request.params));
  const Json* result = std::get_if<Json>(&outcome);
  if (!result || !result->is_null() || g->received != g->bytes.size() || g->received_sum != g->sum) {
    std::fprintf(stderr, "remote_dispatch did not deliver the %zu bytes: %s\n", g->bytes.size(),
                 result ? result->dump().c_str() : std::get<std::string>(outcome).c_str());
    std::exit(1);
  }
}

void json_library_and_copy() {
  Json doc = Json::parse(g->frame);
  const Json& data = doc["params"]["data"];
  std::vector<uint8_t> bytes;
  bytes.reserve(data.size());
  for (const Json& v : data) bytes.push_back(v.get<uint8_t>());
  if (bytes.size() != g->bytes.size()) std::exit(1);
  benchmark::DoNotOptimize(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 30);
  if (rounds == 0) return 2;
  setup();
  std::printf("%zu bytes of frame, %zu numbers; medians of %d rounds\n", g->frame.size(), g->bytes.size(), rounds);
  bench::compare("10 MiB through dispatch", through_remote_dispatch, "parse and copy", json_library_and_copy,
                 rounds, "1.5x");
  delete g;
  return 0;
}
