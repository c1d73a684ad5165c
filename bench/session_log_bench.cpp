// A session's startup command printing 200,000 lines through `start_session_domain` (project
// file, session manager, worktree, the process manager's readers, the log file, the session's
// list, the start's channel and forwarder) until its last "session:log" arrives, beside the same
// command's output read from a pipe and written to a file line by line (target 3x). The pair is
// timed in alternating rounds and compared by medians; each round of ours checks that every line
// reached the event side (received, or counted as lost by the slow subscriber) and the log file.
//
//   build/bin/vornelith_session_log_bench [--rounds=N]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/session_ids.hpp"
#include "common/subprocess.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "session/environments.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"

#include "environment/tool_manager_env.hpp"
#include "events/events.hpp"
#include "fixture.hpp"
#include "process/process_manager.hpp"

namespace {

using namespace vornelith;
namespace stdfs = std::filesystem;

constexpr int kLines = 200000;
const std::string kCommand = "seq -f 'output line %.0f of the development server' 1 " + std::to_string(kLines);
const std::string kLastLine = "output line " + std::to_string(kLines) + " of the development server";
const std::string kSession = "5e55a0b1-0000-4000-8000-000000000001";

struct Setup {
  stdfs::path dir;
  stdfs::path worktree;
  state::AppState app;
};
std::unique_ptr<Setup> g;

void run(const std::vector<std::string>& argv, const stdfs::path& cwd) {
  ProcessOptions options;
  options.argv = argv;
  options.cwd = cwd;
  if (!run_process(options).success()) {
    std::fprintf(stderr, "setup command failed: %s\n", argv.front().c_str());
    std::exit(1);
  }
}

void setup() {
  g = std::make_unique<Setup>();
  char tmpl[] = "/tmp/vornelith-session-log-bench-XXXXXX";
  g->dir = ::mkdtemp(tmpl);
  ::setenv("HOME", g->dir.c_str(), 1);
  ::setenv("VORNELITH_HOME", (g->dir / ".vornelith").c_str(), 1);
  const auto repo = g->dir / "project";
  stdfs::create_directories(repo / ".vorn");
  std::ofstream(repo / ".vorn" / "project.yaml") << "version: 1\nweb_app: false\ncommands:\n  - name: dev\n    command: \""
                                                 << kCommand << "\"\n    type: startup\n";
  auto db = db::Database::open(g->dir / "vornelith.db");
  db.migrate();
  g->app.set_database(db);
  db.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p', 'Bench', ?1, 'now', 'now')",
             repo.string());

  // The session's worktree where the store keeps it: a repository on one of the session's lines.
  const std::string sid = short_sid_for_session_id(kSession);
  g->worktree = ruzorivuv::repo_path::vornelith_home() / "w" / sid;
  stdfs::create_directories(g->worktree);
  run({"git", "init", "-q"}, g->worktree);
  run({"git", "symbolic-ref", "HEAD", "refs/vornelith/sessions/" + sid + "/lines/" + sid}, g->worktree);

  auto manager = std::make_shared<session::SessionManager>(g->app.agent_pool, g->app.database_slot,
                                                           g->app.version_manager_resolver, g->app.processes,
                                                           g->dir / "data");
  manager->set_app_handle(g->app.events);
  session::SessionInfo info;
  info.id = kSession;
  info.project_id = "p";
  manager->insert_session(info);
  g->app.set_session_service(manager);
}

// Ours: the start, then every line on the event side.
void through_start() {
  auto rx = g->app.events->channel().subscribe();
  int lines = 0;
  bool last = false;
  std::thread receiver([&] {
    while (!last) {
      auto item = rx->recv(std::chrono::milliseconds(10000));
      if (!item) break;
      if (item->name != "session:log") continue;
      ++lines;
      last = item->payload_json.find(kLastLine) != std::string::npos;
    }
  });
  session::environments::start_session_domain(g->app, kSession, std::nullopt);
  receiver.join();
  const uint64_t lost = rx->take_lagged();
  const std::string log = [] {
    std::ifstream in(g->worktree / ".vorn" / "logs" / "dev.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  if (!last || lines + static_cast<int64_t>(lost) < kLines || log.find("[stdout] " + kLastLine + "\n") == std::string::npos) {
    std::fprintf(stderr, "the start did not deliver every line (%d received, %llu lost, last %s)\n", lines,
                 static_cast<unsigned long long>(lost), last ? "seen" : "missing");
    std::exit(1);
  }
}

// The yardstick: the same command's output from a pipe, one write per line into a file.
void through_pipe() {
  FILE* pipe = ::popen(kCommand.c_str(), "r");
  const int fd = ::open((g->dir / "bare.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  char buf[4096];
  int lines = 0;
  while (std::fgets(buf, sizeof buf, pipe)) {
    const std::string text = "[" + now_rfc3339() + "] [stdout] " + buf;
    if (::write(fd, text.data(), text.size()) < 0) break;
    ++lines;
  }
  ::close(fd);
  ::pclose(pipe);
  if (lines != kLines) {
    std::fprintf(stderr, "the pipe gave %d lines\n", lines);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 7);
  if (rounds == 0) return 2;
  setup();
  std::printf("medians of %d rounds\n", rounds);
  bench::compare("200,000 lines, start", through_start, "pipe to file", through_pipe, rounds, "3x");
  g->app.processes->shutdown_all();
  std::error_code ec;
  stdfs::remove_all(g->dir, ec);
  g.reset();
  return 0;
}
