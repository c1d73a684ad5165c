// Loading the sign-in client as the bridge makes it (native, over the protected clerk-store file)
// 1,000 times against a fake service on 127.0.0.1 whose two documents hold 200 KiB, beside the
// same two GETs through the program's one HTTP client, parse_json of both bodies and three
// fs::atomic_write calls of their size, in the same run (target: within 1.5x). The service answers
// the same documents every time, as it does from one launch to the next, so after the first load
// the store finds them held already and does not write its file again.
//
//   build/bin/vornelith_clerk_load_bench

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/secrets.hpp"
#include "http/client.hpp"
#include "quillon/clerk.hpp"
#include "fixture.hpp"
#include "support/http_server.hpp"

namespace {

using namespace vornelith;
using namespace vornelith::quillon;

std::string g_environment, g_client_body;
std::unique_ptr<testing::LoopbackHttpServer> g_server;
std::filesystem::path g_dir;
std::shared_ptr<secrets::Vault> g_vault;
std::unique_ptr<Clerk> g_clerk;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fixture client with as many copies of its first session as make the two documents 200 KiB.
std::string make_client_body(const codec::Json& fixture, size_t environment_size) {
  codec::Json client = fixture;
  const codec::Json session = fixture["sessions"][0];
  for (int n = 0;; ++n) {
    codec::Json one = session;
    one["id"] = "sess_copy_" + std::to_string(n);
    client["sessions"].push_back(one);
    std::string body = codec::dump(codec::Json{{"response", client}, {"client", nullptr}});
    if (body.size() + environment_size >= 200 * 1024) return body;
  }
}

void BM_ClerkLoad(benchmark::State& state) {
  for (auto _ : state) g_clerk->load();
}

void BM_GetsParseAndWrites(benchmark::State& state) {
  auto client = http::api_client();
  const std::string bytes(g_environment.size() + g_client_body.size(), 'x');
  for (auto _ : state) {
    for (const char* path : {"/v1/environment", "/v1/client"}) {
      http::Request request;
      request.url = g_server->url(path);
      auto response = client->send(request);
      benchmark::DoNotOptimize(codec::parse_json(response.body));
    }
    for (int i = 0; i < 3; ++i) fs::atomic_write(g_dir / "yardstick", bytes);
  }
}

BENCHMARK(BM_ClerkLoad)->Iterations(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetsParseAndWrites)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Three rounds of each, interleaved, so that a busy moment of the machine weighs on both.
  return vornelith::bench::run_benchmarks(
      argc, argv,
      {.default_flags = {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"},
       .setup =
           [] {
             const std::string fixtures = QUILLON_FIXTURES;
             g_environment = codec::dump(*codec::parse_json(read_file(fixtures + "/environment.json")).root);
             g_client_body =
                 make_client_body(*codec::parse_json(read_file(fixtures + "/client.json")).root, g_environment.size());
             g_server = std::make_unique<testing::LoopbackHttpServer>([](const testing::HttpExchange& e) {
               const std::string path = e.target.substr(0, e.target.find('?'));
               const std::string& body = path == "/v1/environment" ? g_environment : g_client_body;
               return testing::HttpReply{200, {{"Content-Type", "application/json"}}, body};
             });
             http::ClientConfig config;
             config.allow_plain_http_to_loopback = true;
             http::set_api_client(std::make_shared<http::Client>(config));
             g_dir = vornelith::bench::make_temp_dir("vornelith-clerk-bench");
             g_vault = std::make_shared<secrets::Vault>(g_dir / "secret.key");
             auto store = std::make_shared<FileStore>(g_dir / "clerk-store", [] { return g_vault; });
             const std::string key = "pk_test_" + base64url_encode(g_server->url() + "$");
             g_clerk = std::make_unique<Clerk>(
                 ClerkFapiConfiguration::new_with_store(key, std::nullopt, std::nullopt, store, std::nullopt, true));
           },
       .ratios = {{"BM_ClerkLoad", "Clerk::load", "BM_GetsParseAndWrites", "gets+parse+writes", "1.5x"}},
       // The timed path did the real work: every load fetched both documents, the state holds the
       // service's client, and the file holds it protected.
       .check =
           [] {
             size_t environment_gets = 0;
             for (const auto& e : g_server->exchanges())
               environment_gets += e.target.starts_with("/v1/environment?_is_native=1");
             const auto expected = read_text<ClientClientWrappedClient>(g_client_body).response;
             FileStore reread(g_dir / "clerk-store", [] { return g_vault; });
             const auto stored = reread.get("ClerkFapi:client");
             if (environment_gets < 1000 || !expected || !(g_clerk->client() == *expected) || !stored ||
                 !(read_tree<ClientClient>(*stored) == *expected) ||
                 !secrets::Vault::is_protected(fs::read_file(g_dir / "clerk-store"))) {
               std::fprintf(stderr, "the loads did not fetch and keep the documents\n");
               return false;
             }
             std::printf("documents: %zu bytes (environment %zu, client %zu), %zu sessions\n",
                         g_environment.size() + g_client_body.size(), g_environment.size(), g_client_body.size(),
                         expected->sessions.size());
             return true;
           },
       .scratch = &g_dir,
       .teardown =
           [] {
             g_clerk.reset();
             g_server.reset();
             http::set_api_client(nullptr);
           }});
}
