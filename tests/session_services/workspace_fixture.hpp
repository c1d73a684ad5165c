#pragma once
// A state with a real database and session manager, a project whose clone URL names the store's
// bare repository (repos/acme/widget in the hermetic store home), that repository's `origin` a
// local bare repository, and sessions mirrored into the store the way creation does it.

#include <git2.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/session_ids.hpp"
#include "db/project_entities.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/session_create.hpp"
#include "ruzorivuv/store_fixture.hpp"
#include "session/picker_api.hpp"
#include "session/session_manager.hpp"
#include "support/command_fixture.hpp"

namespace vornelith::testing {

inline constexpr const char* kWorkspaceCloneUrl = "https://example.test/acme/widget.git";

// The error a call throws: "<code>: <display text>", or "(no error)".
template <class Fn>
std::string failure_text(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return std::string(e.code_name()) + ": " + e.display();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "(no error)";
}

class WorkspaceTest : public CommandTest {
 protected:
  void SetUp() override {
    manager = std::make_shared<session::SessionManager>(app_.agent_pool, app_.database_slot,
                                                        app_.version_manager_resolver,
                                                        std::make_shared<process::ProcessManager>(),
                                                        home_.home() / "data");
    manager->set_app_handle(app_.events);
    app_.session_manager->manager = std::make_shared<session::PickerSessionManager>(manager);
    app_.set_session_service(manager);
    store_home = home_.home() / ".vornelith";
    bare = store_home / "repos/acme/widget";
    origin = home_.home() / "origin.git";
    store = init_repo(bare, true);
    origin_repo = init_repo(origin, true);
    git_remote* remote = nullptr;
    ASSERT_EQ(git_remote_create(&remote, store.get(), "origin", origin.string().c_str()), 0);
    git_remote_free(remote);
    base = make_commit(store.get(), {{"README", "base\n"}}, {}, std::string("refs/heads/main"));
    db.execute("INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
               "VALUES ('cfg', 'cfg', 'claude-code', '/bin/true', 'c', 'u')");
    project_id = db::create_project(db, {.name = "widget", .path = (home_.home() / "widget").string(),
                                         .clone_url = std::string(kWorkspaceCloneUrl)})
                     .id;
  }

  // A session in the registry and its row (project `project`, this project by default), mirrored
  // into the store unless `mirrored` is false; its UUID.
  std::string add_session(bool mirrored = true, const std::string& project = "",
                          const std::function<void(session::SessionInfo&)>& fill = {}) {
    session::SessionInfo s;
    s.id = fmt::format("{:08x}-0000-4000-8000-000000000000", 0x5f0c6a1e + ++counter * 7919);
    s.agent_config_id = "cfg";
    s.agent_type = "claude-code";
    s.project_id = project.empty() ? project_id : project;
    s.branch_name = "feature/s" + std::to_string(counter);
    s.base_branch = "main";
    s.created_at = fmt::format("2026-01-01T00:00:{:02}Z", counter);
    if (fill) fill(s);
    manager->persist_session(s);
    manager->insert_session(s);
    if (mirrored) {
      ruzorivuv::session_create::CreateInputs in;
      in.session_id = s.id;
      in.agent_type = s.agent_type;
      in.branch_name = s.branch_name;
      in.base_branch = "main";
      in.pr_number = s.pr_number;
      ruzorivuv::session_create::mirror_session(bare, in);
    }
    return s.id;
  }

  session_services::SessionInfo domain_session(const std::string& id) { return *manager->get_session(id); }

  std::filesystem::path location(const std::string& id) { return store_home / "w" / short_sid_for_session_id(id); }

  // A plain repository at the session's worktree location whose HEAD is the symbolic ref given.
  void fake_worktree(const std::string& id, const std::string& head_target) {
    auto dir = location(id);
    auto repo = init_repo(dir, false);
    git_reference* head = nullptr;
    ASSERT_EQ(git_reference_symbolic_create(&head, repo.get(), "HEAD", head_target.c_str(), 1, "test"), 0);
    git_reference_free(head);
  }

  db::Database db = open_database();
  std::shared_ptr<session::SessionManager> manager;
  std::filesystem::path store_home, bare, origin;
  RepoPtr store, origin_repo;
  git_oid base;
  std::string project_id;
  int counter = 0;
};

}  // namespace vornelith::testing
