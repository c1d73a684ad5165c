// Times the tools `workspace_status` and `workspace_diff` through the tool dispatcher on a
// generated checkout (50,000 files, 200 modified) belonging to a session, beside the git program's
// `git status --porcelain` and `git diff` on the same repository, and prints the ratios
// (target: within 1.5x).
//
//   build/bin/vornelith_workspace_tools_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <iostream>

#include "common/subprocess.hpp"
#include "db/database.hpp"
#include "mcp/tools.hpp"
#include "fixture.hpp"
#include "state/database_slot.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;

constexpr int kFiles = 50000;
constexpr int kModified = 200;

stdfs::path g_root;
stdfs::path g_repo;
state::AppState g_app;
bench::Git git;
using bench::must;

void make_repository() {
  g_root = bench::make_temp_dir("vornelith-bench");
  g_repo = g_root / "project";
  git.cwd = g_repo;
  std::cerr << "Generating " << kFiles << " files in " << g_repo << " ...\n";
  bench::make_checkout(git, g_repo, kFiles, kModified);
}

// The session the checkout belongs to: a project whose path is the checkout, one session of it.
void make_session() {
  auto db = db::Database::open(g_root / "vornelith.db");
  db.migrate();
  db.execute(
      "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
      "VALUES ('cfg', 'cfg', 'claude-code', '/bin/true', 'now', 'now')");
  db.execute(
      "INSERT INTO projects (id, name, path, web_app, created_at, updated_at) VALUES ('p1', 'bench', ?1, 0, 'now', "
      "'now')",
      g_repo.string());
  db.execute(
      "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, status, created_at, updated_at) "
      "VALUES ('5f0c2a9b-0000-4000-8000-000000000001', 'p1', 'cfg', 'claude-code', 'ready', 'now', 'now')");
  g_app.database_slot->database = db;
  g_app.data_dir = g_root / "data";
}

std::string call(const char* tool) {
  boost::asio::io_context io;
  mcp::Json arguments = {{"directory", g_repo.string()}};
  auto done = boost::asio::co_spawn(io, mcp::dispatch_tool_call(mcp::Json(1), tool, arguments, g_app),
                                    boost::asio::use_future);
  io.run();
  auto response = done.get();
  if (!response.result || response.result->contains("isError")) {
    std::cerr << tool << " failed: " << mcp::to_json_text(response) << "\n";
    std::exit(1);
  }
  return (*response.result)["content"][0]["text"].get<std::string>();
}

void BM_WorkspaceStatusTool(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes = call("workspace_status").size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
void BM_GitStatusPorcelain(benchmark::State& state) {
  for (auto _ : state) must(git({"status", "--porcelain"}), "git status");
}
void BM_WorkspaceDiffTool(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes = call("workspace_diff").size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
void BM_GitDiff(benchmark::State& state) {
  for (auto _ : state) must(git({"diff"}), "git diff");
}

BENCHMARK(BM_WorkspaceStatusTool)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitStatusPorcelain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceDiffTool)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitDiff)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(
      argc, argv,
      {.setup =
           [] {
             make_repository();
             make_session();
           },
       .ratios = {{"BM_WorkspaceStatusTool", "workspace_status", "BM_GitStatusPorcelain", "git status --porcelain",
                   "1.5x"},
                  {"BM_WorkspaceDiffTool", "workspace_diff", "BM_GitDiff", "git diff", "1.5x"}},
       .scratch = &g_root,
       .teardown = [] { g_app.database_slot->database.reset(); }});
}
