// The graceful shutdown over a real application state: real terminals, real managed process
// groups, a real web remote and tool server, and a real database.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "agents/agent_pool.hpp"
#include "agents/tool_settings.hpp"
#include "app/shutdown.hpp"
#include "common/codec.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "mcp/server.hpp"
#include "process/process_manager.hpp"
#include "pty/pty_manager.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "web_remote/dispatch.hpp"
#include "web_remote/server.hpp"
#include "workspace/base_update.hpp"

namespace vornelith::app {
namespace {

using namespace std::chrono_literals;
using testing::HermeticHome;
using testing::LogCapture;
using testing::TempDir;

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool ended(pid_t pid) { return testing::process_ended(pid); }

bool accepts_connections(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Remembers what the rest of the program looked like when the agents' entries were removed.
struct RecordingToolSettings : agents::AgentToolSettings {
  std::function<void()> at_removal;
  std::vector<std::string> types;
  void remove_user_mcp_configs(const std::vector<agents::AgentProgram>& programs) override {
    for (const auto& p : programs) types.push_back(p.agent_type);
    if (at_removal) at_removal();
  }
};

class ShutdownTest : public ::testing::Test {
 protected:
  ShutdownTest() {
    app.runtime = runtime;
    app.data_dir = tmp.path();
    app.pty_manager = std::make_shared<pty::PtyManager>();
    app.agent_pool->register_agent("c1", "claude-code");
  }
  ~ShutdownTest() override {
    // The servers hold copies of the state: their handles in its slots would keep it alive. Taken
    // under the slots' locks, as a shutdown step abandoned on its thread may still have read them.
    {
      std::lock_guard lock(app.web_remote->server_mutex);
      app.web_remote->server.reset();
    }
    {
      std::unique_lock lock(app.tool_server->mutex);
      app.tool_server->server.reset();
    }
    runtime->shutdown();
  }

  // The real tool server on a free port, in the state's slot.
  uint16_t start_tool_server() {
    mcp::ServerOptions options;
    options.app = app;
    options.port = 0;
    options.token = "test-token";
    std::shared_ptr<mcp::McpHttpServer> server = mcp::McpHttpServer::start(std::move(options));
    EXPECT_TRUE(server);
    const uint16_t port = server ? server->port() : 0;
    app.tool_server->server = std::move(server);
    return port;
  }

  // A terminal whose program reports its pid and ignores the hang-up signal.
  pid_t start_stubborn_terminal(const std::string& key) {
    pty::PtySpawnRequest r;
    r.key = key;
    r.command = "sh";
    r.args = {"-c", "trap '' HUP; echo PID=$$; exec sleep 1000"};
    r.cwd = tmp.path().string();
    r.agent_type = "shell";
    app.pty_manager->spawn(r);
    std::string pid;
    EXPECT_TRUE(eventually([&] {
      auto out = app.pty_manager->get_scrollback(key);
      auto at = out.find("PID=");
      auto end = out.find_first_of("\r\n", at);
      if (at == std::string::npos || end == std::string::npos) return false;
      pid = out.substr(at + 4, end - at - 4);
      return true;
    }));
    return pid.empty() ? -1 : std::stoi(pid);
  }

  // A managed process in its own group; its pid through a file.
  pid_t start_process(const std::string& session, const std::string& name) {
    auto pid_file = tmp.path() / (name + ".pid");
    app.processes->start_process(session, name, "echo $$ > '" + pid_file.string() + "'; exec sleep 1000",
                                 tmp.path(), 1, std::nullopt, std::nullopt, process::open_logs_dir(tmp.path()), {});
    std::string pid;
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(pid_file);
      return static_cast<bool>(in >> pid);
    }));
    return pid.empty() ? -1 : std::stoi(pid);
  }

  HermeticHome home;
  TempDir tmp;
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>(1, 2);
  state::AppState app;
};

TEST_F(ShutdownTest, StopsServersThenTerminalsThenProcessesInOrder) {
  auto db = db::Database::open(tmp.path() / "vornelith.db");
  db.migrate();
  db.execute(
      "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) VALUES "
      "('a2', 'b', 'codex', '/bin/codex', 't0', 't0'), ('a1', 'a', 'claude-code', '/bin/claude', 't0', 't0')");
  app.set_database(db);

  web_remote::ServerOptions options;
  options.app = app;
  options.port = 0;
  options.username = "u";
  options.password = "p";
  options.bind_address = "127.0.0.1";
  options.token_key = "test-token-key";
  options.dispatch = [](state::AppState&, const std::string&, codec::Json) -> web_remote::DispatchOutcome {
    return codec::Json(nullptr);
  };
  auto server = web_remote::WebRemoteServer::start(options);
  const uint16_t remote_port = server->port();
  app.web_remote->server = server;
  const uint16_t tool_port = start_tool_server();

  const pid_t terminal = start_stubborn_terminal("k1");
  const pid_t process = start_process("s1", "web");
  ASSERT_GT(terminal, 0);
  ASSERT_GT(process, 0);

  auto tools = std::make_shared<RecordingToolSettings>();
  bool remote_down = false, tool_server_down = false, work_alive = false;
  tools->at_removal = [&] {
    remote_down = !accepts_connections(remote_port);
    tool_server_down = !app.tool_server->server && !accepts_connections(tool_port);
    work_alive = !ended(terminal) && !ended(process);
  };
  app.agent_tool_settings = tools;

  LogCapture log;
  EXPECT_TRUE(graceful_shutdown(app));

  EXPECT_TRUE(remote_down);
  EXPECT_TRUE(tool_server_down);
  EXPECT_TRUE(work_alive);
  EXPECT_EQ(tools->types, (std::vector<std::string>{"claude-code", "codex"}));  // by name
  // The stopped server's handle stays where it was.
  EXPECT_EQ(app.web_remote->server, server);
  const auto lines = log.lines();
  auto at = [&](const std::string& fragment) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
             return l.find(fragment) != std::string::npos;
           }) - lines.begin();
  };
  const auto hup = at("Sent SIGHUP to agent for session k1");
  const auto killed = at("Force-killing agent for session k1");
  const auto process_stop = at("Shutdown process 'web' for session s1");
  EXPECT_LT(hup, killed);
  EXPECT_LT(killed, process_stop);
  EXPECT_LT(process_stop, static_cast<long>(lines.size()));
  // No watcher was running, so the file sync says nothing.
  EXPECT_FALSE(log.contains("FileSyncManager: shutdown"));
  EXPECT_FALSE(log.contains("Graceful shutdown timed out"));
  EXPECT_FALSE(app.agent_pool->find_agent("c1", "claude-code").has_value());
  EXPECT_TRUE(eventually([&] { return ended(terminal) && ended(process); }));
}

TEST_F(ShutdownTest, ARunningConflictResolverIsStopped) {
  auto run = std::make_shared<workspace::base_update::SharedRun>();
  bool aborted = false;
  run->run.resolver_task = workspace::base_update::TaskHandle{[&] { aborted = true; }};
  app.base_update_runs->runs["abcdef12"] = run;
  app.base_update_runs->runs["12345678"] = std::make_shared<workspace::base_update::SharedRun>();
  EXPECT_TRUE(graceful_shutdown(app));
  EXPECT_TRUE(aborted);
}

TEST_F(ShutdownTest, BeforeStartUpFinishedOnlyTheLaterStepsHaveWork) {
  const pid_t process = start_process("s1", "api");
  ASSERT_GT(process, 0);
  LogCapture log;
  EXPECT_TRUE(graceful_shutdown(app));
  EXPECT_TRUE(log.contains("Shutdown process 'api' for session s1"));
  EXPECT_TRUE(eventually([&] { return ended(process); }));
}

TEST_F(ShutdownTest, ALockHeldPastTheLimitWarnsAndEveryProgramStillDies) {
  const pid_t terminal = start_stubborn_terminal("k1");
  const pid_t process = start_process("s1", "web");
  ASSERT_GT(terminal, 0);
  ASSERT_GT(process, 0);
  start_tool_server();

  LogCapture log;
  {
    // A command holding the tool-server slot for longer than the shutdown may wait.
    std::lock_guard held(app.tool_server->mutex);
    EXPECT_FALSE(graceful_shutdown(app, 300ms));
    EXPECT_TRUE(log.contains("Graceful shutdown timed out; force-exiting (OS will clean up children)"));
    // Nobody waited for them, yet neither the terminal's program nor the process group lives on.
    EXPECT_TRUE(eventually([&] { return ended(terminal) && ended(process); }));
  }
  // The abandoned steps never run, even once the lock is free.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(app.agent_pool->find_agent("c1", "claude-code").has_value());
  EXPECT_FALSE(log.contains("Sent SIGHUP"));
  EXPECT_TRUE(app.tool_server->server);
}

// A detached thread that holds a copy of the state (an issue session's follow-up talking to its
// tracker) is waited for: the shutdown returns once it and its copy are gone. One still running
// at the limit is named in the log, and the exit goes on without it.
TEST_F(ShutdownTest, TheEndWaitsForDetachedThreadsHoldingTheStateAndNamesThoseLeftAtTheLimit) {
  const auto holders = app.events.use_count();
  std::atomic<bool> finished{false};
  app.detached_threads->start("the follow-up of issue ENG-1", [copy = app, &finished] {
    std::this_thread::sleep_for(300ms);
    finished = true;
  });
  EXPECT_GT(app.events.use_count(), holders);
  LogCapture log;
  EXPECT_TRUE(graceful_shutdown(app));
  EXPECT_TRUE(finished);
  EXPECT_EQ(app.events.use_count(), holders);
  EXPECT_TRUE(app.detached_threads->running().empty());

  std::mutex gate;
  std::unique_lock held(gate);
  app.detached_threads->start("the follow-up of issue ENG-2", [copy = app, &gate] { std::lock_guard wait(gate); });
  EXPECT_FALSE(graceful_shutdown(app, 200ms));
  EXPECT_TRUE(log.contains("Still running past the shutdown's limit: the follow-up of issue ENG-2"));
  held.unlock();
  EXPECT_TRUE(app.detached_threads->wait(nullptr));
  // The abandoned shutdown's own thread lets go of its copies as it ends.
  EXPECT_TRUE(eventually([&] { return app.events.use_count() == holders; }));
}

TEST(RunShutdown, StepsRunOneAfterTheOtherAndATimedOutStepEndsTheSequence) {
  std::mutex mutex;
  std::vector<std::string> ran;
  auto step = [&](std::string name, std::chrono::milliseconds busy = 0ms) {
    return ShutdownStep{name, [&, name, busy](const ShutdownCancel& cancel) {
                          {
                            std::lock_guard lock(mutex);
                            ran.push_back(name);
                          }
                          const auto end = std::chrono::steady_clock::now() + busy;
                          while (!cancel.cancelled() && std::chrono::steady_clock::now() < end)
                            std::this_thread::sleep_for(1ms);
                        }};
  };
  EXPECT_TRUE(run_shutdown({step("a"), step("b"), step("c")}, 5s, [] { FAIL() << "no time-out"; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));

  ran.clear();
  bool timed_out = false;
  EXPECT_FALSE(run_shutdown({step("a"), step("stuck", 60s), step("never")}, 100ms, [&] { timed_out = true; }));
  EXPECT_TRUE(timed_out);
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "stuck"}));
}

}  // namespace
}  // namespace vornelith::app
