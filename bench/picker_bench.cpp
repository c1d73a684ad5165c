// Times the store picker's project listing (fetch from `origin`, records, local index, activity)
// on a generated store of 300 sessions with about 20 packed refs each, against an up-to-date local
// origin, beside `git fetch` of the same refspecs plus
// `git for-each-ref --format='%(committerdate:unix)' refs/vornelith/sessions/` on the same store,
// and prints the ratio.
//
//   build/bin/vornelith_picker_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>
#include <git2.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "common/session_ids.hpp"
#include "common/subprocess.hpp"
#include "db/agent_configs.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "ruzorivuv_picker/ruzorivuv_picker.hpp"
#include "session_services/session_services.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "state/app_state.hpp"
#include "fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;

constexpr int kSessions = 300;
constexpr int kPayloadsPerSession = 18;  // + meta + one line = 20 refs

stdfs::path g_root, g_store, g_origin;
std::unique_ptr<state::AppState> g_app;
std::string g_project;
const bench::Git g_git{.past_store_guard = true};
using bench::must;
using bench::set_ref;

git_oid commit_with(git_repository* repo, const std::string& file, const std::string& content, int64_t when) {
  return bench::commit_one_file(repo, file, content, {}, "bench\n\nVornelith-Kind: auto\n", when);
}


void make_stores() {
  g_root = bench::make_temp_dir("vornelith-picker-bench");
  setenv("HOME", g_root.c_str(), 1);
  setenv("VORNELITH_HOME", (g_root / "home").c_str(), 1);
  g_origin = g_root / "origin.git";
  g_store = g_root / "home/repos/acme/widget";
  must(g_git.at(g_root, {"init", "-q", "--bare", g_origin.string()}).success(), "init origin");
  must(g_git.at(g_root, {"init", "-q", "--bare", g_store.string()}).success(), "init store");
  must(g_git.at(g_store, {"remote", "add", "origin", g_origin.string()}).success(), "remote add");

  git_libgit2_init();
  git_repository* raw = nullptr;
  bench::must_git2(git_repository_open_bare(&raw, g_origin.c_str()), "open origin");
  environment::RepoPtr origin(raw);
  for (int s = 0; s < kSessions; ++s) {
    std::string sid = encode_crockford13(0x1000000000000ull + static_cast<uint64_t>(s) * 7919);
    std::string prefix = "refs/vornelith/sessions/" + sid + "/";
    int64_t t = 1700000000 + s * 60;
    ruzorivuv::SessionMeta meta;
    meta.short_sid = sid;
    meta.session_id = fmt::format("00000000-0000-4000-8000-{:012d}", s);
    meta.agent_type = s % 2 ? "claude-code" : "codex";
    meta.branch_name = "branch-" + std::to_string(s);
    meta.title = "Session " + std::to_string(s);
    meta.source = "new";
    set_ref(origin.get(), prefix + "meta", commit_with(origin.get(), "meta.json", ruzorivuv::session_meta::encode(meta), t));
    git_oid line = commit_with(origin.get(), "f.txt", sid, t + 1);
    set_ref(origin.get(), prefix + "lines/" + encode_crockford13(static_cast<uint64_t>(s) + 1), line);
    for (int p = 0; p < kPayloadsPerSession; ++p) {
      set_ref(origin.get(), prefix + fmt::format("payloads/{:040x}", s * 100 + p),
              commit_with(origin.get(), "payload", sid + std::to_string(p), t + 2 + p));
    }
  }
  must(g_git.at(g_origin, {"pack-refs", "--all"}).success(), "pack-refs origin");

  auto db = db::Database::open(g_root / "vornelith.db");
  db.migrate();
  g_app = std::make_unique<state::AppState>();
  g_app->set_database(db);
  g_project = db::create_project(db, {.name = "widget", .path = (g_root / "widget").string(),
                                      .clone_url = std::string("https://example.test/acme/widget.git")})
                  .id;
  db::create_agent_config(db, {.name = "claude", .agent_type = "claude-code", .executable_path = "/bin/sh"});
  // The first listing brings the store up to date; then its refs are packed too.
  auto items = ruzorivuv_picker::list_ruzorivuv_sessions_for_project(*g_app, g_project);
  must(items.size() == kSessions, "initial listing");
  must(g_git.at(g_store, {"pack-refs", "--all"}).success(), "pack-refs store");
}

void BM_PickerProjectListing(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state) {
    n = ruzorivuv_picker::list_ruzorivuv_sessions_for_project(*g_app, g_project).size();
  }
  state.counters["sessions"] = static_cast<double>(n);
}

void BM_GitFetchForEachRef(benchmark::State& state) {
  for (auto _ : state) {
    // Without the store's hooks: git runs its reference-transaction hook once per fetched ref,
    // which the picker's in-process fetch never pays, so timing them would flatter the listing.
    must(g_git.at(g_store, {"-c", "gc.auto=0", "-c", "maintenance.auto=false", "-c", "core.hooksPath=/dev/null",
                            "fetch", "--quiet",
                       "--no-show-forced-updates", "origin", "+refs/vornelith/sessions/*:refs/bench/sessions/*",
                       "+refs/vornelith/users/*:refs/bench/users/*", "+refs/vornelith/deleted/*:refs/bench/deleted/*"})
             .success(),
         "git fetch");
    must(g_git.at(g_store, {"for-each-ref", "--format=%(committerdate:unix)", "refs/vornelith/sessions/"}).success(),
         "git for-each-ref");
    state.PauseTiming();
    // The picker's fetch lands in a scratch namespace that it removes again; so does this one.
    std::error_code ec;
    stdfs::remove_all(g_store / "refs/bench", ec);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_PickerProjectListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitFetchForEachRef)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vornelith::bench::run_benchmarks(
      argc, argv,
      {.setup = make_stores,
       .ratios = {{"BM_PickerProjectListing", "project listing", "BM_GitFetchForEachRef", "git fetch + for-each-ref",
                   "2x"}},
       .scratch = &g_root,
       .teardown = [] { g_app.reset(); }});
}
