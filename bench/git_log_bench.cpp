// Times the first page of the git viewer's commit log (the whole reachable history counted,
// 500 entries with their ref labels) on a generated repository of 100,000 commits and 200 refs,
// beside `git rev-list --count --all` plus `git log --topo-order -500 --all` on the same repository.
//
//   build/bin/vornelith_git_log_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "common/subprocess.hpp"
#include "environment/git_service.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;

constexpr int kCommits = 100000;
constexpr int kRefs = 200;  // 150 branches and 50 tags spread over the history
constexpr int kBranchEvery = 97;  // a side commit off the main line now and then, merged back

stdfs::path g_repo;

ProcessResult git(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
  ProcessOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = g_repo;
  opts.env["GIT_PAGER"] = "cat";
  opts.stdin_data = std::move(input);
  return run_process(opts);
}

void must(const ProcessResult& r, const char* what) {
  if (!r.success()) {
    std::cerr << what << " failed: " << r.err << "\n";
    std::exit(1);
  }
}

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
  std::string templ = (stdfs::temp_directory_path() / "vornelith-log-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    std::cerr << "mkdtemp failed\n";
    std::exit(1);
  }
  g_repo = templ;
  std::cerr << "Generating " << kCommits << " commits and " << kRefs << " refs in " << g_repo << " ...\n";
  must(git({"init", "-q", "-b", "main"}), "git init");
  must(git({"fast-import", "--quiet"}, history_stream()), "git fast-import");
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  make_repository();
  vornelith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double a = reporter.ms("BM_CommitLogFirstPage"), b = reporter.ms("BM_GitRevListCountAndLog");
  if (a > 0 && b > 0)
    std::printf("\ncommit log first page %9.2f ms   git rev-list --count + git log -500 %9.2f ms   ratio %.2fx\n", a,
                b, a / b);
  std::error_code ec;
  stdfs::remove_all(g_repo, ec);
  benchmark::Shutdown();
  return 0;
}
