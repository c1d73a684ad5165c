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
#include "domain/ruzorivuv_picker.hpp"
#include "domain/session_services.hpp"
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

ProcessResult git(const stdfs::path& dir, std::vector<std::string> args) {
  ProcessOptions opts;
  opts.argv = {"git", "-C", dir.string()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env["GIT_TERMINAL_PROMPT"] = "0";
  opts.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
  return run_process(opts);
}

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << what << " failed\n";
    std::exit(1);
  }
}

void check(int rc, const char* what) {
  if (rc < 0) {
    const git_error* e = git_error_last();
    std::cerr << what << ": " << (e ? e->message : "?") << "\n";
    std::exit(1);
  }
}

git_oid commit_with(git_repository* repo, const std::string& file, const std::string& content, int64_t when) {
  git_oid blob, tree_id, id;
  check(git_blob_create_from_buffer(&blob, repo, content.data(), content.size()), "blob");
  git_treebuilder* tb = nullptr;
  check(git_treebuilder_new(&tb, repo, nullptr), "treebuilder");
  check(git_treebuilder_insert(nullptr, tb, file.c_str(), &blob, GIT_FILEMODE_BLOB), "insert");
  check(git_treebuilder_write(&tree_id, tb), "write tree");
  git_treebuilder_free(tb);
  git_tree* tree = nullptr;
  check(git_tree_lookup(&tree, repo, &tree_id), "tree");
  git_signature* sig = nullptr;
  check(git_signature_new(&sig, "Bench", "bench@example.com", when, 0), "signature");
  check(git_commit_create(&id, repo, nullptr, sig, sig, nullptr, "bench\n\nVornelith-Kind: auto\n", tree, 0, nullptr),
        "commit");
  git_signature_free(sig);
  git_tree_free(tree);
  return id;
}

void set_ref(git_repository* repo, const std::string& name, const git_oid& id) {
  git_reference* ref = nullptr;
  check(git_reference_create(&ref, repo, name.c_str(), &id, 1, "bench"), "ref");
  git_reference_free(ref);
}

void make_stores() {
  std::string templ = (stdfs::temp_directory_path() / "vornelith-picker-bench-XXXXXX").string();
  must(mkdtemp(templ.data()) != nullptr, "mkdtemp");
  g_root = templ;
  setenv("HOME", g_root.c_str(), 1);
  setenv("VORNELITH_HOME", (g_root / "home").c_str(), 1);
  g_origin = g_root / "origin.git";
  g_store = g_root / "home/repos/acme/widget";
  must(git(g_root, {"init", "-q", "--bare", g_origin.string()}).success(), "init origin");
  must(git(g_root, {"init", "-q", "--bare", g_store.string()}).success(), "init store");
  must(git(g_store, {"remote", "add", "origin", g_origin.string()}).success(), "remote add");

  git_libgit2_init();
  git_repository* raw = nullptr;
  check(git_repository_open_bare(&raw, g_origin.c_str()), "open origin");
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
  must(git(g_origin, {"pack-refs", "--all"}).success(), "pack-refs origin");

  auto db = db::Database::open(g_root / "vornelith.db");
  db.migrate();
  g_app = std::make_unique<state::AppState>();
  g_app->set_database(db);
  g_project = db::create_project(db, {.name = "widget", .path = (g_root / "widget").string(),
                                      .clone_url = std::string("https://example.test/acme/widget.git")})
                  .id;
  db::create_agent_config(db, {.name = "claude", .agent_type = "claude-code", .executable_path = "/bin/sh"});
  // The first listing brings the store up to date; then its refs are packed too.
  auto items = domain::ruzorivuv_picker::list_ruzorivuv_sessions_for_project(*g_app, g_project);
  must(items.size() == kSessions, "initial listing");
  must(git(g_store, {"pack-refs", "--all"}).success(), "pack-refs store");
}

void BM_PickerProjectListing(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state) {
    n = domain::ruzorivuv_picker::list_ruzorivuv_sessions_for_project(*g_app, g_project).size();
  }
  state.counters["sessions"] = static_cast<double>(n);
}

void BM_GitFetchForEachRef(benchmark::State& state) {
  for (auto _ : state) {
    must(git(g_store, {"-c", "gc.auto=0", "-c", "maintenance.auto=false", "fetch", "--quiet",
                       "--no-show-forced-updates", "origin", "+refs/vornelith/sessions/*:refs/bench/sessions/*",
                       "+refs/vornelith/users/*:refs/bench/users/*", "+refs/vornelith/deleted/*:refs/bench/deleted/*"})
             .success(),
         "git fetch");
    must(git(g_store, {"for-each-ref", "--format=%(committerdate:unix)", "refs/vornelith/sessions/"}).success(),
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  make_stores();
  vornelith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double a = reporter.ms("BM_PickerProjectListing"), b = reporter.ms("BM_GitFetchForEachRef");
  if (a > 0 && b > 0) {
    std::printf("\n%-22s %9.2f ms   %-28s %9.2f ms   ratio %.2fx (target 2x)\n", "project listing", a,
                "git fetch + for-each-ref", b, a / b);
  }
  g_app.reset();
  std::error_code ec;
  stdfs::remove_all(g_root, ec);
  benchmark::Shutdown();
  return 0;
}
