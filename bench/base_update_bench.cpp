// Times a session base update in a 5,000-file repository: a line of 200 checkpoints (three files
// changed in each) moved onto a base branch that gained 100 commits, without conflicts and
// without pushes (plan, replay with the progress saved after each checkpoint, finalisation with
// the worktree checkout), beside `git rebase` of the same commits in a clone, and prints the ratio (target: at or under 1.0x).
//
//   build/bin/vornelith_base_update_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "common/subprocess.hpp"
#include "environment/git2.hpp"
#include "fixture.hpp"
#include "ruzorivuv/base_update.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/worktrees.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
namespace worktree = vornelith::ruzorivuv::worktree;
namespace engine = vornelith::ruzorivuv::base_update;
using bench::must;
using bench::must_git2;

constexpr int kFiles = 5000;
constexpr int kFilesPerDir = 100;
constexpr int kCheckpoints = 200;
constexpr int kFilesPerCheckpoint = 3;
constexpr int kBaseCommits = 100;
const std::string kSid = "0123456789abc";

stdfs::path g_root, g_home, g_bare, g_worktree, g_clone;
const bench::Git git{.timeout = std::chrono::seconds(600)};
git_oid g_line_tip{};
std::string g_line;

// The store: 5,000 files on main, the session's line of 200 checkpoints on it, then main moved
// by 100 commits touching other files; the session worktree on the line; a clone for git.
void make_store() {
  g_root = bench::make_temp_dir("vornelith-base-update-bench");
  std::cerr << "Generating " << kFiles << " files, " << kCheckpoints << " checkpoints and " << kBaseCommits
            << " base commits in " << g_root << " ...\n";
  bench::ProjectStore store = bench::make_project_store(git, g_root, kFiles, kFilesPerDir, bench::twelve_lines);
  g_home = store.home;
  g_bare = store.bare;
  environment::RepoPtr& repo = store.repo;
  const git_oid base = store.main;
  const environment::SignaturePtr owned_sig = bench::signature_now();
  const git_signature* sig = owned_sig.get();
  // Checkpoints change files of the first half, the base commits files of the second half.
  git_oid tip = base;
  for (int k = 0; k < kCheckpoints; ++k) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int f = 0; f < kFilesPerCheckpoint; ++f) {
      files.emplace_back(bench::numbered_file((k * kFilesPerCheckpoint + f) % (kFiles / 2)), "checkpoint " + std::to_string(k) + "\n");
    }
    tip = bench::commit_on(repo.get(), tip, files, "checkpoint " + std::to_string(k) + "\n\nVornelith-Kind: auto\n", sig);
  }
  g_line_tip = tip;
  g_line = worktree::line_ref_name(kSid, kSid);
  bench::set_ref(repo.get(), g_line, tip);
  git_oid main = base;
  for (int k = 0; k < kBaseCommits; ++k) {
    main = bench::commit_on(repo.get(), main, {{bench::numbered_file(kFiles / 2 + k * 7), "base " + std::to_string(k) + "\n"}},
                     "base " + std::to_string(k) + "\n", sig);
  }
  bench::set_ref(repo.get(), "refs/heads/main", main);
  ruzorivuv::SessionMeta meta;
  meta.short_sid = kSid;
  meta.source = "new";
  ruzorivuv::session_meta::write_to_repo(repo.get(), kSid, meta, "session meta");
  g_worktree = worktree::materialize_session_worktree(g_bare, g_home, kSid);

  g_clone = g_root / "clone";
  must(git({"clone", "-q", g_bare.string(), g_clone.string()}), "git clone");
  must(git({"-C", g_clone.string(), "fetch", "-q", "origin", g_line + ":refs/heads/line"}), "git fetch line");
}

// Puts the line and the worktree back where the update found them.
void reset_line() {
  environment::RepoPtr repo = environment::open_repository(g_bare.string());
  bench::set_ref(repo.get(), g_line, g_line_tip);
  environment::RepoPtr wt = environment::open_repository(g_worktree.string());
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  co.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_REMOVE_UNTRACKED;
  must_git2(git_checkout_head(wt.get(), &co), "reset worktree");
}

void BM_BaseUpdate(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    reset_line();
    state.ResumeTiming();
    auto plan = engine::plan_base_update(g_bare, kSid, "main");
    if (!plan || plan->commits.size() != kCheckpoints) {
      state.SkipWithError("unexpected plan");
      return;
    }
    git_oid tip = plan->new_base;
    for (size_t i = 0; i < plan->commits.size(); ++i) {
      std::vector<git_oid> rest(plan->commits.begin() + i + 1, plan->commits.end());
      auto step = engine::replay_one_commit(g_bare, *plan, tip, plan->commits[i], 1, rest, plan->commits.size(), "bench");
      auto* clean = std::get_if<engine::CleanReplay>(&step);
      if (!clean) {
        state.SkipWithError("conflict");
        return;
      }
      tip = clean->new_tip;
      engine::ProgressSnapshot progress;
      progress.short_sid = kSid;
      progress.line_refname = plan->line_refname;
      for (const auto& r : rest) progress.remaining_commit_oids.push_back(environment::oid_to_hex(r));
      progress.rewritten_tip = environment::oid_to_hex(tip);
      engine::save_progress(g_bare, progress);
    }
    engine::finalize_base_update(g_bare, g_worktree, *plan, tip);
  }
}

void BM_GitRebase(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    must(git({"-C", g_clone.string(), "checkout", "-q", "-f", "-B", "work", "line"}), "git checkout");
    state.ResumeTiming();
    must(git({"-C", g_clone.string(), "rebase", "-q", "origin/main"}), "git rebase");
  }
}

BENCHMARK(BM_BaseUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitRebase)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv,
                               {.setup = make_store,
                                .ratios = {{"BM_BaseUpdate", "base update", "BM_GitRebase", "git rebase", "1.0x"}},
                                .scratch = &g_root});
}
