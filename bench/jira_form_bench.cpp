// The Jira edit form (issue types, assignable users, labels and transitions together, then the
// chosen type's create metadata) against a fake Jira on 127.0.0.1 that delays every answer by
// 50 ms, beside two sequential round trips to the same fake (issue types, then create metadata:
// the form's critical path). Prints the ratio (target 1.3x).

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "http/client.hpp"
#include "issues/jira.hpp"
#include "fixture.hpp"
#include "slow_http_fake.hpp"

namespace {

using namespace vornelith;

constexpr auto kDelay = std::chrono::milliseconds(50);

const std::string kTypes = "/rest/api/3/issue/createmeta/PROJ/issuetypes";
const std::string kMeta = "/rest/api/3/issue/createmeta/PROJ/issuetypes/1?maxResults=200";

std::string meta_body() {
  std::string out = R"({"fields":[)";
  for (int i = 0; i < 40; ++i) {
    if (i) out += ",";
    out += R"({"key":"customfield_)" + std::to_string(i) +
           R"(","name":"Field","required":false,"schema":{"type":"option"},"allowedValues":[{"id":"1","value":"A"},{"id":"2","value":"B"}]})";
  }
  return out + "]}";
}

std::unique_ptr<bench::SlowHttpFake> g_fake;
issues::IssueDetail g_existing;

void setup() {
  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  http::set_api_client(std::make_shared<http::Client>(config));
  g_fake = std::make_unique<bench::SlowHttpFake>(std::map<std::string, std::string>{
      {kTypes, R"({"issueTypes":[{"id":"1","name":"Task"},{"id":"2","name":"Bug"}]})"},
      {"/rest/api/3/user/assignable/search?project=PROJ&maxResults=100", R"([{"accountId":"u1","displayName":"Ann"}])"},
      {"/rest/api/3/label?maxResults=1000", R"({"values":["a","b"]})"},
      {"/rest/api/3/issue/PROJ-1/transitions", R"({"transitions":[{"id":"11","name":"x","to":{"name":"Done"}}]})"},
      {kMeta, meta_body()}}, kDelay);
  g_existing.id = "PROJ-1";
  g_existing.metadata["issue_type"] = "Task";
}

void BM_JiraEditForm(benchmark::State& state) {
  auto client = issues::JiraIssues::basic(g_fake->host(), "me@example.org", "token", "PROJ");
  size_t fields = 0;
  for (auto _ : state) fields = client.build_form_schema(std::nullopt, &g_existing).fields_.size();
  state.counters["fields"] = static_cast<double>(fields);
}
BENCHMARK(BM_JiraEditForm)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TwoRoundTrips(benchmark::State& state) {
  auto client = http::api_client();
  std::string base = "http://" + g_fake->host();
  for (auto _ : state) {
    for (const auto& path : {kTypes, kMeta}) {
      http::Request request;
      request.url = base + path;
      benchmark::DoNotOptimize(client->send(request));
    }
  }
}
BENCHMARK(BM_TwoRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  return vornelith::bench::run_benchmarks(
      argc, argv,
      {.setup = setup,
       .ratios = {{"BM_JiraEditForm", "Jira edit form", "BM_TwoRoundTrips", "two round trips", "1.3x"}},
       .teardown =
           [] {
             g_fake.reset();
             http::set_api_client(nullptr);
           }});
}
