// Times the git service on a generated repository (20,000 files, 200 modified, 50 untracked)
// against the git program on the same repository, and prints the ratios (targets: status within
// 1.1x of `git status --porcelain`, the workspace diff at or under 1.0x of `git diff`).
//
//   build/bin/vornelith_git_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "common/subprocess.hpp"
#include "environment/git_service.hpp"
#include "environment/workspace.hpp"
#include "fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
using namespace vornelith::environment;

constexpr int kFiles = 20000;
constexpr int kModified = 200;
constexpr int kUntracked = 50;

stdfs::path g_repo;
bench::Git git;
using bench::must;

void make_repository() {
  g_repo = bench::make_temp_dir("vornelith-bench");
  git.cwd = g_repo;
  std::cerr << "Generating " << kFiles << " files in " << g_repo << " ...\n";
  bench::make_checkout(git, g_repo, kFiles, kModified);
  for (int k = 0; k < kUntracked; ++k) {
    auto dir = g_repo / ("new" + std::to_string(k % 5));
    stdfs::create_directories(dir);
    std::ofstream(dir / ("u" + std::to_string(k) + ".txt"), std::ios::binary) << "untracked " << k << "\n";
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

// Patch text with each hunk header cut after its line ranges (git adds the function line there,
// the service does not) and object names shortened to seven digits (git's grow with the objects).
std::string comparable(const std::string& patch) {
  std::string out;
  for (size_t at = 0; at < patch.size();) {
    size_t end = patch.find('\n', at);
    end = end == std::string::npos ? patch.size() : end + 1;
    std::string_view line(patch.data() + at, end - at);
    const size_t close = line.starts_with("@@ ") ? line.find(" @@", 3) : std::string_view::npos;
    const size_t dots = line.starts_with("index ") ? line.find("..") : std::string_view::npos;
    const size_t space = dots == std::string_view::npos ? dots : line.find_first_of(" \n", dots);
    if (close != std::string_view::npos) {
      out.append(line.substr(0, close + 3)).push_back('\n');
    } else if (space != std::string_view::npos) {
      out.append(line.substr(0, std::min<size_t>(dots, 6 + 7))).append("..");
      out.append(line.substr(dots + 2, std::min<size_t>(space - dots - 2, 7))).append(line.substr(space));
    } else {
      out.append(line);
    }
    at = end;
  }
  return out;
}

// What was timed is the real answer: every changed file listed, and the tracked files' patches
// as `git diff` prints them (hunk headers aside).
bool same_as_git() {
  auto service = GitService::open(g_repo.string());
  const size_t listed = service.status_with_base(std::nullopt).files.size();
  std::string tracked;
  size_t diffed = 0;
  for (const auto& d : service.diff_with_context(std::nullopt, 3)) {
    ++diffed;
    if (!d.path.starts_with("new")) tracked += d.diff;
  }
  const auto printed = git({"diff"});
  must(printed, "git diff");
  constexpr size_t kChanged = kModified + kUntracked;
  const bool same = comparable(tracked) == comparable(printed.out);
  if (listed == kChanged && diffed == kChanged && same) return true;
  std::cerr << "status listed " << listed << " and the diff " << diffed << " files of " << kChanged
            << (same ? "" : "; the tracked files' patches differ from git diff's") << "\n";
  return false;
}

BENCHMARK(BM_GitServiceStatus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitStatusPorcelain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitServiceWorkspaceDiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitDiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaCapture)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(
      argc, argv,
      {.setup = make_repository,
       .ratios = {{"BM_GitServiceStatus", "status", "BM_GitStatusPorcelain", "git status --porcelain", "1.1x"},
                  {"BM_GitServiceWorkspaceDiff", "workspace diff", "BM_GitDiff", "git diff", "1.0x"},
                  {"BM_DeltaCapture", "delta capture", "BM_GitDiff", "git diff"}},
       .check = same_as_git,
       .scratch = &g_repo});
}
