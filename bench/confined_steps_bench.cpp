// Times a sandboxed session's checkpoint (200 of 50,000 files changed) and its restore (between
// two checkpoints 200 files apart), whose staging and checkout run on a thread under its agent's
// walls, beside the same session's own without them, and prints the ratios (target: within 1.05x
// each). Each checkpoint iteration changes 200 files first, untimed.
//
//   build/bin/vornelith_confined_steps_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "common/subprocess.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/restore.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "sandbox/landlock.hpp"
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

// Whether the session counts as sandboxed: its steps then go under the walls its agent would have.
bool g_sandboxed = false;
int g_walled = 0;  // steps run under the walls
git_oid g_restore_targets[2];
int g_restores = 0;

// The door's records of the session, as start-up installs them, with the walls of its steps.
void install_records() {
  namespace git_door = environment::git_door;
  namespace landlock = sandbox::landlock;
  git_door::SessionRecords records;
  records.lookup = [](std::string_view id) -> std::optional<git_door::SessionRecord> {
    if (id != kSid) return std::nullopt;
    return git_door::SessionRecord{"bench-" + kSid, kSid, g_home / "w" / kSid, g_bare};
  };
  const auto abi = landlock::abi_version();
  records.confine = [abi](const git_door::SessionRecord& session, bool, const std::function<void(bool)>& job) {
    if (!g_sandboxed) return false;
    sandbox::LaunchProfile places;
    places.worktree_path = session.work_tree.string();
    places.git_dir = (session.store / "worktrees" / session.short_sid).string();
    for (const auto& f : git_door::user_config_files()) places.user_allowed_paths.push_back(f.string());
    auto plan = landlock::plan_step_rules(places, abi);
    landlock::run_restricted(plan, [&] { job(plan.rights.abi < 2); });
    ++g_walled;
    return true;
  };
  git_door::set_session_records(std::move(records));
}

void checkpoint_rounds(benchmark::State& state, bool sandboxed) {
  g_sandboxed = sandboxed;
  for (auto _ : state) {
    state.PauseTiming();
    change_files();
    state.ResumeTiming();
    workspace::ruzorivuv_create_checkpoint(g_worktree, kSid, "bench checkpoint", std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt);
  }
}
void BM_CheckpointOwn(benchmark::State& state) { checkpoint_rounds(state, false); }
void BM_CheckpointSandboxed(benchmark::State& state) { checkpoint_rounds(state, true); }

// Back and forth between two checkpoints 200 files apart.
void restore_rounds(benchmark::State& state, bool sandboxed) {
  g_sandboxed = sandboxed;
  for (auto _ : state) {
    worktree::restore_to(g_bare, g_home, kSid, g_restore_targets[++g_restores % 2]);
  }
}
void BM_RestoreOwn(benchmark::State& state) { restore_rounds(state, false); }
void BM_RestoreSandboxed(benchmark::State& state) { restore_rounds(state, true); }

BENCHMARK(BM_CheckpointOwn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckpointSandboxed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreOwn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreSandboxed)->Unit(benchmark::kMillisecond);

// The store, the session's records and two checkpoints to restore between.
void set_up() {
  make_store();
  // The store home the door finds the session's worktree below.
  ::setenv("VORNELITH_HOME", g_home.c_str(), 1);
  install_records();
  for (auto& target : g_restore_targets) {
    change_files();
    auto row = workspace::ruzorivuv_create_checkpoint(g_worktree, kSid, "restore target", std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt);
    if (git_oid_fromstr(&target, row.id.c_str()) != 0) throw std::runtime_error("no checkpoint id");
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(
      argc, argv,
      {.setup = set_up,
       .ratios = {{"BM_CheckpointSandboxed", "sandboxed session's checkpoint", "BM_CheckpointOwn",
                   "the same checkpoint without the walls", "1.05x"},
                  {"BM_RestoreSandboxed", "sandboxed session's restore", "BM_RestoreOwn",
                   "the same restore without the walls", "1.05x"}},
       .check =
           [] {
             if (g_walled > 0) return true;
             std::cerr << "No step of the sandboxed session ran under the walls\n";
             return false;
           },
       .scratch = &g_root,
       .teardown = [] { environment::git_door::set_session_records({}); }});
}
