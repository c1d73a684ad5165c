#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <vector>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "events/events.hpp"
#include "pty_runtime/pty_runtime.hpp"
#include "session_services/session_services.hpp"
#include "common/runtime.hpp"
#include "common/session_ids.hpp"
#include "sandbox/manager.hpp"
#include "sandbox/proxy.hpp"
#include "pty/pty_manager.hpp"
#include "pty/line_capture.hpp"
#include "common/paths.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "state/sandbox_proxy_slot.hpp"
#include "support/command_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_program.hpp"

namespace vornelith::pty {
namespace {

using namespace std::chrono_literals;
using Json = codec::Json;

struct PtyCommands : testing::CommandTest {
  PtyCommands() {
    app_.pty_manager = std::make_shared<PtyManager>();
    app_.pty_manager->set_app_handle(app_);
    app_.data_dir = tmp_.path();
  }
  ~PtyCommands() override {
    app_.pty_manager->shutdown_all();
    app_.pty_manager->set_app_handle(std::nullopt);
  }
  void spawn_cat(const std::string& key) {
    PtySpawnRequest r;
    r.key = key;
    r.command = "cat";
    r.cwd = tmp_.path().string();
    r.agent_type = "shell";
    app_.pty_manager->spawn(r);
  }
  std::string scrollback(const std::string& key) {
    std::string out;
    for (const auto& b : call("pty_get_scrollback", {{"session_id", key}})) out.push_back(static_cast<char>(b.get<int>()));
    return out;
  }
};

TEST_F(PtyCommands, KeysWithoutATerminalAreNothingToDo) {
  EXPECT_EQ(call("pty_kill", {{"session_id", "none"}}), Json());
  EXPECT_EQ(call("pty_get_state", {{"session_id", "none"}}), Json());
  EXPECT_EQ(call("pty_write", {{"session_id", "none"}, {"data", {104, 105}}, {"submitted", true}}), Json());
  EXPECT_EQ(call("pty_resize", {{"session_id", "none"}, {"cols", 100}, {"rows", 30}}), Json());
  EXPECT_EQ(call("pty_signal_user_typing", {{"session_id", "none"}}), Json());
  EXPECT_EQ(call("pty_get_scrollback", {{"session_id", "none"}}), Json::array());
  EXPECT_NE(error_of("pty_write", {{"session_id", "none"}, {"data", {300}}}), "(no error)");
}

TEST_F(PtyCommands, WritesReachTheTerminalAndOnlySubmittedOnesCount) {
  spawn_cat("s1");
  EXPECT_EQ(call("pty_get_state", {{"session_id", "s1"}}), "working");
  call("pty_write", {{"session_id", "s1"}, {"data", {104, 105}}, {"submitted", nullptr}});
  call("pty_write", {{"session_id", "s1"}, {"data", {33}}, {"submitted", false}});
  EXPECT_EQ(app_.pty_manager->get_continuity_snapshot("s1")->command_seq, std::nullopt);
  call("pty_write", {{"session_id", "s1"}, {"data", {13}}, {"submitted", true}});
  EXPECT_EQ(app_.pty_manager->get_continuity_snapshot("s1")->command_seq, 1);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (scrollback("s1").find("hi!") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(scrollback("s1").find("hi!"), std::string::npos);
  call("pty_resize", {{"session_id", "s1"}, {"cols", 120}, {"rows", 40}});
  EXPECT_EQ(call("pty_kill", {{"session_id", "s1"}}), Json());
  EXPECT_FALSE(app_.pty_manager->is_running("s1"));
}

TEST_F(PtyCommands, ScrollbackJoinsTheStoredCopyAndTheLiveBuffer) {
  auto db = open_database();
  db.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p1', 'p1', '/p', 't0', 't0')");
  db.execute(
      "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
      "VALUES ('a1', 'a1', 'claude-code', '/bin/agent', 't0', 't0')");
  db.execute(
      "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
      "VALUES ('s2', 'p1', 'a1', 'claude-code', 't0', 't0')");
  std::string stored = "abcdef";
  db::set_session_terminal_scrollback(db, "s2", db::Blob(stored.begin(), stored.end()));
  EXPECT_EQ(scrollback("s2"), "abcdef");
  spawn_cat("s2");
  app_.pty_manager->replace_scrollback("s2", "defgh");
  EXPECT_EQ(scrollback("s2"), "abcdefgh");
}

TEST_F(PtyCommands, HistoryAppendsEmitAndReadBack) {
  drain();
  EXPECT_EQ(call("pty_append_history", {{"session_id", "s3"}, {"lines", Json::array()}}), Json());
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "scrollback"));
  EXPECT_NE(error_of("pty_append_history", {{"session_id", "s3"}, {"lines", {{{"ts", "x"}}}}}), "(no error)");
  call("pty_append_history",
       {{"session_id", "s3"}, {"lines", {{{"ts", 1}, {"text", "one"}}, {{"ts", 1}, {"text", "two"}}}}});
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "runtime:terminal_history_changed");
  EXPECT_EQ(events[0].payload_json, "{\"sessionId\":\"s3\"}");
  EXPECT_EQ(call("pty_get_history", {{"session_id", "s3"}}).dump(),
            "[{\"ts\":1,\"text\":\"one\"},{\"ts\":1,\"text\":\"two\"}]");
  EXPECT_EQ(call("pty_get_history", {{"session_id", "other"}}), Json::array());
}

std::string wait_for(PtyManager& manager, const std::string& key, const std::string& text) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (manager.get_scrollback(key).find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  return manager.get_scrollback(key);
}

TEST_F(PtyCommands, SpawnServiceGivesSessionVariablesAndThePrompt) {
  Json base = {{"command", "sh"}, {"cwd", tmp_.path().string()}, {"env", {{"VORNELITH_MODE", "mine"}}},
               {"cols", 80}, {"rows", 24}, {"agent_type", nullptr}, {"worktree_path", nullptr},
               {"sandboxed", nullptr}};
  const std::string script =
      "printf '<%s|%s|%s|%s>' \"$VORNELITH_SESSION_ID\" \"${VORNELITH_AGENT_TYPE-none}\" \"$VORNELITH_MODE\" \"$0\"; "
      "exec cat";
  auto shell = base;
  shell["session_id"] = "0123456789abcdef0123::shell:1";
  shell["args"] = {"-c", script};
  drain();
  call("pty_spawn", shell);
  auto out = wait_for(*app_.pty_manager, "0123456789abcdef0123::shell:1", ">");
  // The base session's short id; no agent type; the computed mode wins over the caller's.
  EXPECT_NE(out.find("<" + short_sid_for_session_id("0123456789abcdef0123") + "|none|session|sh>"), std::string::npos)
      << out;
  // A chunk reaches the scrollback before its event goes out: wait for the event of the output's
  // last byte ('>') too, so that what the second spawn emits is seen alone below.
  std::vector<events::EventItem> events;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    auto more = drain();
    events.insert(events.end(), more.begin(), more.end());
    if (std::any_of(events.begin(), events.end(), [](const events::EventItem& e) {
          return e.name == "pty:data:0123456789abcdef0123::shell:1" && (e.payload_json.ends_with(",62]") || e.payload_json == "[62]");
        })) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  auto idle = std::find_if(events.begin(), events.end(), [](const events::EventItem& e) {
    return e.name == "session:state_changed" && e.payload_json.find("\"idle\"") != std::string::npos;
  });
  EXPECT_NE(idle, events.end());
  // Running already: success, nothing emitted (the first terminal's recording may still report).
  call("pty_spawn", shell);
  for (const auto& e : drain()) EXPECT_TRUE(e.name.starts_with("recording:event:")) << e.name << " " << e.payload_json;

  auto agent = base;
  agent["session_id"] = "0123456789abc";
  agent["args"] = {"-c", script};
  agent["agent_type"] = "claude-code";
  call("pty_spawn", agent);
  out = wait_for(*app_.pty_manager, "0123456789abc", ">");
  EXPECT_NE(out.find("<0123456789abc|claude-code|session|--append-system-prompt>"), std::string::npos) << out;

  auto blank = base;
  blank["session_id"] = "s9";
  blank["args"] = Json::array();
  blank["cwd"] = "  ";
  EXPECT_EQ(error_of("pty_spawn", blank),
            "Invalid operation: Cannot start the agent: the session has no working directory. Reattach the session from the picker, or "
            "recreate it. (Refusing to spawn with an empty cwd would silently default to your home folder.)");
  // The recording went on with the terminal.
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "recordings/0123456789abc/live.cast"));
}

// A terminal's tool-server token is its own session's, whatever the program's environment or the
// caller held: the installation's (or a token of the terminal the program was started from) would
// be printed into a recording other sessions' agents can read.
TEST_F(PtyCommands, EveryTerminalHoldsItsOwnSessionsToolTokenAndNoOther) {
  testing::ScopedEnv env;
  env.set("VORNELITH_MCP_TOKEN", "from-the-programs-environment");
  const std::string script = "printf '<token=%s>' \"${VORNELITH_MCP_TOKEN-none}\"; exec cat";
  struct Case {
    std::string key;
    std::string session;
    Json env;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdef0123", "0123456789abcdef0123", Json::object()},
      {"0123456789abcdef0123::shell:1", "0123456789abcdef0123", {{"VORNELITH_MCP_TOKEN", "from-the-caller"}}},
      {"fedcba9876543210fedc", "fedcba9876543210fedc", {{"VORNELITH_MCP_TOKEN", "from-the-caller"}}},
  };
  std::map<std::string, std::string> token_of_session;
  for (const auto& c : cases) {
    call("pty_spawn", {{"session_id", c.key}, {"command", "sh"}, {"args", {"-c", script}},
                       {"cwd", tmp_.path().string()}, {"env", c.env}, {"cols", 80}, {"rows", 24},
                       {"agent_type", "claude-code"}, {"worktree_path", nullptr}, {"sandboxed", false}});
    const std::string out = wait_for(*app_.pty_manager, c.key, ">");
    const size_t at = out.find("<token=");
    ASSERT_NE(at, std::string::npos) << c.key << ": " << out;
    const std::string token = out.substr(at + 7, out.find('>', at) - at - 7);
    EXPECT_EQ(token.size(), 64u) << c.key << ": " << token;
    EXPECT_EQ(app_.session_tokens->session_of(token), c.session) << c.key;
    auto [held, fresh] = token_of_session.emplace(c.session, token);
    if (!fresh) {
      EXPECT_EQ(held->second, token) << c.key << ": the session's terminals hold one token";
    }
  }
  EXPECT_NE(token_of_session.at(cases[0].session), token_of_session.at(cases[2].session));
}

// The session manager's lookups, from a map.
struct FakeSessions : session_services::SessionManagerApi {
  std::map<std::string, session_services::SessionInfo> sessions;
  std::optional<session_services::SessionInfo> get_session(const std::string& id) const override {
    auto it = sessions.find(id);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
  void persist_session(const session_services::SessionInfo&) override {}
  void insert_session(const session_services::SessionInfo& session) override { sessions[session.id] = session; }
  void initialize_session_transactional_state(const std::string&) override {}
  bool is_session_closed(const std::string& id) const override { return closed.count(id) > 0; }
  std::optional<std::filesystem::path> refresh_pr_review_worktree_if_needed(const std::string& id) override {
    refreshed.push_back(id);
    return review_worktree;
  }
  std::set<std::string> closed;
  std::optional<std::filesystem::path> review_worktree;
  std::vector<std::string> refreshed;
};

TEST_F(PtyCommands, HistoryIsFilledFromTheSessionsCurrentCheckpoint) {
  auto db = open_database();
  const std::string url = "https://example.com/acme/history.git";
  const std::string id = "0123456789abc";
  db.execute("INSERT INTO projects (id, name, path, clone_url, created_at, updated_at) VALUES ('p1', 'p1', '/p', ?1, "
             "'t0', 't0')",
             url);
  db.execute(
      "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
      "VALUES ('a1', 'a1', 'claude-code', '/bin/agent', 't0', 't0')");
  db.execute(
      "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
      "VALUES (?1, 'p1', 'a1', 'claude-code', 't0', 't0')",
      id);
  auto manager = std::make_shared<FakeSessions>();
  app_.session_manager->manager = manager;
  session_services::SessionInfo info;
  info.id = id;
  info.project_id = "p1";
  manager->insert_session(info);

  // The project's store holds a checkpoint whose terminal history has two lines.
  auto work = tmp_ / "work";
  std::filesystem::create_directories(work / ".vorn/terminal-history");
  std::ofstream(work / ".vorn/terminal-history/0001.jsonl") << "{\"ts\":1,\"text\":\"one\"}\n{\"ts\":2,\"text\":\"two\"}\n";
  auto store = *ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), url);
  const std::string setup = "cd '" + work.string() + "' && git init -q -b main && git add -A && git -c user.name=t -c "
                            "user.email=t@t commit -q -m cp && git clone -q --bare . '" + store.string() + "'";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  const auto history_file = pty::line_capture::history_path(tmp_.path(), id);

  // No current checkpoint yet: the local file alone, and none is made.
  EXPECT_EQ(call("pty_get_history", {{"session_id", id}}), Json::array());
  EXPECT_FALSE(std::filesystem::exists(history_file));

  std::string head;
  {
    std::FILE* pipe = ::popen(("git -C '" + store.string() + "' rev-parse main").c_str(), "r");
    char buffer[64] = {};
    ASSERT_NE(std::fgets(buffer, sizeof buffer, pipe), nullptr);
    ::pclose(pipe);
    head = std::string(buffer, 40);
  }
  db::set_session_transactional_state(db, id, std::nullopt, std::nullopt, "clean", head);
  // The local history is the checkpoint's first line: the checkpoint's history extends it.
  call("pty_append_history", {{"session_id", id}, {"lines", {{{"ts", 1}, {"text", "one"}}}}});
  const std::string both = R"([{"ts":1,"text":"one"},{"ts":2,"text":"two"}])";
  EXPECT_EQ(call("pty_get_history", {{"session_id", id}}).dump(), both);
  // Read again: already there, nothing written.
  const auto written = std::filesystem::last_write_time(history_file);
  EXPECT_EQ(call("pty_get_history", {{"session_id", id}}).dump(), both);
  EXPECT_EQ(std::filesystem::last_write_time(history_file), written);
  // A missing local file is filled whole.
  std::filesystem::remove(history_file);
  EXPECT_EQ(call("pty_get_history", {{"session_id", id}}).dump(), both);
}

TEST_F(PtyCommands, ClosedSessionsRefuseSpawnsAndInputForEveryKeyOfTheSession) {
  auto manager = std::make_shared<FakeSessions>();
  app_.session_manager->manager = manager;
  const std::string id = "0123456789abc";
  manager->closed.insert(id);
  Json request = {{"command", "sh"}, {"args", {"-c", "exec cat"}}, {"cwd", tmp_.path().string()}, {"env", nullptr},
                  {"cols", 80}, {"rows", 24}, {"agent_type", nullptr}, {"worktree_path", nullptr},
                  {"sandboxed", nullptr}};
  request["session_id"] = id + "::shell:1";
  EXPECT_EQ(error_of("pty_spawn", request),
            "Invalid operation: This session is read-only: its pull request was merged or closed and the branch is no "
            "longer available.");
  EXPECT_FALSE(app_.pty_manager->is_running(id + "::shell:1"));
  // A blank directory is still reported first.
  request["cwd"] = " ";
  EXPECT_NE(error_of("pty_spawn", request).find("has no working directory"), std::string::npos);

  spawn_cat(id + "::guest:g1");
  for (const std::string& key : {id, id + "::guest:g1"}) {
    EXPECT_EQ(error_of("pty_write", {{"session_id", key}, {"data", {104, 105}}, {"submitted", true}}),
              "Invalid operation: This session is read-only: its pull request was merged or closed.");
  }
  EXPECT_EQ(app_.pty_manager->get_continuity_snapshot(id + "::guest:g1")->command_seq, std::nullopt);
  manager->closed.clear();
  EXPECT_EQ(call("pty_write", {{"session_id", id + "::guest:g1"}, {"data", {104, 105}}, {"submitted", true}}), Json());
}

TEST_F(PtyCommands, ReviewRefreshAndVersionManagersShapeTheStart) {
  auto db = open_database();
  db.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p1', 'p1', '/p', 't0', 't0')");
  auto manager = std::make_shared<FakeSessions>();
  app_.session_manager->manager = manager;
  const std::string id = "0123456789abc";
  session_services::SessionInfo info;
  info.id = id;
  info.project_id = "p1";
  manager->insert_session(info);

  // The refreshed review worktree replaces the directory asked for (even a blank one).
  auto review = tmp_ / "review";
  std::filesystem::create_directories(review);
  manager->review_worktree = review;
  Json request = {{"command", "sh"}, {"args", {"-c", "printf '<%s|%s|%s>' \"$PWD\" \"${RBENV_VERSION-none}\" "
                                                  "\"${RBENV_ROOT-none}\"; exec cat"}},
                  {"cwd", " "}, {"env", nullptr}, {"cols", 80}, {"rows", 24}, {"agent_type", nullptr},
                  {"worktree_path", nullptr}, {"sandboxed", nullptr}};
  request["session_id"] = id + "::shell:1";
  call("pty_spawn", request);
  auto out = wait_for(*app_.pty_manager, id + "::shell:1", ">");
  EXPECT_NE(out.find("<" + review.string() + "|none|none>"), std::string::npos) << out;
  EXPECT_EQ(manager->refreshed, std::vector<std::string>{id});  // the base session's id

  // A project's rbenv version reaches the session's own terminal, not a shell of it; the caller's
  // value of a manager's variable wins.
  manager->review_worktree.reset();
  testing::ScopedEnv path_env;
  auto bin = tmp_ / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "rbenv") << "#!/bin/sh\nexit 0\n";
  ::chmod((bin / "rbenv").c_str(), 0755);
  path_env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto ruby = tmp_ / "ruby";
  std::filesystem::create_directories(ruby);
  std::ofstream(ruby / ".ruby-version") << "3.3.0\n";
  std::filesystem::create_directories(home_.home() / ".rbenv/versions/3.3.0/bin");
  request["cwd"] = ruby.string();
  request["session_id"] = id + "::shell:2";
  call("pty_spawn", request);
  out = wait_for(*app_.pty_manager, id + "::shell:2", ">");
  EXPECT_NE(out.find("<" + ruby.string() + "|none|none>"), std::string::npos) << out;
  request["session_id"] = id;
  request["env"] = {{"RBENV_ROOT", "mine"}};
  drain();
  call("pty_spawn", request);
  out = wait_for(*app_.pty_manager, id, ">");
  EXPECT_NE(out.find("<" + ruby.string() + "|3.3.0|mine>"), std::string::npos) << out;
  // Each start publishes its phases.
  std::vector<Json> timings;
  for (const auto& item : drain()) {
    if (item.name == "perf:operation_timing") timings.push_back(Json::parse(item.payload_json));
  }
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_EQ(timings[0]["operation"], "session_open");
  EXPECT_EQ(timings[0]["sessionId"], id);
  std::vector<std::string> phases;
  for (const auto& [name, ms] : timings[0]["phases"].items()) phases.push_back(name);
  EXPECT_EQ(phases, (std::vector<std::string>{"env", "pr_refresh", "sandbox", "spawn", "version_manager"}));
}

TEST_F(PtyCommands, TheAgentTerminalTrustsMarkersAgainstTheDevelopmentBranchNotTheBase) {
  // The session's base holds the worktree's mise file, the development branch does not: any branch
  // can be a base, so only the development branch vouches for what mise would run.
  auto db = open_database();
  const auto repo = tmp_ / "repo", worktree = tmp_ / "wt";
  auto git = [&](const std::string& args) {
    const std::string line = "git -c user.name=t -c user.email=t@t -C '" + repo.string() + "' " + args;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  };
  std::filesystem::create_directories(repo);
  git("init -q -b main");
  git("commit -q --allow-empty -m i");
  git("checkout -q -b release");
  tmp_.write("repo/mise.toml", "[env]\nFROM = \"release\"\n");
  git("add mise.toml");
  git("commit -q -m m");
  git("checkout -q main");
  git("worktree add -q -b feat '" + worktree.string() + "' release");
  db.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p1', 'p1', ?1, 't0', 't0')",
             repo.string());
  auto manager = std::make_shared<FakeSessions>();
  app_.session_manager->manager = manager;
  const std::string id = "0123456789abc";
  session_services::SessionInfo info;
  info.id = id;
  info.project_id = "p1";
  info.branch_name = "feat";
  info.base_branch = "release";
  manager->insert_session(info);
  testing::RecordingProgram mise(tmp_.path(), "mise");

  testing::LogCapture logs;
  call("pty_spawn", {{"session_id", id}, {"command", "sh"}, {"args", {"-c", "exec cat"}}, {"cwd", worktree.string()},
                     {"env", nullptr}, {"cols", 80}, {"rows", 24}, {"agent_type", "claude-code"},
                     {"worktree_path", worktree.string()}, {"sandboxed", nullptr}});
  const auto file = (std::filesystem::canonical(worktree) / "mise.toml").string();
  EXPECT_EQ(mise.runs(), std::vector<std::string>{"trust --untrust " + file});
  EXPECT_TRUE(logs.contains("mise trust not allowed for " + file +
                            ": it is not the same file as on the base branch main"));
}

TEST_F(PtyCommands, SessionRecordGivesBranchVariablesAndTheReviewMode) {
  open_database();
  auto manager = std::make_shared<FakeSessions>();
  app_.session_manager->manager = manager;
  const std::string id = "0123456789abc";
  session_services::SessionInfo info;
  info.id = id;
  info.branch_name = "feat";
  info.base_branch = "main";
  info.pr_number = 7;
  info.pr_state = "OPEN";
  manager->insert_session(info);
  auto repo = tmp_ / "repo";
  std::string setup = "git init -q -b main '" + repo.string() + "'";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  std::ofstream(repo / ".git/HEAD") << "ref: refs/vornelith/reviews/" << id << "/at\n";
  const std::string script =
      "printf '<%s|%s|%s|%s>' \"$VORNELITH_BRANCH\" \"$VORNELITH_BASE_BRANCH\" \"$VORNELITH_PR_NUMBER\" "
      "\"$VORNELITH_MODE\"; exec cat";
  Json request = {{"command", "sh"}, {"args", {"-c", script}}, {"cwd", repo.string()}, {"env", nullptr},
                  {"cols", 80}, {"rows", 24}, {"agent_type", nullptr}, {"worktree_path", nullptr},
                  {"sandboxed", nullptr}};
  request["session_id"] = id + "::shell:1";
  call("pty_spawn", request);
  // Only "open" in lower case is an open pull request.
  auto out = wait_for(*app_.pty_manager, id + "::shell:1", ">");
  EXPECT_NE(out.find("<feat|main|7|session>"), std::string::npos) << out;
  info.pr_state = "open";
  manager->insert_session(info);
  request["session_id"] = id + "::shell:2";
  call("pty_spawn", request);
  out = wait_for(*app_.pty_manager, id + "::shell:2", ">");
  EXPECT_NE(out.find("<feat|main|7|review>"), std::string::npos) << out;
}

// A stand-in launcher's first line: its own arguments skipped up to the "--", the profile's path
// kept in $p.
const std::string kSkipLauncherArgs = "while [ \"$1\" != -- ]; do [ \"$1\" = --profile ] && p=$2; shift; done; shift\n";

TEST_F(PtyCommands, SandboxedSpawnRunsUnderTheLauncherAndItsProfileGoesWithTheKill) {
  // The terminal puts the git shim first on PATH; its directory (in the store home, which the
  // launcher closes) must be granted by the profile.
  testing::ScopedEnv env;
  tmp_.write("shim-bin/vornelith-git-shim", "#!/bin/sh\n");
  env.set("VORNELITH_GIT_SHIM_DIR", (tmp_ / "shim-bin").string());
  const std::string shims = (ruzorivuv::repo_path::vornelith_home() / "shims").string();
  auto launcher_dir = tmp_ / "launcher";
  auto launcher = tmp_.write("launcher/vornelith-sandbox",
                             "#!/bin/sh\n" + kSkipLauncherArgs + "printf 'profile=%s mode=%s\\n' \"$p\" \"$(stat -c %a \"$p\")\"\n"
                             "grep -qF '\"" + shims + "\"' \"$p\" && echo shim-granted\nexec \"$@\"\n");
  ::chmod(launcher.c_str(), 0755);
  sandbox::SandboxManager::Options options;
  options.detect = [] { return sandbox::capability_for_abi(7); };
  options.launcher_dir = launcher_dir;
  app_.sandbox = std::make_shared<sandbox::SandboxManager>(options);
  app_.pty_manager->set_app_handle(app_);
  call("pty_spawn", {{"session_id", "sb1"}, {"command", "sh"}, {"args", {"-c", "echo inside; exec cat"}},
                     {"cwd", tmp_.path().string()}, {"env", nullptr}, {"cols", 80}, {"rows", 24},
                     {"agent_type", "codex"}, {"worktree_path", nullptr}, {"sandboxed", true}});
  auto out = wait_for(*app_.pty_manager, "sb1", "inside");
  EXPECT_NE(out.find("mode=600"), std::string::npos) << out;
  EXPECT_NE(out.find("shim-granted"), std::string::npos) << out;
  auto at = out.find("profile=");
  ASSERT_NE(at, std::string::npos);
  std::string profile = out.substr(at + 8, out.find(' ', at) - at - 8);
  EXPECT_TRUE(std::filesystem::exists(profile));
  EXPECT_EQ(std::filesystem::path(profile).parent_path(),
            paths::data_dir() / sandbox::SandboxManager::kProfileDirName);
  call("pty_kill", {{"session_id", "sb1"}});
  EXPECT_FALSE(std::filesystem::exists(profile));
}

// A session created sandboxed runs its agents only sandboxed: without the flag its agent and its
// guests take the session's value, an explicit false is refused; the user's shell terminal of the
// session is the user's; a session created without the sandbox still counts only an explicit true.
// Any other key that begins with the sandboxed session's id and ":" is that session's terminal; a
// key that only looks like one of its own (another id, "::shell:" further on) is no shell of it.
TEST_F(PtyCommands, ASessionCreatedSandboxedStartsItsAgentsOnlySandboxed) {
  auto launcher = tmp_.write("launcher/vornelith-sandbox", "#!/bin/sh\necho under-the-launcher\n" + kSkipLauncherArgs + "exec \"$@\"\n");
  ::chmod(launcher.c_str(), 0755);
  sandbox::SandboxManager::Options options;
  options.detect = [] { return sandbox::capability_for_abi(7); };
  options.launcher_dir = tmp_ / "launcher";
  app_.sandbox = std::make_shared<sandbox::SandboxManager>(options);
  app_.pty_manager->set_app_handle(app_);
  auto manager = std::make_shared<FakeSessions>();
  for (auto [id, sandboxed] : {std::pair{"boxed", true}, std::pair{"plain", false}}) {
    session_services::SessionInfo info;
    info.id = id;
    info.sandboxed = sandboxed;
    manager->insert_session(info);
  }
  app_.session_manager->manager = manager;
  struct Case {
    std::string key;
    Json flag;
    std::optional<bool> launched;  // nothing: refused
  } cases[] = {
      {"boxed", nullptr, true},          {"boxed::guest:g1", nullptr, true}, {"boxed::shell:1", nullptr, false},
      {"boxed::shell:2", true, true},    {"plain", nullptr, false},          {"plain::guest:g1", true, true},
      {"boxed", false, std::nullopt},    {"boxed::guest:g2", false, std::nullopt},
      {"boxed::term9", nullptr, true},   {"boxed::term8", false, std::nullopt},
      {"boxed:x", nullptr, true},        {"boxed::guest:g3::shell:1", nullptr, true},
      {"boxed:path:/w::shell:1", nullptr, true}, {"boxed::term7::shell:1", false, std::nullopt},
      {"plain::term9", nullptr, false},  {"boxedx::term9", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.flag.dump());
    Json request = {{"session_id", c.key}, {"command", "sh"}, {"args", {"-c", "echo started; exec cat"}},
                    {"cwd", tmp_.path().string()}, {"env", nullptr}, {"cols", 80}, {"rows", 24},
                    {"agent_type", "codex"}, {"worktree_path", nullptr}, {"sandboxed", c.flag}};
    if (!c.launched) {
      EXPECT_EQ(error_of("pty_spawn", request),
                "Invalid operation: Cannot start the agent outside the sandbox: this session was created sandboxed, "
                "and its agents run only sandboxed. Start it without \"sandboxed\": false, or create a session "
                "without the sandbox.");
      EXPECT_FALSE(app_.pty_manager->is_running(c.key));
      continue;
    }
    call("pty_spawn", request);
    auto out = wait_for(*app_.pty_manager, c.key, "started");
    EXPECT_EQ(out.find("under-the-launcher") != std::string::npos, *c.launched) << out;
    call("pty_kill", {{"session_id", c.key}});
  }
  app_.pty_manager->shutdown_all();
}

TEST_F(PtyCommands, ASandboxedAgentGetsTheCleanEnvironmentAndAProxyTokenUntilItsKill) {
  auto launcher = tmp_.write("launcher/vornelith-sandbox", "#!/bin/sh\n" + kSkipLauncherArgs + "exec \"$@\"\n");
  ::chmod(launcher.c_str(), 0755);
  sandbox::SandboxManager::Options options;
  options.detect = [] { return sandbox::capability_for_abi(7); };
  options.launcher_dir = tmp_ / "launcher";
  app_.sandbox = std::make_shared<sandbox::SandboxManager>(options);
  auto rt = std::make_shared<runtime::Runtime>(1, 1);
  app_.runtime = rt;
  app_.pty_manager->set_app_handle(app_);
  testing::ScopedEnv env;
  env.set("VORNELITH_TEST_APP_ONLY", "leaked");
  call("pty_spawn", {{"session_id", "sb2"}, {"command", "sh"},
                     {"args", {"-c", "echo \"proxy=$HTTP_PROXY app=${VORNELITH_TEST_APP_ONLY-none} term=$TERM end\"; exec cat"}},
                     {"cwd", tmp_.path().string()}, {"env", {{"MINE", "1"}}}, {"cols", 80}, {"rows", 24},
                     {"agent_type", "codex"}, {"worktree_path", nullptr}, {"sandboxed", true}});
  auto out = wait_for(*app_.pty_manager, "sb2", " end");
  const uint16_t port = app_.sandbox_proxy->proxy->port();
  ASSERT_NE(port, 0);
  const std::string token = app_.sandbox_proxy->proxy->table()->sessions.at("sb2").token;
  EXPECT_NE(out.find("proxy=http://" + token + ":x@127.0.0.1:" + std::to_string(port) + " app=none term=xterm-256color"),
            std::string::npos)
      << out;
  call("pty_kill", {{"session_id", "sb2"}});
  EXPECT_FALSE(sandbox::proxy::lookup_token(*app_.sandbox_proxy->proxy->table(), token));
  app_.pty_manager->shutdown_all();
  // The listener belongs to this test's runtime: it goes first.
  app_.sandbox_proxy->proxy = std::make_shared<sandbox::proxy::SharedSandboxProxy>();
}

TEST(SpawnService, CodexGitDirectoriesAreAddedOnceAndLinesAndReviewsAreRead) {
  testing::HermeticHome home;
  testing::TempDir dir;
  auto repo = dir / "repo";
  std::string setup = "git init -q -b main '" + repo.string() + "' && git -C '" + repo.string() +
                      "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m i";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  auto git_dir = std::filesystem::canonical(repo / ".git").string();
  EXPECT_EQ(pty_runtime::codex_add_dir_args(repo, {}), (std::vector<std::string>{"--add-dir", git_dir}));
  std::filesystem::create_directory_symlink(repo, dir / "link");
  EXPECT_TRUE(pty_runtime::codex_add_dir_args(repo, {"--add-dir=" + (dir / "link/.git").string()}).empty());
  EXPECT_TRUE(pty_runtime::codex_add_dir_args(std::nullopt, {}).empty());

  struct Case {
    std::string head;
    std::optional<std::string> line;
    bool review;
  } cases[] = {
      {"refs/vornelith/sessions/abc/lines/l1", "l1", false},
      {"refs/vornelith/sessions/abc/lines/", std::nullopt, false},
      {"refs/heads/main", std::nullopt, false},
      {"refs/vornelith/reviews/0123456789abc/at", std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::ofstream(repo / ".git/HEAD") << "ref: " << c.head << "\n";
    EXPECT_EQ(pty_runtime::current_ruzorivuv_line_id(repo), c.line) << c.head;
    EXPECT_EQ(pty_runtime::current_review_ref_matches(repo, "0123456789abc"), c.review) << c.head;
  }
}

}  // namespace
}  // namespace vornelith::pty
