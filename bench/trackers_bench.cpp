// Tracker operations beside their yardsticks in the same run:
// - the Taiga form (eight project lists requested together) against a fake that delays every
//   answer by 50 ms, beside one such round trip (target 1.3x);
// - the GitHub, GitLab, Linear and Trello forms against such a fake, each beside the round trips
//   of its longest chain: one for Linear (three queries) and Trello (four lists), two for GitLab
//   (boards, then the first board's lists, beside three lists) and GitHub (the template listing,
//   then its one file, beside three lists) (target 1.3x);
// - a Trello board listing of 1,000 cards (request, decoding, neutral rows) beside a bare GET and
//   JSON parse of the same body from an undelayed fake (target 1.5x).
// Each form is checked: a form without every list the fake served fails its benchmark.

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "common/codec.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "issues/github.hpp"
#include "issues/gitlab.hpp"
#include "issues/linear.hpp"
#include "issues/taiga.hpp"
#include "issues/trello.hpp"
#include "fixture.hpp"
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
std::unique_ptr<bench::SlowHttpFake> g_forms;
std::unique_ptr<bench::SlowHttpFake> g_raw;  // GitHub's template file, at the address its listing names

// `n` records of a lookup list, each made by `make` from its number.
template <class Make>
std::string records(int n, Make make) {
  Json list = Json::array();
  for (int i = 1; i <= n; ++i) list.push_back(make(std::to_string(i)));
  return list.dump();
}

// The four forms' lookups, 30 records each, on one fake; Linear's three queries told apart by
// their bodies.
void setup_forms() {
  g_raw = std::make_unique<bench::SlowHttpFake>(
      std::map<std::string, std::string>{
          {"/raw/bug.yml", "name: Bug\nbody:\n  - type: textarea\n    attributes:\n      label: What happened?\n"}},
      std::chrono::milliseconds(50));
  auto named = [](const std::string& i) { return Json{{"id", "id-" + i}, {"name", "Name " + i}, {"color", "red"}}; };
  const std::string github = "/api/v3/repos/o/r";
  const std::string gitlab = "/api/v4/projects/g%2Fp";
  std::map<std::string, std::string> routes = {
      {github + "/labels?per_page=100", records(30, [](const std::string& i) { return Json{{"name", "l" + i}, {"color", "f00"}}; })},
      {github + "/assignees?per_page=100", records(30, [](const std::string& i) { return Json{{"login", "u" + i}}; })},
      {github + "/milestones?state=open&per_page=100",
       records(30, [](const std::string& i) { return Json{{"number", std::stoi(i)}, {"title", "v" + i}}; })},
      {github + "/contents/.github/ISSUE_TEMPLATE",
       Json::array({Json{{"name", "bug.yml"}, {"download_url", "http://" + g_raw->host() + "/raw/bug.yml"}}}).dump()},
      {gitlab + "/boards", R"([{"id": 1}])"},
      {gitlab + "/boards/1/lists", R"([{"label": {"name": "Doing"}}, {"label": {"name": "Review"}}])"},
      {gitlab + "/milestones?state=active&per_page=100",
       records(30, [](const std::string& i) { return Json{{"id", std::stoi(i)}, {"title", "v" + i}}; })},
      {gitlab + "/labels?per_page=100", records(30, [](const std::string& i) { return Json{{"name", "l" + i}, {"color", "#f00"}}; })},
      {gitlab + "/members/all?per_page=100",
       records(30, [](const std::string& i) { return Json{{"id", std::stoi(i)}, {"username", "u" + i}}; })},
      {"/graphql", "{}"},
      {"/1/boards/board-2/lists?fields=name,closed&key=key-1&token=token-1",
       records(30, [](const std::string& i) { return Json{{"id", "L" + i}, {"name", "List " + i}, {"closed", false}}; })},
      {"/1/boards/board-2/customFields?key=key-1&token=token-1",
       records(30, [](const std::string& i) { return Json{{"id", "f" + i}, {"name", "Field " + i}, {"type", "text"}}; })},
      {"/1/boards/board-2/members?key=key-1&token=token-1",
       records(30, [](const std::string& i) { return Json{{"id", "m" + i}, {"username", "u" + i}}; })},
      {"/1/boards/board-2/labels?key=key-1&token=token-1", records(30, named)},
  };
  auto team = [&](const char* member, Json nodes) {
    return Json{{"data", {{"team", {{member, {{"nodes", nodes}}}}}}}}.dump();
  };
  auto nodes = [&](auto make) { return Json::parse(records(30, make)); };
  std::vector<std::pair<std::string, std::string>> graphql = {
      {"states { nodes", team("states", nodes([](const std::string& i) {
         return Json{{"id", "s" + i}, {"name", "State " + i}, {"type", "started"}};
       }))},
      {"labels { nodes", team("labels", nodes(named))},
      {"members { nodes", team("members", nodes([](const std::string& i) { return Json{{"id", "m" + i}, {"name", "M " + i}}; }))},
  };
  g_forms = std::make_unique<bench::SlowHttpFake>(std::move(routes), std::chrono::milliseconds(50), std::move(graphql));
}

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
  setup_forms();
  g_trello = std::make_unique<bench::SlowHttpFake>(std::map<std::string, std::string>{{kTrelloCards, trello_cards()}},
                                                   std::chrono::milliseconds(0));
  issues::TrackerEndpoints endpoints;
  endpoints.trello_api = "http://" + g_trello->host() + "/1";
  issues::set_tracker_endpoints(endpoints);
}

// The form built from the fake's answers: at least `lists` of its fields offer every one of the
// `records` records of a list the fake served. A form that lost the lists it waited for fails its
// benchmark: its time would not be the form's.
void check_form(benchmark::State& state, const issues::FormSchema& form, size_t lists, size_t records) {
  size_t full = 0;
  for (const auto& field : form.fields_) full += field.options.size() >= records;
  state.counters["fields"] = static_cast<double>(form.fields_.size());
  state.counters["full_lists"] = static_cast<double>(full);
  if (full < lists) {
    state.SkipWithError(("the form holds " + std::to_string(full) + " of the " + std::to_string(lists) +
                         " lists the fake served")
                            .c_str());
  }
}

void BM_TaigaForm(benchmark::State& state) {
  issues::TaigaIssues client(g_taiga->host(), "token", "1");
  issues::FormSchema form;
  for (auto _ : state) form = client.form_schema(std::nullopt);
  check_form(state, form, 7, 12);
}
BENCHMARK(BM_TaigaForm)->Unit(benchmark::kMillisecond)->Iterations(20);

// The forms' endpoints aimed at the forms' fake for the run of one benchmark.
issues::TrackerEndpoints forms_endpoints() {
  issues::TrackerEndpoints endpoints = issues::tracker_endpoints();
  endpoints.linear_graphql = "http://" + g_forms->host() + "/graphql";
  endpoints.trello_api = "http://" + g_forms->host() + "/1";
  return endpoints;
}

template <class Client>
void run_form(benchmark::State& state, Client& client) {
  issues::FormSchema form;
  for (auto _ : state) form = client.get_form_schema(std::string("0"), std::nullopt);
  check_form(state, form, 3, 30);
}

void BM_GitHubForm(benchmark::State& state) {
  issues::GitHubIssues client(issues::GitHubIssuesConfig{g_forms->host(), "o", "r", "token"});
  run_form(state, client);
}
BENCHMARK(BM_GitHubForm)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_GitLabForm(benchmark::State& state) {
  issues::GitLabIssues client(issues::GitLabIssuesConfig{g_forms->host(), "g", "p", "token", true, false});
  run_form(state, client);
}
BENCHMARK(BM_GitLabForm)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_LinearForm(benchmark::State& state) {
  issues::ScopedTrackerEndpoints endpoints(forms_endpoints());
  issues::LinearIssues client("key", "ENG");
  run_form(state, client);
}
BENCHMARK(BM_LinearForm)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TrelloForm(benchmark::State& state) {
  issues::ScopedTrackerEndpoints endpoints(forms_endpoints());
  issues::TrelloIssues client("key-1", "token-1", "board-2");
  run_form(state, client);
}
BENCHMARK(BM_TrelloForm)->Unit(benchmark::kMillisecond)->Iterations(20);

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
  return vornelith::bench::run_benchmarks(
      argc, argv,
      {.setup = setup,
       .ratios = {{"BM_TaigaForm", "Taiga form", "BM_TaigaOneRoundTrip", "one round trip", "1.3x"},
                  {"BM_GitHubForm", "GitHub form", "BM_TaigaOneRoundTrip", "two round trips", "1.3x", 2},
                  {"BM_GitLabForm", "GitLab form", "BM_TaigaOneRoundTrip", "two round trips", "1.3x", 2},
                  {"BM_LinearForm", "Linear form", "BM_TaigaOneRoundTrip", "one round trip", "1.3x"},
                  {"BM_TrelloForm", "Trello form", "BM_TaigaOneRoundTrip", "one round trip", "1.3x"},
                  {"BM_TrelloBoard1000", "Trello 1,000 cards", "BM_TrelloBareGetParse", "GET and parse", "1.5x"}},
       .teardown =
           [] {
             g_taiga.reset();
             g_trello.reset();
             g_forms.reset();
             g_raw.reset();
             http::set_api_client(nullptr);
           }});
}
