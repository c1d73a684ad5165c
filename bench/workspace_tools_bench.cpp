// Times the tools `workspace_status` and `workspace_diff` through the tool dispatcher on a
// generated checkout (50,000 files, 200 modified) belonging to a session, beside the git program's
// `git status --porcelain` and `git diff` on the same repository, and prints the ratios
// (target: within 1.5x).
//
//   build/bin/vornelith_workspace_tools_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/subprocess.hpp"
#include "db/database.hpp"
#include "mcp/tools.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;

constexpr int kFiles = 50000;
constexpr int kFilesPerDir = 100;
constexpr int kModified = 200;

stdfs::path g_root;
stdfs::path g_repo;
state::AppState g_app;

ProcessResult git(const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = g_repo;
  opts.env["GIT_AUTHOR_NAME"] = "Bench";
  opts.env["GIT_AUTHOR_EMAIL"] = "bench@example.com";
  opts.env["GIT_COMMITTER_NAME"] = "Bench";
  opts.env["GIT_COMMITTER_EMAIL"] = "bench@example.com";
  opts.env["GIT_PAGER"] = "cat";
  return run_process(opts);
}

void must(const ProcessResult& r, const char* what) {
  if (!r.success()) {
    std::cerr << what << " failed: " << r.err << "\n";
    std::exit(1);
  }
}

std::string file_rel(int i) { return "d" + std::to_string(i / kFilesPerDir) + "/f" + std::to_string(i) + ".txt"; }

void write_file(const stdfs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void make_repository() {
  std::string templ = (stdfs::temp_directory_path() / "vornelith-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    std::cerr << "mkdtemp failed\n";
    std::exit(1);
  }
  g_root = templ;
  g_repo = g_root / "project";
  stdfs::create_directories(g_repo);
  std::cerr << "Generating " << kFiles << " files in " << g_repo << " ...\n";
  must(git({"init", "-q", "-b", "main"}), "git init");
  for (int i = 0; i < kFiles; ++i) {
    auto p = g_repo / file_rel(i);
    if (i % kFilesPerDir == 0) stdfs::create_directories(p.parent_path());
    std::string content;
    for (int line = 0; line < 12; ++line) content += "file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
    write_file(p, content);
  }
  must(git({"add", "-A"}), "git add");
  must(git({"commit", "-q", "-m", "generated"}), "git commit");
  // Let the clock move past the index's own time so no entry stays racily clean, then refresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  must(git({"update-index", "-q", "--refresh"}), "git update-index");
  for (int i = 0; i < kModified; ++i) {
    std::ofstream(g_repo / file_rel(i * (kFiles / kModified)), std::ios::app) << "changed\n";
  }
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  make_repository();
  make_session();
  vornelith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto line = [&](const char* what, const char* ours, const char* base, const char* base_name) {
    double a = reporter.ms(ours), b = reporter.ms(base);
    if (a == 0 || b == 0) return;
    std::printf("%-18s %9.2f ms   %-22s %9.2f ms   ratio %.2fx\n", what, a, base_name, b, a / b);
  };
  std::printf("\n");
  line("workspace_status", "BM_WorkspaceStatusTool", "BM_GitStatusPorcelain", "git status --porcelain");
  line("workspace_diff", "BM_WorkspaceDiffTool", "BM_GitDiff", "git diff");
  g_app.database_slot->database.reset();
  std::error_code ec;
  stdfs::remove_all(g_root, ec);
  benchmark::Shutdown();
  return 0;
}
