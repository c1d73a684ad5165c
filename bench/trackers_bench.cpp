// Two tracker operations beside their yardsticks in the same run:
// - the Taiga form (eight project lists requested together) against a fake that delays every
//   answer by 50 ms, beside one such round trip (target 1.3x);
// - a Trello board listing of 1,000 cards (request, decoding, neutral rows) beside a bare GET and
//   JSON parse of the same body from an undelayed fake (target 1.5x).

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "common/codec.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "issues/taiga.hpp"
#include "issues/trello.hpp"
#include "ratio_reporter.hpp"
#include "slow_http_fake.hpp"

namespace {

using namespace vornelith;
using codec::Json;

const std::string kTrelloCards =
    "/1/boards/board-1/cards?filter=open&fields=name,desc,url,shortLink,labels,idMembers,idList,closed,"
    "dateLastActivity&members=true&key=key-1&token=token-1";

std::string taiga_list(const char* kind) {
  Json list = Json::array();
  for (int i = 1; i <= 12; ++i) {
    Json item{{"id", i}, {"name", std::string(kind) + " " + std::to_string(i)}};
    if (std::string(kind) == "points") item["order"] = 12 - i;
    if (std::string(kind) == "attribute") {
      item["type"] = "dropdown";
      item["extra"] = "a, b, c";
    }
    if (std::string(kind) == "member") item = Json{{"user", i}, {"full_name", "Member " + std::to_string(i)}};
    list.push_back(item);
  }
  return list.dump();
}

std::string trello_cards() {
  Json cards = Json::array();
  for (int i = 0; i < 1000; ++i) {
    std::string n = std::to_string(i);
    cards.push_back(Json{{"id", "5f00" + n},
                         {"name", "Card " + n + " with a title of some length"},
                         {"desc", "A description with **markdown** and a [link](https://example.org/" + n + ") to read."},
                         {"url", "https://trello.example/c/s" + n},
                         {"shortLink", "s" + n},
                         {"labels", Json::array({Json{{"id", "l1"}, {"name", "bug"}, {"color", "red"}}})},
                         {"idMembers", Json::array({"m1"})},
                         {"members", Json::array({Json{{"id", "m1"}, {"username", "ada"}, {"fullName", "Ada"}}})},
                         {"idList", "list-1"},
                         {"closed", false},
                         {"dateLastActivity", "2026-12-01T10:00:00.000Z"}});
  }
  return cards.dump();
}

std::unique_ptr<bench::SlowHttpFake> g_taiga;
std::unique_ptr<bench::SlowHttpFake> g_trello;

void setup() {
  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  http::set_api_client(std::make_shared<http::Client>(config));
  std::map<std::string, std::string> taiga;
  for (auto [path, kind] : {std::pair{"userstory-statuses", "status"}, std::pair{"memberships", "member"},
                            std::pair{"priorities", "priority"}, std::pair{"severities", "severity"},
                            std::pair{"swimlanes", "swimlane"}, std::pair{"points", "points"},
                            std::pair{"roles", "role"}, std::pair{"userstory-custom-attributes", "attribute"}})
    taiga[std::string("/api/v1/") + path + "?project=1"] = taiga_list(kind);
  g_taiga = std::make_unique<bench::SlowHttpFake>(std::move(taiga), std::chrono::milliseconds(50));
  g_trello = std::make_unique<bench::SlowHttpFake>(std::map<std::string, std::string>{{kTrelloCards, trello_cards()}},
                                                   std::chrono::milliseconds(0));
  issues::TrackerEndpoints endpoints;
  endpoints.trello_api = "http://" + g_trello->host() + "/1";
  issues::set_tracker_endpoints(endpoints);
}

void BM_TaigaForm(benchmark::State& state) {
  issues::TaigaIssues client(g_taiga->host(), "token", "1");
  size_t fields = 0;
  for (auto _ : state) fields = client.form_schema(std::nullopt).fields_.size();
  state.counters["fields"] = static_cast<double>(fields);
}
BENCHMARK(BM_TaigaForm)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TaigaOneRoundTrip(benchmark::State& state) {
  auto client = http::api_client();
  http::Request request;
  request.url = "http://" + g_taiga->host() + "/api/v1/userstory-statuses?project=1";
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(client->send(request).body));
}
BENCHMARK(BM_TaigaOneRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TrelloBoard1000(benchmark::State& state) {
  issues::TrelloIssues client("key-1", "token-1", "board-1");
  std::string url = client.board_cards_url("open");
  size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (auto& card : client.fetch_board_cards(url)) {
      benchmark::DoNotOptimize(std::move(card).into_info());
      ++rows;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_TrelloBoard1000)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_TrelloBareGetParse(benchmark::State& state) {
  auto client = http::api_client();
  http::Request request;
  request.url = "http://" + g_trello->host() + kTrelloCards;
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(client->send(request).body));
}
BENCHMARK(BM_TrelloBareGetParse)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();
  vornelith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  double a = reporter.ms("BM_TaigaForm"), b = reporter.ms("BM_TaigaOneRoundTrip");
  if (a > 0 && b > 0)
    std::printf("%-22s %9.2f ms   %-22s %9.2f ms   ratio %.2fx (target 1.3x)\n", "Taiga form", a, "one round trip", b,
                a / b);
  a = reporter.ms("BM_TrelloBoard1000"), b = reporter.ms("BM_TrelloBareGetParse");
  if (a > 0 && b > 0)
    std::printf("%-22s %9.2f ms   %-22s %9.2f ms   ratio %.2fx (target 1.5x)\n", "Trello 1,000 cards", a,
                "GET and parse", b, a / b);
  g_taiga.reset();
  g_trello.reset();
  http::set_api_client(nullptr);
  benchmark::Shutdown();
  return 0;
}
