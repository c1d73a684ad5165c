// Times the clone service (the clone with its "clone:progress" events, then the project's
// registration) of a generated repository of 20,000 files and 5,000 commits over file:// and from
// its path, beside `git clone` of the same URL and path, and prints the ratios (target 1.5x). Each
// timed clone is checked: its checkout at the origin's tip, and "downloading" events sent.
//
//   build/bin/vornelith_clone_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/subprocess.hpp"
#include "db/database.hpp"
#include "projects/repository_clone.hpp"
#include "events/events.hpp"
#include "settings/shared_settings.hpp"
#include "state/app_state.hpp"
#include "fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
using bench::must;

constexpr int kFiles = 20'000;
constexpr int kCommits = 5'000;

stdfs::path g_root;
std::string g_url;
std::string g_path;
std::string g_origin_tip;
std::unique_ptr<state::AppState> g_app;
const bench::Git g_git;

struct CountingDesktop : events::DesktopEmitter {
  void emit(const std::string&, const codec::Json& payload) override {
    ++count;
    if (payload.is_object() && payload.value("stage", "") == "downloading") ++downloading;
  }
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> downloading{0};
};
std::shared_ptr<CountingDesktop> g_desktop = std::make_shared<CountingDesktop>();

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
  g_root = bench::make_temp_dir("vornelith-clone-bench");
  const stdfs::path origin = g_root / "origin.git";
  must(g_git({"init", "-q", "--bare", "-b", "main", origin.string()}), "git init");
  bench::fast_import(g_git, origin, fast_import_stream());
  must(g_git({"-C", origin.string(), "repack", "-a", "-d", "-q"}), "git repack");
  g_path = origin.string();
  g_url = "file://" + g_path;
  ProcessResult r = g_git({"-C", g_path, "rev-parse", "refs/heads/main"});
  must(r, "git rev-parse");
  g_origin_tip = r.out;

  g_app = std::make_unique<state::AppState>();
  auto database = db::Database::open(g_root / "vornelith.db");
  database.migrate();
  g_app->set_database(database);
  g_app->settings->config.repositories.clone_directory = (g_root / "repos").string();
  g_app->events->set_desktop(g_desktop);
}

// The clone's checkout is at the origin's tip and its files are there.
void check_clone(const stdfs::path& target) {
  ProcessResult r = g_git({"-C", target.string(), "rev-parse", "HEAD"});
  must(r.success() && r.out == g_origin_tip, "clone at the origin's tip");
  must(stdfs::exists(target / "src/d7/f19907.txt"), "clone's checkout");
}

void clone_service(benchmark::State& state, const std::string& source, const char* name) {
  const stdfs::path target = g_root / "repos" / "bench" / name;
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(target);
    g_desktop->downloading = 0;
    state.ResumeTiming();
    db::Project project = projects::clone_repository_for_state(*g_app, source, "bench", name, std::nullopt);
    benchmark::DoNotOptimize(project);
    state.PauseTiming();
    check_clone(target);
    must(g_desktop->downloading > 0, "downloading events");
    // The next round registers the same path again.
    db::delete_project(g_app->database(), project.id);
    state.ResumeTiming();
  }
  state.counters["events"] = static_cast<double>(g_desktop->count.load()) / static_cast<double>(state.iterations());
  g_desktop->count = 0;
}

void git_clone(benchmark::State& state, const std::string& source, const char* name) {
  const stdfs::path target = g_root / "repos" / "bench" / name;
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(target);
    state.ResumeTiming();
    must(g_git({"clone", "-q", source, target.string()}), "git clone");
    state.PauseTiming();
    check_clone(target);
    state.ResumeTiming();
  }
}

void BM_CloneService(benchmark::State& state) { clone_service(state, g_url, "service"); }
void BM_GitClone(benchmark::State& state) { git_clone(state, g_url, "git"); }
void BM_CloneServicePath(benchmark::State& state) { clone_service(state, g_path, "service-path"); }
void BM_GitClonePath(benchmark::State& state) { git_clone(state, g_path, "git-path"); }
BENCHMARK(BM_CloneService)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GitClone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CloneServicePath)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GitClonePath)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(
      argc, argv,
      {.setup = make_origin,
       .ratios = {{"BM_CloneService", "clone service (file://)", "BM_GitClone", "git clone", "1.5x"},
                  {"BM_CloneServicePath", "clone service (path)", "BM_GitClonePath", "git clone", "1.5x"}},
       .scratch = &g_root,
       .teardown = [] { g_app.reset(); }});
}
