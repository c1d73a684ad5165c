#pragma once
// A session whose base update runs through its commands over a real store, worktree and bare
// origin; ConflictTest leaves the run blocked on a checkpoint whose shared.txt conflicts.

#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "ruzorivuv/base_update.hpp"
#include "workspace/base_update.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace_fixture.hpp"

namespace vornelith::workspace::base_update {
namespace {

using codec::Json;
using testing::git_ok;
using testing::write_file;

// The display text of the Error that `fn` throws.
[[maybe_unused]] std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.display();
  }
  return "(no error)";
}

class BaseUpdateFlowTest : public testing::WorkspaceSessionTest {
 protected:
  void SetUp() override {
    WorkspaceSessionTest::SetUp();
    app.base_update_runs->clock = [this] { return clock_ms; };
    app.base_update_runs->device_id = [] { return std::optional<std::string>("dev-here"); };
    origin = root / "proj-origin.git";
    // The session was never published: no remote branch to look for outside commits on.
    app.online->store(false);
  }
  void TearDown() override { set_after_replay_hook({}); }

  std::string checkpoint(const std::map<std::string, std::string>& files) {
    for (const auto& [p, c] : files) write_file(worktree / p, c);
    return ruzorivuv_create_checkpoint(worktree, session_id, "cp", std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt)
        .id;
  }
  // main in the store moves by one commit changing the files ("-" removes one).
  std::string move_base(const std::map<std::string, std::string>& change) {
    auto repo = environment::open_repository(store.string());
    git_oid tip = *testing::ref_target(repo.get(), "refs/heads/main");
    git_commit* c = nullptr;
    git_commit_lookup(&c, repo.get(), &tip);
    environment::CommitPtr owner(c);
    auto files = testing::tree_files(repo.get(), *git_commit_tree_id(c));
    for (const auto& [p, v] : change) {
      if (v == "-") {
        files.erase(p);
      } else {
        files[p] = v;
      }
    }
    return environment::oid_to_hex(testing::make_commit(repo.get(), files, {tip}, std::string("refs/heads/main")));
  }
  std::string line_ref() { return ruzorivuv::base_update::current_line_refname(store, sid); }
  std::optional<std::string> store_ref(const std::string& name) { return ref_in(store, name); }
  std::optional<std::string> ref_in(const std::filesystem::path& repo, const std::string& name) {
    auto r = environment::open_repository(repo.string());
    auto id = testing::ref_target(r.get(), name);
    return id ? std::optional(environment::oid_to_hex(*id)) : std::nullopt;
  }
  void with_credentials() {
    *app.project_git_auth = [](const std::string&) {
      return std::optional<environment::GitRemoteAuth>(environment::GitRemoteAuth{"tok", false, "example.com"});
    };
  }
  void publish_line_to_origin() {
    git_ok(root, {"--git-dir", store.string(), "push", "-q", origin.string(),
                  "+refs/vornelith/sessions/" + sid + "/lines/*:refs/vornelith/sessions/" + sid + "/lines/*"});
  }

  Json call(const std::string& name, Json args = Json::object()) {
    if (!args.contains("session_id")) args["session_id"] = session_id;
    return commands::command_table().call(app, name, args);
  }
  std::pair<std::string, std::string> error_of(const std::string& name) {
    try {
      call(name);
    } catch (const Error& e) {
      return {e.display(), std::string(e.code_name())};
    }
    return {"(no error)", ""};
  }
  Json state() { return call("get_session_base_update_state"); }
  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    Json s = state();
    for (const auto& a : s["activity"]) out.push_back(a["summary"].get<std::string>());
    return out;
  }
  std::string resume_error(const std::vector<workspace::FileResolutionChoice>& choices) {
    try {
      resume_session_base_update(app, {session_id, choices});
    } catch (const Error& e) {
      return e.display();
    }
    return "(no error)";
  }
  std::string claim_ref() { return ruzorivuv::base_update::claim_ref_name(sid); }

  uint64_t clock_ms = 1'000'000;
  std::filesystem::path origin;
};

class ConflictTest : public BaseUpdateFlowTest {
 protected:
  void SetUp() override {
    BaseUpdateFlowTest::SetUp();
    checkpoint({{"shared.txt", "1\nmine\n3\n"}});
    checkpoint({{"later.txt", "later\n"}});
    publish_line_to_origin();
    move_base({{"shared.txt", "1\ntheirs\n3\n"}});
    with_credentials();
    call("start_session_base_update");
    call("run_session_base_update");
  }
  size_t cancelled_entries() {
    auto lines = summaries();
    return std::count(lines.begin(), lines.end(), "Update cancelled.");
  }
};

}  // namespace
}  // namespace vornelith::workspace::base_update
