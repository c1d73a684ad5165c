// Times `list_sessions` over 300 sessions of one project, each with its record in the project's
// session store, beside the raw reads it needs in the same run: `git for-each-ref` of the meta
// refs and `git cat-file --batch` of their records; prints the ratio.
//
//   build/bin/vornelith_session_list_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>
#include <git2.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "agents/agent_pool.hpp"
#include "commands/command_table.hpp"
#include "common/codec.hpp"
#include "common/session_ids.hpp"
#include "common/subprocess.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/git2.hpp"
#include "environment/tool_manager_env.hpp"
#include "fixture.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/store_git.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;

constexpr int kSessions = 300;

// Both are empty until setup() fills them. The two benchmarks then read the same store, so their
// times concern the same 300 records.
stdfs::path g_root, g_store;
std::unique_ptr<state::AppState> g_app;
const bench::Git g_git{.past_store_guard = true};
using bench::must;

// Builds everything outside the timed loops: a project with one commit, its bare store, a database
// row and a stored record for each session, then the app that answers the command. The environment
// variables are set first, so the git children and the later calls in this process find the
// scratch home.
void setup() {
  g_root = bench::make_temp_dir("vornelith-session-list-bench");
  setenv("HOME", g_root.c_str(), 1);
  setenv("VORNELITH_HOME", (g_root / "home").c_str(), 1);
  const auto project_dir = g_root / "widget";
  stdfs::create_directories(project_dir);
  must(g_git.at(project_dir, {"init", "-q", "-b", "main"}), "init project");
  // A bare clone needs a commit to carry over; without one, main would exist in neither
  // repository.
  must(g_git.at(project_dir, {"commit", "-q", "--allow-empty", "-m", "first"}), "first commit");
  g_store = g_root / "home/repos/acme/widget";
  must(g_git.at(g_root, {"clone", "-q", "--bare", project_dir.string(), g_store.string()}).success(), "store");

  auto db = db::Database::open(g_root / "vornelith.db");
  db.migrate();
  // The clone URL ends in acme/widget, the same two parts that g_store has below home/repos.
  const auto project = db::create_project(db, {.name = "widget", .path = project_dir.string(),
                                               .clone_url = std::string("https://example.test/acme/widget.git")})
                           .id;
  // The id 'cfg' ties three places together: this row, the agent_config_id of each session and the
  // register_agent call below.
  db.execute(
      "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
      "VALUES ('cfg', 'claude', 'claude-code', '/bin/sh', 'now', 'now')");

  // libgit2 must be initialized before the first git_repository call.
  git_libgit2_init();
  git_repository* raw = nullptr;
  must(git_repository_open_bare(&raw, g_store.c_str()) == 0, "open store");
  environment::RepoPtr store(raw);
  for (int s = 0; s < kSessions; ++s) {
    // The step keeps the ids distinct and within eight hex digits: s = 1 gives 10001eef, and s =
    // 299 adds only 2,367,781 to the base.
    const auto id = fmt::format("{:08x}-0000-4000-8000-000000000000", 0x10000000 + s * 7919);
    const auto branch = fmt::format("feature/s{}", s);
    // Each session gets its own second, used for both timestamps: s = 75 becomes 00:01:15, and the
    // last, 299, 00:04:59.
    db.execute(
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, status, branch_name, base_branch, "
        "created_at, updated_at) VALUES (?1, ?2, 'cfg', 'claude-code', 'ready', ?3, 'main', ?4, ?4)",
        id, project, branch, fmt::format("2026-01-01T00:{:02d}:{:02d}Z", s / 60, s % 60));
    ruzorivuv::SessionMeta meta;
    // Derived from the id in the row above, so that record and row name the same session.
    meta.short_sid = short_sid_for_session_id(id);
    meta.session_id = id;
    meta.agent_type = "claude-code";
    meta.branch_name = branch;
    meta.base_branch = "main";
    meta.title = "Session " + std::to_string(s);
    meta.source = "new";
    // Written as the program writes a session's record: into the session's own objects.
    environment::RepoPtr own;
    must(ruzorivuv::store_git::open_for_session(g_store, meta.short_sid, own) == 0, "open for the session");
    ruzorivuv::session_meta::write_to_repo(own.get(), meta.short_sid, meta, "bench");
  }
  // Comes after the loop so that it takes in the refs of all the sessions.
  must(g_git.at(g_store, {"pack-refs", "--all"}).success(), "pack-refs");

  g_app = std::make_unique<state::AppState>();
  g_app->set_database(db);
  g_app->agent_pool->register_agent("cfg", "claude-code");
  auto manager = std::make_shared<session::SessionManager>(
      g_app->agent_pool, g_app->database_slot, g_app->version_manager_resolver, g_app->processes, g_root / "data");
  manager->load_sessions_from_db();
  g_app->set_session_service(manager);
  // An untimed first call: it proves that all sessions are listed, and first-use work falls
  // outside the measurements.
  const auto listed = commands::command_table().call(*g_app, "list_sessions", codec::Json::object());
  must(listed.size() == kSessions, "initial listing");
}

void BM_ListSessions(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state) {
    n = commands::command_table().call(*g_app, "list_sessions", codec::Json::object()).size();
  }
  state.counters["sessions"] = static_cast<double>(n);
}

void BM_ForEachRefCatFile(benchmark::State& state) {
  for (auto _ : state) {
    // Each output line reads "<object id>:meta.json", a name cat-file resolves to the file in that
    // commit's tree, so the output serves unchanged as its input.
    auto refs = g_git.at(g_store, {"for-each-ref", "--format=%(objectname):meta.json", "refs/vornelith/sessions/*/meta"});
    must(refs.success(), "git for-each-ref");
    must(g_git.at(g_store, {"cat-file", "--batch"}, refs.out).success(), "git cat-file");
  }
}

BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForEachRefCatFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The ratio finds its benchmarks by their registered names, so renaming a function means
  // changing its string here too. g_root goes by address because it is still empty at this point.
  return bench::run_benchmarks(
      argc, argv,
      {.setup = setup,
       .ratios = {{"BM_ListSessions", "list_sessions", "BM_ForEachRefCatFile", "for-each-ref + cat-file", "2x"}},
       .scratch = &g_root,
       .teardown = [] { g_app.reset(); }});
}
