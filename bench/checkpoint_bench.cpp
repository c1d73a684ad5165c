// Times a checkpoint of a session worktree of 50,000 files with 200 of them changed, beside
// `git add -A && git commit` of 200 changed files on the same worktree in the same run, and prints
// the ratio (target: within 1.3x). Each iteration changes 200 files first, untimed.
//
//   build/bin/vornelith_checkpoint_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "common/subprocess.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "workspace/checkpoints.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
namespace worktree = vornelith::ruzorivuv::worktree;

constexpr int kFiles = 50000;
constexpr int kFilesPerDir = 100;
constexpr int kChanged = 200;
const std::string kSid = "0123456789abc";

stdfs::path g_root, g_home, g_bare, g_worktree;
int g_round = 0;

ProcessResult git(const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env["GIT_AUTHOR_NAME"] = "Bench";
  opts.env["GIT_AUTHOR_EMAIL"] = "bench@example.com";
  opts.env["GIT_COMMITTER_NAME"] = "Bench";
  opts.env["GIT_COMMITTER_EMAIL"] = "bench@example.com";
  // The store's guard lets the application's own git processes change its refs.
  opts.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
  opts.timeout = std::chrono::seconds(600);
  return run_process(opts);
}

void must(const ProcessResult& r, const char* what) {
  if (!r.success()) {
    std::cerr << what << " failed: " << r.err << "\n";
    std::exit(1);
  }
}

std::string file_rel(int i) { return "d" + std::to_string(i / kFilesPerDir) + "/f" + std::to_string(i) + ".txt"; }

// Appends a line to 200 files spread over the tree (another 200 each round).
void change_files() {
  ++g_round;
  for (int k = 0; k < kChanged; ++k) {
    int i = (k * (kFiles / kChanged) + g_round) % kFiles;
    std::ofstream(g_worktree / file_rel(i), std::ios::binary | std::ios::app) << "round " << g_round << "\n";
  }
}

// A bare store holding the project's 50,000 files on main, a session with a record and a line
// there, and its worktree.
void make_store() {
  std::string templ = (stdfs::temp_directory_path() / "vornelith-checkpoint-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    std::cerr << "mkdtemp failed\n";
    std::exit(1);
  }
  g_root = templ;
  g_home = g_root / "home";
  g_bare = g_home / "repos/acme/widget";
  stdfs::path source = g_root / "source";
  std::cerr << "Generating " << kFiles << " files in " << g_root << " ...\n";
  must(git({"init", "-q", "-b", "main", source.string()}), "git init");
  for (int i = 0; i < kFiles; ++i) {
    stdfs::path p = source / file_rel(i);
    if (i % kFilesPerDir == 0) stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "file " << i << "\n" << std::string(80, 'x') << "\n";
  }
  must(git({"-C", source.string(), "add", "-A"}), "git add");
  must(git({"-C", source.string(), "commit", "-q", "-m", "base"}), "git commit");
  must(git({"clone", "-q", "--bare", source.string(), g_bare.string()}), "git clone --bare");

  environment::git2_init();
  environment::RepoPtr repo = environment::open_repository(g_bare.string());
  git_oid tip;
  if (git_reference_name_to_id(&tip, repo.get(), "refs/heads/main") < 0) {
    std::cerr << "no main\n";
    std::exit(1);
  }
  git_reference* ref = nullptr;
  git_reference_create(&ref, repo.get(), worktree::line_ref_name(kSid, kSid).c_str(), &tip, 1, "bench");
  git_reference_free(ref);
  ruzorivuv::SessionMeta meta;
  meta.short_sid = kSid;
  meta.source = "new";
  ruzorivuv::session_meta::write_to_repo(repo.get(), kSid, meta, "session meta");
  g_worktree = worktree::materialize_session_worktree(g_bare, g_home, kSid);
  // Past the index's own second, so no entry stays racily clean; then a refreshed index.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  must(git({"-C", g_worktree.string(), "update-index", "-q", "--refresh"}), "git update-index");
}

void BM_Checkpoint(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    change_files();
    state.ResumeTiming();
    workspace::ruzorivuv_create_checkpoint(g_worktree, kSid, "bench checkpoint", std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt);
  }
}

void BM_GitAddCommit(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    change_files();
    state.ResumeTiming();
    must(git({"-C", g_worktree.string(), "add", "-A"}), "git add -A");
    must(git({"-C", g_worktree.string(), "commit", "-q", "-m", "bench commit"}), "git commit");
  }
}

BENCHMARK(BM_Checkpoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitAddCommit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  make_store();
  vornelith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = reporter.ms("BM_Checkpoint"), base = reporter.ms("BM_GitAddCommit");
  if (ours > 0 && base > 0) {
    std::printf("\ncheckpoint %9.2f ms   git add -A && git commit %9.2f ms   ratio %.2fx (target 1.3x)\n", ours, base,
                ours / base);
  }
  std::error_code ec;
  stdfs::remove_all(g_root, ec);
  benchmark::Shutdown();
  return 0;
}
