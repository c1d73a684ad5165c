// Times the git service on a generated repository (20,000 files, 200 modified, 50 untracked)
// against the git program on the same repository, and prints the ratios.
//
//   build/bin/vornelith_git_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "common/subprocess.hpp"
#include "environment/git_service.hpp"
#include "environment/workspace.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
using namespace vornelith::environment;

constexpr int kFiles = 20000;
constexpr int kFilesPerDir = 100;
constexpr int kModified = 200;
constexpr int kUntracked = 50;

stdfs::path g_repo;

ProcessResult git(const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = g_repo;
  opts.env["GIT_AUTHOR_NAME"] = "Bench";
  opts.env["GIT_AUTHOR_EMAIL"] = "bench@example.com";
  opts.env["GIT_COMMITTER_NAME"] = "Bench";
  opts.env["GIT_COMMITTER_EMAIL"] = "bench@example.com";
  opts.env["GIT_PAGER"] = "cat";
  return run_process(opts);
}

void must(const ProcessResult& r, const char* what) {
  if (!r.success()) {
    std::cerr << what << " failed: " << r.err << "\n";
    std::exit(1);
  }
}

std::string file_rel(int i) { return "d" + std::to_string(i / kFilesPerDir) + "/f" + std::to_string(i) + ".txt"; }

void write_file(const stdfs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void make_repository() {
  std::string templ = (stdfs::temp_directory_path() / "vornelith-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    std::cerr << "mkdtemp failed\n";
    std::exit(1);
  }
  g_repo = templ;
  std::cerr << "Generating " << kFiles << " files in " << g_repo << " ...\n";
  must(git({"init", "-q", "-b", "main"}), "git init");
  for (int i = 0; i < kFiles; ++i) {
    auto p = g_repo / file_rel(i);
    if (i % kFilesPerDir == 0) stdfs::create_directories(p.parent_path());
    std::string content;
    for (int line = 0; line < 12; ++line) content += "file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
    write_file(p, content);
  }
  must(git({"add", "-A"}), "git add");
  must(git({"commit", "-q", "-m", "generated"}), "git commit");
  // Let the clock move past the index's own time so no entry stays racily clean, then refresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  must(git({"update-index", "-q", "--refresh"}), "git update-index");
  for (int k = 0; k < kModified; ++k) {
    auto p = g_repo / file_rel(k * (kFiles / kModified));
    std::ofstream(p, std::ios::binary | std::ios::app) << "changed\n";
  }
  for (int k = 0; k < kUntracked; ++k) {
    auto dir = g_repo / ("new" + std::to_string(k % 5));
    stdfs::create_directories(dir);
    write_file(dir / ("u" + std::to_string(k) + ".txt"), "untracked " + std::to_string(k) + "\n");
  }
}

void BM_GitServiceStatus(benchmark::State& state) {
  size_t files = 0;
  for (auto _ : state) files = GitService::open(g_repo.string()).status_with_base(std::nullopt).files.size();
  state.counters["files"] = static_cast<double>(files);
}

void BM_GitStatusPorcelain(benchmark::State& state) {
  for (auto _ : state) must(git({"status", "--porcelain"}), "git status");
}

void BM_GitServiceWorkspaceDiff(benchmark::State& state) {
  size_t files = 0;
  for (auto _ : state) files = GitService::open(g_repo.string()).diff_with_context(std::nullopt, 3).size();
  state.counters["files"] = static_cast<double>(files);
}

void BM_GitDiff(benchmark::State& state) {
  for (auto _ : state) must(git({"diff"}), "git diff");
}

void BM_DeltaCapture(benchmark::State& state) {
  size_t ops = 0;
  for (auto _ : state) {
    auto overlay = workspace::ChainTipOverlay::build(g_repo, "main");
    ops = workspace::capture_delta_with_overlay_opts(g_repo, overlay, false).operations.size();
  }
  state.counters["operations"] = static_cast<double>(ops);
}

BENCHMARK(BM_GitServiceStatus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitStatusPorcelain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitServiceWorkspaceDiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitDiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaCapture)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  make_repository();
  vornelith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto line = [&](const char* what, const char* ours, const char* base, const char* base_name) {
    double a = reporter.ms(ours), b = reporter.ms(base);
    if (a == 0 || b == 0) return;
    std::printf("%-22s %9.2f ms   %-22s %9.2f ms   ratio %.2fx\n", what, a, base_name, b, a / b);
  };
  std::printf("\n");
  line("status", "BM_GitServiceStatus", "BM_GitStatusPorcelain", "git status --porcelain");
  line("workspace diff", "BM_GitServiceWorkspaceDiff", "BM_GitDiff", "git diff");
  line("delta capture", "BM_DeltaCapture", "BM_GitDiff", "git diff");

  std::error_code ec;
  stdfs::remove_all(g_repo, ec);
  benchmark::Shutdown();
  return 0;
}
