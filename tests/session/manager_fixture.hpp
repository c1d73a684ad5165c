#pragma once
// A session manager over a real database in a temporary home, a project repository whose
// origin is a local bare repository, and the event channel of its hub.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../ruzorivuv/store_fixture.hpp"
#include "agents/agent_pool.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "events/events.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing {

inline std::string git_ok(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  auto r = git(args, {}, cwd);
  EXPECT_TRUE(r.success()) << "git failed: " << r.err;
  auto out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    db = db::Database::open(root / "vornelith.db");
    db.migrate();
    slot->database = db;
    hub = std::make_shared<events::EventHub>();
    rx = hub->channel().subscribe();
    manager = std::make_shared<session::SessionManager>(
        agents, slot, std::make_shared<environment::version_manager::VersionManagerResolver>(),
        std::make_shared<process::ProcessManager>(), root / "data");
    manager->set_app_handle(hub);
    for (auto [id, type] : std::initializer_list<std::pair<const char*, const char*>>{
             {"cfg-claude", "claude-code"}, {"cfg-codex", "codex"}, {"cfg-open", "opencode"}, {"cfg-gemini", "gemini-cli"}}) {
      db.execute(
          "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
          "VALUES (?1, ?1, ?2, '/bin/true', 'now', 'now')",
          std::string(id), std::string(type));
      agents->register_agent(id, type);
    }
  }

  // A project repository with one commit on main, pushed to a bare origin.
  std::filesystem::path make_repo(const std::string& name) {
    auto origin = root / (name + "-origin.git");
    auto path = root / name;
    std::filesystem::create_directories(path);
    git_ok(root, {"init", "-q", "--bare", "-b", "main", origin.string()});
    git_ok(path, {"init", "-q", "-b", "main"});
    git_ok(path, {"config", "user.name", "T"});
    git_ok(path, {"config", "user.email", "t@example.com"});
    commit_file(path, "README.md", "hello\n");
    git_ok(path, {"remote", "add", "origin", origin.string()});
    git_ok(path, {"push", "-q", "origin", "main"});
    git_ok(path, {"fetch", "-q", "origin"});
    return path;
  }
  std::string commit_file(const std::filesystem::path& repo, const std::string& file, const std::string& text) {
    fs_write(repo / file, text);
    git_ok(repo, {"add", file});
    git_ok(repo, {"commit", "-q", "-m", "change " + file});
    return git_ok(repo, {"rev-parse", "HEAD"});
  }
  static void fs_write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  // The project's store bare repository for https://example.com/acme/widget.git, a clone of the
  // repository's origin.
  std::filesystem::path make_store(const std::string& name) {
    auto store = ruzorivuv::repo_path::vornelith_home() / "repos/acme/widget";
    std::filesystem::create_directories(store.parent_path());
    git_ok(root, {"clone", "-q", "--bare", (root / (name + "-origin.git")).string(), store.string()});
    return store;
  }

  // A project row (and one environment of it) for a repository path.
  std::string add_project(const std::filesystem::path& path, const std::string& name = "My App",
                          bool web_app = false, const std::optional<std::string>& clone_url = std::nullopt) {
    const std::string id = "proj-" + std::to_string(++counter);
    db.execute(
        "INSERT INTO projects (id, name, path, web_app, clone_url, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'now', 'now')",
        id, name, path.string(), web_app, clone_url);
    db.execute(
        "INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) "
        "VALUES (?1, ?2, 'default', ?1, 'now', 'now')",
        "env-" + id, id);
    return id;
  }

  // A session row written directly, as an older version left it.
  void add_row(const std::string& id, const std::string& project_id, const std::string& agent_type,
               const std::string& status = "ready", const std::string& created_at = "2026-01-01T00:00:00Z",
               const std::optional<std::string>& branch = std::nullopt) {
    db.execute(
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, status, branch_name, created_at, "
        "updated_at) VALUES (?1, ?2, 'cfg-gemini', ?3, ?4, ?5, ?6, ?6)",
        id, project_id, agent_type, status, branch, created_at);
  }

  session::NewSession request(const std::string& project_id, const std::string& config = "cfg-gemini") {
    session::NewSession r;
    r.session_id = "00000000-0000-4000-8000-00000000000" + std::to_string(++counter % 10);
    r.agent_config_id = config;
    r.environment_id = "env-" + project_id;
    r.project_id = project_id;
    r.project_name = "My App";
    return r;
  }

  std::vector<events::EventItem> drain() {
    std::vector<events::EventItem> items;
    while (auto item = rx->try_recv()) items.push_back(*item);
    return items;
  }

  HermeticHome home;
  TempDir tmp;
  std::filesystem::path root;
  db::Database db = db::Database::open(tmp.path() / "placeholder.db");
  std::shared_ptr<state::DatabaseSlot> slot = std::make_shared<state::DatabaseSlot>();
  std::shared_ptr<agents::AgentPool> agents = std::make_shared<agents::AgentPool>();
  std::shared_ptr<events::EventHub> hub;
  std::shared_ptr<events::Receiver> rx;
  std::shared_ptr<session::SessionManager> manager;
  int counter = 0;
};

}  // namespace vornelith::testing
