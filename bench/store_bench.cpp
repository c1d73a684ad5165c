// Times two session-store operations on a session worktree of 20,000 files standing on a line of
// 200 checkpoints, against the git program on the same repository, and prints the ratios:
// - a work-in-progress capture of 200 changed files, beside `git add -A` into a temporary copy of
//   the worktree's index plus `git write-tree`;
// - materializing the session worktree when it is already there (the reuse path, repair pass
//   included), beside `git ls-tree -r` of the line's tip.
//
//   build/bin/vornelith_store_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "common/subprocess.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/wip.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
namespace worktree = vornelith::ruzorivuv::worktree;

constexpr int kFiles = 20000;
constexpr int kFilesPerDir = 100;
constexpr int kCheckpoints = 200;
constexpr int kChanged = 200;
const std::string kSid = "0123456789abc";

stdfs::path g_root, g_home, g_bare, g_worktree;
std::string g_tip;
const bench::Git git{.timeout = std::chrono::seconds(600)};
using bench::must;
using bench::must_git2;

// A bare store whose session has a record and a line of 200 checkpoints (each changing one file
// of 20,000) on a user's base commit, and the session worktree built on that line.
void make_store() {
  g_root = bench::make_temp_dir("vornelith-store-bench");
  std::cerr << "Generating " << kFiles << " files and " << kCheckpoints << " checkpoints in " << g_root << " ...\n";
  bench::ProjectStore store = bench::make_project_store(git, g_root, kFiles, kFilesPerDir, bench::twelve_lines);
  g_home = store.home;
  g_bare = store.bare;
  git_repository* repo = store.repo.get();
  git_oid parent = store.main;
  const environment::SignaturePtr sig = bench::signature_now();
  for (int k = 0; k < kCheckpoints; ++k) {
    const std::string changed = bench::numbered_file((k * 97) % kFiles, kFilesPerDir);
    parent = bench::commit_on(repo, parent, {{changed, "checkpoint " + std::to_string(k) + "\n"}},
                              "checkpoint " + std::to_string(k) + "\n\nVornelith-Kind: auto\n", sig.get());
  }
  bench::set_ref(repo, worktree::line_ref_name(kSid, kSid), parent);
  g_tip = environment::oid_to_hex(parent);
  ruzorivuv::SessionMeta meta;
  meta.short_sid = kSid;
  meta.source = "new";
  ruzorivuv::session_meta::write_to_repo(repo, kSid, meta, "session meta");

  g_worktree = worktree::materialize_session_worktree(g_bare, g_home, kSid);
  bench::refresh_index(git, g_worktree);
  for (int k = 0; k < kChanged; ++k) {
    std::ofstream(g_worktree / bench::numbered_file(k * (kFiles / kChanged) + 1, kFilesPerDir), std::ios::binary | std::ios::app) << "changed\n";
  }
}

void BM_CaptureWip(benchmark::State& state) {
  environment::RepoPtr wt = environment::open_repository(g_worktree.string());
  environment::RepoPtr bare = environment::open_repository(g_bare.string());
  for (auto _ : state) {
    auto captured = worktree::capture_wip_in_repo(wt.get(), kSid, std::nullopt, std::nullopt);
    state.PauseTiming();
    // Every iteration captures afresh rather than finding its earlier capture.
    if (captured) {
      git_reference* r = nullptr;
      if (git_reference_lookup(&r, bare.get(), worktree::wip_ref_name(kSid, captured->wip_id).c_str()) == 0) {
        git_reference_delete(r);
        git_reference_free(r);
      }
    }
    state.ResumeTiming();
  }
}

void BM_GitAddAllWriteTree(benchmark::State& state) {
  stdfs::path index = g_bare / "worktrees" / kSid / "index";
  stdfs::path temp = g_root / "bench-index";
  bench::Git into_temp = git;
  into_temp.env = {{"GIT_INDEX_FILE", temp.string()}};
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::copy_file(index, temp, stdfs::copy_options::overwrite_existing);
    state.ResumeTiming();
    must(into_temp.at(g_worktree, {"add", "-A"}), "git add -A");
    must(into_temp.at(g_worktree, {"write-tree"}), "git write-tree");
  }
}

void BM_ReuseWorktree(benchmark::State& state) {
  for (auto _ : state) worktree::materialize_session_worktree(g_bare, g_home, kSid);
}

void BM_GitLsTree(benchmark::State& state) {
  for (auto _ : state) must(git({"--git-dir", g_bare.string(), "ls-tree", "-r", g_tip}), "git ls-tree");
}

BENCHMARK(BM_CaptureWip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitAddAllWriteTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReuseWorktree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitLsTree)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(
      argc, argv,
      {.setup = make_store,
       .ratios = {{"BM_CaptureWip", "WIP capture", "BM_GitAddAllWriteTree", "git add -A + git write-tree", "2x"},
                  {"BM_ReuseWorktree", "worktree reuse", "BM_GitLsTree", "git ls-tree -r", "3x"}},
       .scratch = &g_root});
}
