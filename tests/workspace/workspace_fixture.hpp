#pragma once
// A session of a project whose origin is a local bare repository: its row and registry entry in
// a real session manager, its record and first line in the project's store (a bare clone of the
// origin), its store worktree materialised, and an application state holding all of it.

#include <gtest/gtest.h>

#include "../ruzorivuv/session_worktree_fixture.hpp"
#include "../session/manager_fixture.hpp"
#include "common/session_ids.hpp"
#include "db/session_entities.hpp"
#include "ruzorivuv/session_create.hpp"
#include "session/picker_api.hpp"
#include "state/app_state.hpp"
#include "terminals_double.hpp"
#include "workspace/session_capture.hpp"
#include "workspace/worktree_access.hpp"

namespace vornelith::testing {

class WorkspaceSessionTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    project_repo = make_repo("proj");
    store = make_store("proj");
    project_id = add_project(project_repo, "My App", false, std::string("https://example.com/acme/widget.git"));
    auto r = request(project_id, "cfg-claude");
    r.base_branch = "main";
    session_id = manager->create_session_inner(r).id;
    sid = short_sid_for_session_id(session_id);
    ruzorivuv::session_create::CreateInputs in;
    in.session_id = session_id;
    in.base_branch = "main";
    ruzorivuv::session_create::mirror_session(store, in);
    app.events = hub;
    app.database_slot = slot;
    app.session_manager->manager = std::make_shared<session::PickerSessionManager>(manager);
    app.session_service_slot->manager = manager;
    app.data_dir = root / "data";
    std::filesystem::create_directories(*app.data_dir);
    worktree = workspace::require_ruzorivuv_worktree(app, session_id);
    terminals = std::make_shared<ScriptedTerminals>(root / "writer-recordings", session_id);
    ports.terminals = terminals;
    ports.push_session_refs = [this](const state::AppState&, const std::string& id, std::string_view label) {
      pushes.push_back(id + " " + std::string(label));
    };
  }

  std::string head_of(const std::filesystem::path& dir) { return git_ok(dir, {"rev-parse", "HEAD"}); }
  std::string head_ref() { return git_ok(worktree, {"symbolic-ref", "HEAD"}); }
  // The commit's message and author name, byte for byte.
  std::pair<std::string, std::string> message_and_author(const std::string& commit) {
    auto repo = environment::open_repository(worktree.string());
    git_oid id = *environment::parse_full_oid(commit);
    git_commit* c = nullptr;
    EXPECT_EQ(git_commit_lookup(&c, repo.get(), &id), 0);
    environment::CommitPtr owner(c);
    return {git_commit_message(c), git_commit_author(c)->name};
  }
  std::optional<std::string> current_checkpoint_mirror() {
    auto row = db::get_session_transactional_state(db, session_id);
    return row ? row->current_checkpoint_id : std::nullopt;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (auto& item : drain()) names.push_back(item.name);
    return names;
  }

  std::filesystem::path project_repo, store, worktree;
  std::string project_id, session_id, sid;
  state::AppState app;
  std::shared_ptr<ScriptedTerminals> terminals;
  workspace::RuntimePorts ports;
  std::vector<std::string> pushes;
};

}  // namespace vornelith::testing
