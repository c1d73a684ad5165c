// One quiet sync tick of a project (fetch and reconcile, bulk push of the session records, drain
// of the lifecycle outbox) on a store of 200 sessions (about 2,200 refs) against a matching local
// origin, beside `git fetch` of the same three refspecs plus `git ls-remote` in the same run.
// Reports the tick's time, the git programs' time (counter git_ms) and their ratio (target: at
// most 2); a tick that pushes anything is an error.
//
//   build/bin/vornelith_sync_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "ruzorivuv/fetch_reconcile.hpp"
#include "ruzorivuv/outbox.hpp"
#include "ruzorivuv/record_push.hpp"
#include "ruzorivuv/run_lease.hpp"
#include "ruzorivuv/sync_points.hpp"
#include "fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace ruz = vornelith::ruzorivuv;
namespace git_cli = vornelith::environment::git_cli;
using vornelith::environment::RepoPtr;

constexpr int kSessions = 200;

using vornelith::bench::set_ref;

git_oid commit(git_repository* repo, const std::string& file, const std::string& content,
               const std::vector<git_oid>& parents, const std::string& message) {
  return vornelith::bench::commit_one_file(repo, file, content, parents, message, 1700000000, "bench@example.invalid");
}


struct Store {
  stdfs::path root, bare, origin;

  Store() {
    std::string templ = (stdfs::temp_directory_path() / "vornelith-sync-bench-XXXXXX").string();
    root = ::mkdtemp(templ.data());
    bare = root / "store.git";
    origin = root / "origin.git";
    vornelith::environment::git2_init();
    git_repository* raw = nullptr;
    vornelith::bench::must_git2(git_repository_init(&raw, bare.c_str(), 1), "init");
    RepoPtr repo(raw);
    for (int s = 0; s < kSessions; ++s) {
      std::string sid = fmt::format("{:013}", s);
      std::string pre = "refs/vornelith/sessions/" + sid + "/";
      git_oid base = commit(repo.get(), "f", sid, {}, "base\n\nVornelith-Kind: auto\n");
      git_oid tip = base;
      for (int l = 0; l < 3; ++l) {
        tip = commit(repo.get(), "f", fmt::format("{} {}", sid, l), {base}, "work\n\nVornelith-Kind: auto\n");
        set_ref(repo.get(), pre + fmt::format("lines/line{:09}", l), tip);
      }
      set_ref(repo.get(), pre + "meta", commit(repo.get(), "meta.json", sid, {}, "meta"));
      set_ref(repo.get(), pre + "published", tip);
      for (int p = 0; p < 5; ++p) {
        set_ref(repo.get(), pre + fmt::format("payloads/{:040}", p),
                commit(repo.get(), "payload.bin", fmt::format("{} {}", sid, p), {}, "payload"));
      }
      set_ref(repo.get(), "refs/vornelith/users/device0/known/" + sid, commit(repo.get(), "marker.json", sid, {}, "m"));
    }
    git_cli::run_git(bare, {"pack-refs", "--all"});
    git_cli::run_git(root, {"clone", "-q", "--mirror", bare.string(), origin.string()});
    git_cli::run_git(bare, {"remote", "add", "origin", origin.string()});
  }
  ~Store() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

void BM_QuietSyncTickBesideGit(benchmark::State& state) {
  Store store;
  std::atomic<int> pushes{0};
  ruz::sync_points::ScopedObserver counter([&](std::string_view p) {
    if (p == "push: start") ++pushes;
  });
  auto auth = ruz::publish::PublishAuth::none();
  // The git programs run as the tick runs them (one transaction for the fetch).
  git_cli::Options atomic;
  atomic.atomic_fetch = true;
  double tick_total = 0, git_total = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (auto failure = ruz::bare_fetch::fetch_ruzorivuv_bare_repo(store.bare, store.origin.string(), std::nullopt)) {
      state.SkipWithError(failure->c_str());
      return;
    }
    ruz::publish::push_all_session_meta(store.bare, auth);
    ruz::tombstone::push_pending_lifecycle_ops(store.bare, auth);
    auto t1 = std::chrono::steady_clock::now();

    // The git programs alone: the same three refspecs into a fresh namespace, and ls-remote.
    const std::string ns = fmt::format("refs/bench/{}", n);
    git_cli::fetch(store.bare, "origin", store.origin.string(),
                   {"+refs/vornelith/sessions/*:" + ns + "/sessions/*", "+refs/vornelith/users/*:" + ns + "/users/*",
                    "+refs/vornelith/deleted/*:" + ns + "/deleted/*"},
                   false, std::nullopt, atomic);
    git_cli::run_git(store.bare, {"ls-remote", "origin"});
    auto t2 = std::chrono::steady_clock::now();
    {
      git_repository* raw = nullptr;
      vornelith::bench::must_git2(git_repository_open(&raw, store.bare.c_str()), "open");
      RepoPtr repo(raw);
      ruz::run_lease::delete_refs_under(repo.get(), ns);
    }
    double tick = std::chrono::duration<double>(t1 - t0).count();
    double git = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(tick);
    tick_total += tick;
    git_total += git;
    ++n;
  }
  if (pushes != 0) state.SkipWithError("a quiet tick pushed");
  state.counters["git_ms"] = 1000.0 * git_total / n;
  state.counters["ratio"] = tick_total / git_total;
}

BENCHMARK(BM_QuietSyncTickBesideGit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
