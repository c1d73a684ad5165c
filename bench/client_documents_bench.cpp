// The sign-in service's two documents: a 1 MiB client (50 sessions with their users) and the
// environment, each read from text and from its parsed tree, written to text and to a tree, and
// the client copied and compared with its copy; beside the codec's own parse_json, dump and a copy
// of the parsed tree of the same bytes in the same run (target: within 2.5x).
//
//   build/bin/vornelith_client_documents_bench

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "quillon/models/client_client.hpp"
#include "quillon/models/client_environment.hpp"
#include "fixture.hpp"

namespace {

using namespace vornelith;
using namespace vornelith::quillon;

struct Document {
  std::string text;
  codec::Json tree;
};
Document g_client, g_environment;
ClientClient g_client_record;
ClientEnvironment g_environment_record;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fixture client grown to 1 MiB: 50 sessions, each with the fixture's user holding as many
// copies of its identifications as that takes.
std::string make_client(const codec::Json& fixture) {
  codec::Json client = fixture;
  const codec::Json session = fixture["sessions"][0];
  auto grown = [&](size_t copies) {
    codec::Json sessions = codec::Json::array();
    for (int s = 0; s < 50; ++s) {
      codec::Json one = session;
      one["id"] = "sess_" + std::to_string(s);
      codec::Json& user = one["user"];
      for (const char* list : {"email_addresses", "phone_numbers", "web3_wallets", "passkeys", "external_accounts",
                               "saml_accounts", "organization_memberships"}) {
        codec::Json many = codec::Json::array();
        for (size_t c = 0; c < copies; ++c)
          for (const auto& x : user[list]) many.push_back(x);
        user[list] = many;
      }
      sessions.push_back(one);
    }
    client["sessions"] = sessions;
    return codec::dump(client);
  };
  size_t copies = 1;
  while (grown(copies).size() < (1u << 20)) ++copies;
  return grown(copies);
}

template <class T>
void read_from_text(benchmark::State& state, const Document& d) {
  for (auto _ : state) benchmark::DoNotOptimize(read_text<T>(d.text));
}
template <class T>
void read_from_tree(benchmark::State& state, const Document& d) {
  for (auto _ : state) benchmark::DoNotOptimize(read_tree<T>(d.tree));
}
template <class T>
void to_text(benchmark::State& state, const T& record) {
  for (auto _ : state) benchmark::DoNotOptimize(write_text(record));
}
template <class T>
void to_tree(benchmark::State& state, const T& record) {
  for (auto _ : state) benchmark::DoNotOptimize(write_tree(record));
}

void BM_ClientFromText(benchmark::State& s) { read_from_text<ClientClient>(s, g_client); }
void BM_ClientFromTree(benchmark::State& s) { read_from_tree<ClientClient>(s, g_client); }
void BM_ClientToText(benchmark::State& s) { to_text(s, g_client_record); }
void BM_ClientToTree(benchmark::State& s) { to_tree(s, g_client_record); }
void BM_ClientCopyAndCompare(benchmark::State& state) {
  for (auto _ : state) {
    ClientClient copy = g_client_record;
    bool same = copy == g_client_record;
    benchmark::DoNotOptimize(same);
    benchmark::DoNotOptimize(copy);
  }
}
void BM_ClientParseJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(codec::parse_json(g_client.text));
}
void BM_ClientDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(codec::dump(g_client.tree));
}
void BM_ClientTreeCopy(benchmark::State& state) {
  for (auto _ : state) {
    codec::Json copy = g_client.tree;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_EnvironmentFromText(benchmark::State& s) { read_from_text<ClientEnvironment>(s, g_environment); }
void BM_EnvironmentFromTree(benchmark::State& s) { read_from_tree<ClientEnvironment>(s, g_environment); }
void BM_EnvironmentToText(benchmark::State& s) { to_text(s, g_environment_record); }
void BM_EnvironmentToTree(benchmark::State& s) { to_tree(s, g_environment_record); }
void BM_EnvironmentCopy(benchmark::State& state) {
  for (auto _ : state) {
    ClientEnvironment copy = g_environment_record;
    benchmark::DoNotOptimize(copy);
  }
}
void BM_EnvironmentParseJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(codec::parse_json(g_environment.text));
}
void BM_EnvironmentDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(codec::dump(g_environment.tree));
}
void BM_EnvironmentTreeCopy(benchmark::State& state) {
  for (auto _ : state) {
    codec::Json copy = g_environment.tree;
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(BM_ClientFromText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientFromTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientToTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientCopyAndCompare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientParseJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientTreeCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnvironmentFromText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvironmentFromTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvironmentToText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvironmentToTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvironmentCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvironmentParseJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvironmentDump)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvironmentTreeCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return vornelith::bench::run_benchmarks(
      argc, argv,
      {.setup =
           [] {
             const std::string fixtures = QUILLON_FIXTURES;
             g_client.text = make_client(*codec::parse_json(read_file(fixtures + "/client.json")).root);
             g_client.tree = std::move(*codec::parse_json(g_client.text).root);
             g_environment.text = codec::dump(*codec::parse_json(read_file(fixtures + "/environment.json")).root);
             g_environment.tree = std::move(*codec::parse_json(g_environment.text).root);
             g_client_record = read_text<ClientClient>(g_client.text);
             g_environment_record = read_text<ClientEnvironment>(g_environment.text);
             // The timed paths do the real work: both documents are in the writers' own form, so every
             // reader and writer must give back exactly their bytes, and the client's copy must compare
             // equal.
             const ClientClient copy = g_client_record;
             if (write_text(g_client_record) != g_client.text ||
                 write_text(read_tree<ClientClient>(g_client.tree)) != g_client.text ||
                 codec::dump(write_tree(g_client_record)) != g_client.text || !(copy == g_client_record) ||
                 g_client_record.sessions.size() != 50 || write_text(g_environment_record) != g_environment.text ||
                 write_text(read_tree<ClientEnvironment>(g_environment.tree)) != g_environment.text ||
                 codec::dump(write_tree(g_environment_record)) != g_environment.text ||
                 !g_environment_record.user_settings)
               vornelith::bench::fail("the records do not give back the documents");
             std::printf("client: %zu bytes, %zu sessions, %zu e-mail addresses each; environment: %zu bytes\n",
                         g_client.text.size(), g_client_record.sessions.size(),
                         g_client_record.sessions[0].user->email_addresses.size(), g_environment.text.size());
           },
       .ratios = {
           {"BM_ClientFromText", "client from text", "BM_ClientParseJson", "BM_ClientParseJson", "2.5x"},
           {"BM_ClientFromTree", "client from tree", "BM_ClientParseJson", "BM_ClientParseJson", "2.5x"},
           {"BM_ClientToText", "client to text", "BM_ClientDump", "BM_ClientDump", "2.5x"},
           {"BM_ClientToTree", "client to tree", "BM_ClientDump", "BM_ClientDump", "2.5x"},
           {"BM_ClientCopyAndCompare", "client copy+compare", "BM_ClientTreeCopy", "BM_ClientTreeCopy", "2.5x"},
           {"BM_EnvironmentFromText", "env from text", "BM_EnvironmentParseJson", "BM_EnvironmentParseJson", "2.5x"},
           {"BM_EnvironmentFromTree", "env from tree", "BM_EnvironmentParseJson", "BM_EnvironmentParseJson", "2.5x"},
           {"BM_EnvironmentToText", "env to text", "BM_EnvironmentDump", "BM_EnvironmentDump", "2.5x"},
           {"BM_EnvironmentToTree", "env to tree", "BM_EnvironmentDump", "BM_EnvironmentDump", "2.5x"},
           {"BM_EnvironmentCopy", "env copy", "BM_EnvironmentTreeCopy", "BM_EnvironmentTreeCopy", "2.5x"},
       }});
}
