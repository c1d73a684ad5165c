// Times the clone service (libgit2's clone with its "clone:progress" events, then the project's
// registration) of a generated repository of 20,000 files and 5,000 commits over file://, beside
// `git clone` of the same URL, and prints the ratio (target 2x).
//
//   build/bin/vornelith_clone_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/subprocess.hpp"
#include "db/database.hpp"
#include "domain/repository_clone.hpp"
#include "events/events.hpp"
#include "state/app_state.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;

constexpr int kFiles = 20'000;
constexpr int kCommits = 5'000;

stdfs::path g_root;
std::string g_url;
std::unique_ptr<state::AppState> g_app;

struct CountingDesktop : events::DesktopEmitter {
  void emit(const std::string&, const codec::Json&) override { ++count; }
  std::atomic<uint64_t> count{0};
};
std::shared_ptr<CountingDesktop> g_desktop = std::make_shared<CountingDesktop>();

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << what << " failed\n";
    std::exit(1);
  }
}

// One fast-import stream: each commit adds four files (20,000 by the last) and changes one earlier.
std::string fast_import_stream() {
  std::string s;
  s.reserve(8u << 20);
  const int per_commit = kFiles / kCommits;
  int next_file = 0;
  for (int c = 0; c < kCommits; ++c) {
    s += fmt::format("commit refs/heads/main\nmark :{}\ncommitter Bench <bench@example.com> {} +0000\n", c + 1,
                     1'700'000'000 + c);
    const std::string message = fmt::format("commit {}", c);
    s += fmt::format("data {}\n{}\n", message.size(), message);
    if (c > 0) s += fmt::format("from :{}\n", c);
    for (int i = 0; i < per_commit; ++i, ++next_file) {
      const std::string content = fmt::format("file {} line one\nline two of file {}\n", next_file, next_file);
      s += fmt::format("M 100644 inline src/d{}/f{}.txt\ndata {}\n{}\n", next_file % 100, next_file,
                       content.size(), content);
    }
    if (c > 0) {
      const int changed = (c * 7919) % next_file;
      const std::string content = fmt::format("file {} changed in commit {}\n", changed, c);
      s += fmt::format("M 100644 inline src/d{}/f{}.txt\ndata {}\n{}\n", changed % 100, changed, content.size(),
                       content);
    }
    s += "\n";
  }
  return s;
}

void make_origin() {
  char templ[] = "/tmp/vornelith-clone-bench-XXXXXX";
  must(::mkdtemp(templ) != nullptr, "mkdtemp");
  g_root = templ;
  const stdfs::path origin = g_root / "origin.git";
  ProcessOptions init;
  init.argv = {"git", "init", "-q", "--bare", "-b", "main", origin.string()};
  must(run_process(init).success(), "git init");
  ProcessOptions import;
  import.argv = {"git", "-C", origin.string(), "fast-import", "--quiet"};
  import.stdin_data = fast_import_stream();
  must(run_process(import).success(), "git fast-import");
  ProcessOptions gc;
  gc.argv = {"git", "-C", origin.string(), "repack", "-a", "-d", "-q"};
  must(run_process(gc).success(), "git repack");
  g_url = "file://" + origin.string();

  g_app = std::make_unique<state::AppState>();
  auto database = db::Database::open(g_root / "vornelith.db");
  database.migrate();
  g_app->set_database(database);
  g_app->settings->config.repositories.clone_directory = (g_root / "repos").string();
  g_app->events->set_desktop(g_desktop);
}

void BM_CloneService(benchmark::State& state) {
  const stdfs::path target = g_root / "repos" / "bench" / "service";
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(target);
    state.ResumeTiming();
    db::Project project = domain::clone_repository_for_state(*g_app, g_url, "bench", "service", std::nullopt);
    benchmark::DoNotOptimize(project);
  }
  state.counters["events"] = static_cast<double>(g_desktop->count.load()) / static_cast<double>(state.iterations());
  g_desktop->count = 0;
}
BENCHMARK(BM_CloneService)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GitClone(benchmark::State& state) {
  const stdfs::path target = g_root / "repos" / "bench" / "git";
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(target);
    state.ResumeTiming();
    ProcessOptions clone;
    clone.argv = {"git", "clone", "-q", g_url, target.string()};
    clone.env["GIT_TERMINAL_PROMPT"] = "0";
    must(run_process(clone).success(), "git clone");
  }
}
BENCHMARK(BM_GitClone)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  make_origin();
  vornelith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double a = reporter.ms("BM_CloneService"), b = reporter.ms("BM_GitClone");
  if (a > 0 && b > 0) {
    std::printf("\n%-22s %9.2f ms   %-22s %9.2f ms   ratio %.2fx (target 2x)\n", "clone service", a, "git clone", b,
                a / b);
  }
  g_app.reset();
  std::error_code ec;
  stdfs::remove_all(g_root, ec);
  benchmark::Shutdown();
  return 0;
}
