// The Jira edit form (issue types, assignable users, labels and transitions together, then the
// chosen type's create metadata) against a fake Jira on 127.0.0.1 that delays every answer by
// 50 ms, beside two sequential round trips to the same fake (issue types, then create metadata:
// the form's critical path). Prints the ratio (target 1.3x).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "http/client.hpp"
#include "issues/jira.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace vornelith;

constexpr auto kDelay = std::chrono::milliseconds(50);

// Answers every connection on a thread of its own (the form's requests arrive together), after
// the delay; one request per connection.
class SlowJira {
 public:
  explicit SlowJira(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SlowJira() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_loop() {
    while (!stop_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::thread([this, client] { answer(client); }).detach();
    }
  }
  void answer(int client) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string target = request.substr(request.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    auto it = routes_.find(target);
    std::string body = it == routes_.end() ? "{}" : it->second;
    std::this_thread::sleep_for(kDelay);
    std::string reply = std::string(it == routes_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t sent = 0; sent < reply.size();) {
      ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(client);
  }

  std::map<std::string, std::string> routes_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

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

std::unique_ptr<SlowJira> g_fake;
issues::IssueDetail g_existing;

void setup() {
  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  http::set_api_client(std::make_shared<http::Client>(config));
  g_fake = std::make_unique<SlowJira>(std::map<std::string, std::string>{
      {kTypes, R"({"issueTypes":[{"id":"1","name":"Task"},{"id":"2","name":"Bug"}]})"},
      {"/rest/api/3/user/assignable/search?project=PROJ&maxResults=100", R"([{"accountId":"u1","displayName":"Ann"}])"},
      {"/rest/api/3/label?maxResults=1000", R"({"values":["a","b"]})"},
      {"/rest/api/3/issue/PROJ-1/transitions", R"({"transitions":[{"id":"11","name":"x","to":{"name":"Done"}}]})"},
      {kMeta, meta_body()}});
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();
  vornelith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double a = reporter.ms("BM_JiraEditForm"), b = reporter.ms("BM_TwoRoundTrips");
  if (a > 0 && b > 0)
    std::printf("\n%-22s %9.2f ms   %-22s %9.2f ms   ratio %.2fx (target 1.3x)\n", "Jira edit form", a,
                "two round trips", b, a / b);
  g_fake.reset();
  http::set_api_client(nullptr);
  benchmark::Shutdown();
  return 0;
}
