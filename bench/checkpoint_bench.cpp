// Times a checkpoint of a session worktree of 50,000 files with 200 of them changed, beside
// `git add -A && git commit` of 200 changed files on the same worktree in the same run, and prints
// the ratio (target: within 1.3x). Each iteration changes 200 files first, untimed.
//
//   build/bin/vornelith_checkpoint_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/subprocess.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "workspace/checkpoints.hpp"
#include "fixture.hpp"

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
const bench::Git git{.past_store_guard = true, .timeout = std::chrono::seconds(600)};
using bench::must;

// Appends a line to 200 files spread over the tree (another 200 each round).
void change_files() {
  ++g_round;
  for (int k = 0; k < kChanged; ++k) {
    int i = (k * (kFiles / kChanged) + g_round) % kFiles;
    std::ofstream(g_worktree / bench::numbered_file(i, kFilesPerDir), std::ios::binary | std::ios::app) << "round " << g_round << "\n";
  }
}

// A bare store holding the project's 50,000 files on main, a session with a record and a line
// there, and its worktree.
void make_store() {
  g_root = bench::make_temp_dir("vornelith-checkpoint-bench");
  std::cerr << "Generating " << kFiles << " files in " << g_root << " ...\n";
  bench::ProjectStore store = bench::make_project_store(
      git, g_root, kFiles, kFilesPerDir,
      [](int i) { return "file " + std::to_string(i) + "\n" + std::string(80, 'x') + "\n"; });
  g_home = store.home;
  g_bare = store.bare;
  bench::set_ref(store.repo.get(), worktree::line_ref_name(kSid, kSid), store.main);
  ruzorivuv::SessionMeta meta;
  meta.short_sid = kSid;
  meta.source = "new";
  ruzorivuv::session_meta::write_to_repo(store.repo.get(), kSid, meta, "session meta");
  g_worktree = worktree::materialize_session_worktree(g_bare, g_home, kSid);
  bench::refresh_index(git, g_worktree);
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
  return bench::run_benchmarks(
      argc, argv,
      {.setup = make_store,
       .ratios = {{"BM_Checkpoint", "checkpoint", "BM_GitAddCommit", "git add -A && git commit", "1.3x"}},
       .scratch = &g_root});
}
