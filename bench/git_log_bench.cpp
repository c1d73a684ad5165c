// Times the first page of the git viewer's commit log (the whole reachable history counted,
// 500 entries with their ref labels) on a generated repository of 100,000 commits and 200 refs,
// beside `git rev-list --count --all` plus `git log --topo-order -500 --all` on the same repository.
//
//   build/bin/vornelith_git_log_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>

#include "common/subprocess.hpp"
#include "environment/git_service.hpp"
#include "fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;

constexpr int kCommits = 100000;
constexpr int kRefs = 200;  // 150 branches and 50 tags spread over the history
constexpr int kBranchEvery = 97;  // a side commit off the main line now and then, merged back

stdfs::path g_repo;
bench::Git git;
using bench::must;

// One fast-import stream: a main line with a side commit merged back every kBranchEvery commits,
// each commit changing one small file; then the refs.
std::string history_stream() {
  std::string s;
  s.reserve(static_cast<size_t>(kCommits) * 200);
  auto commit = [&](int mark, const std::string& ref, int from, int merge, int n) {
    s += "commit " + ref + "\nmark :" + std::to_string(mark) + "\n";
    s += "author Bench <bench@example.com> " + std::to_string(1700000000 + n) + " +0000\n";
    s += "committer Bench <bench@example.com> " + std::to_string(1700000000 + n) + " +0000\n";
    std::string msg = "change " + std::to_string(n) + "\n";
    s += "data " + std::to_string(msg.size()) + "\n" + msg;
    if (from) s += "from :" + std::to_string(from) + "\n";
    if (merge) s += "merge :" + std::to_string(merge) + "\n";
    std::string body = "v" + std::to_string(n) + "\n";
    s += "M 100644 inline f" + std::to_string(n % 50) + ".txt\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
  };
  int mark = 0, main_tip = 0, n = 0;
  while (n < kCommits) {
    ++n;
    if (main_tip && n % kBranchEvery == 0 && n + 1 < kCommits) {
      int side = ++mark;
      commit(side, "refs/heads/side-scratch", main_tip, 0, n);
      ++n;
      int merged = ++mark;
      commit(merged, "refs/heads/main", main_tip, side, n);
      main_tip = merged;
      continue;
    }
    int m = ++mark;
    commit(m, "refs/heads/main", main_tip, 0, n);
    main_tip = m;
  }
  for (int r = 0; r < kRefs; ++r) {
    int at = 1 + static_cast<int>((static_cast<long long>(mark - 1) * r) / kRefs);
    if (r < 150)
      s += "reset refs/heads/b" + std::to_string(r) + "\nfrom :" + std::to_string(at) + "\n\n";
    else
      s += "reset refs/tags/t" + std::to_string(r) + "\nfrom :" + std::to_string(at) + "\n\n";
  }
  return s;
}

void make_repository() {
  g_repo = bench::make_temp_dir("vornelith-log-bench");
  git.cwd = g_repo;
  std::cerr << "Generating " << kCommits << " commits and " << kRefs << " refs in " << g_repo << " ...\n";
  must(git({"init", "-q", "-b", "main"}), "git init");
  bench::fast_import(git, g_repo, history_stream());
  must(git({"update-ref", "-d", "refs/heads/side-scratch"}), "git update-ref");
  must(git({"checkout", "-q", "main"}), "git checkout");
}

void BM_CommitLogFirstPage(benchmark::State& state) {
  uint64_t total = 0;
  for (auto _ : state) {
    auto page = environment::GitService::open(g_repo.string()).commit_log_page(0, 500, std::nullopt, std::nullopt);
    total = page.total_count;
  }
  state.counters["total_count"] = static_cast<double>(total);
}

void BM_GitRevListCountAndLog(benchmark::State& state) {
  for (auto _ : state) {
    must(git({"rev-list", "--count", "--all"}), "git rev-list");
    must(git({"log", "--topo-order", "-500", "--all"}), "git log");
  }
}

BENCHMARK(BM_CommitLogFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitRevListCountAndLog)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv,
                               {.setup = make_repository,
                                .ratios = {{"BM_CommitLogFirstPage", "commit log first page",
                                            "BM_GitRevListCountAndLog", "git rev-list --count + git log -500"}},
                                .scratch = &g_repo});
}
