// The session commands that read a session's branches, store worktree, published commit and base
// tip, and those that change its title, model, pull-request link or branch name: through the
// command table, with real repositories, a local bare origin and a store cloned from it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "common/codec.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "projects/project_fetch_status.hpp"
#include "lifecycle_fixture.hpp"
#include "ruzorivuv/session_create.hpp"
#include "ruzorivuv/session_meta.hpp"

namespace vornelith::testing {
namespace {

namespace stdfs = std::filesystem;
using codec::Json;

class SessionMetaCommandsTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    repo = make_repo("app");
    origin = root / "app-origin.git";
    project = add_project(repo);
    drain();
  }
  Json call(const std::string& name, const Json& args) { return commands::command_table().call(app, name, args); }
  std::string failure_of_call(const std::string& name, const Json& args) {
    return failure_of([&] { call(name, args); });
  }
  session::SessionInfo registered(const std::string& branch, const std::string& project_id) {
    auto r = request(project_id);
    r.session_id = fmt::format("{:08x}-0000-4000-8000-000000000000", 0x3b000000 + ++made * 7919);
    r.branch_name = branch;
    r.base_branch = "main";
    return manager->create_session_inner(r);
  }
  // A session of a project whose store holds its record.
  session::SessionInfo stored(const std::string& branch) {
    widget = add_project(repo, "Widget", false, "https://example.com/acme/widget.git");
    store = make_store("app");
    auto s = registered(branch, widget);
    ruzorivuv::session_create::CreateInputs in;
    in.session_id = s.id;
    in.branch_name = branch;
    in.base_branch = "main";
    ruzorivuv::session_create::mirror_session(store, in);
    git_ok(store, {"push", "-q", "origin", "refs/vornelith/*:refs/vornelith/*"});
    return s;
  }
  std::string refs_of(const stdfs::path& at) { return git_ok(at, {"for-each-ref", "--format=%(refname) %(objectname)"}); }
  std::string sid_of(const std::string& id) { return short_sid_for_session_id(id); }

  stdfs::path repo, origin, store;
  std::string project, widget;
  int made = 0;
};

TEST_F(SessionMetaCommandsTest, BranchContextLeavesOutTheSessionsDeletedAndHeadBranches) {
  EXPECT_EQ(failure_of_call("get_session_branch_context", {{"session_id", "nope"}}),
            "not_found: Not found: Session not found: nope");
  auto s = registered("feature/ctx", project);
  for (const char* b : {"feature/ctx", "vornelith/deleted/3/feature/old", "other"}) git_ok(repo, {"branch", b});
  git_ok(repo, {"push", "-q", "origin", "feature/ctx", "other"});
  git_ok(repo, {"remote", "set-head", "origin", "main"});
  git_ok(repo, {"fetch", "-q", "origin"});
  EXPECT_EQ(call("get_session_branch_context", {{"session_id", s.id}}),
            (Json{{"local_branches", {"main", "other"}}, {"remote_branches", {"main", "other"}}, {"has_remote", true}}));

  // Without a remote "origin": no remote branches at all.
  git_ok(repo, {"remote", "remove", "origin"});
  EXPECT_EQ(call("get_session_branch_context", {{"session_id", s.id}}),
            (Json{{"local_branches", {"main", "other"}}, {"remote_branches", Json::array()}, {"has_remote", false}}));
}

TEST_F(SessionMetaCommandsTest, AnchorCommitIsTheRecordedBaseTip) {
  auto s = registered("feature/anchor", project);
  // A row without a recorded tip.
  db::set_session_upstream_base_tip_oid(db, s.id, std::nullopt);
  EXPECT_TRUE(call("get_session_anchor_commit", {{"session_id", s.id}}).is_null());

  const std::string head = git_ok(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  db::set_session_upstream_base_tip_oid(db, s.id, head);
  const auto summary = call("get_session_anchor_commit", {{"session_id", s.id}});
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary["oid"], head);
  EXPECT_EQ(summary["shortOid"], head.substr(0, 8));
  EXPECT_TRUE(summary["dateIso"].get<std::string>().ends_with("+00:00")) << summary.dump();

  // Not hexadecimal: internal. A well-formed id the repository lacks: null.
  db::set_session_upstream_base_tip_oid(db, s.id, std::string("xyz"));
  EXPECT_EQ(failure_of_call("get_session_anchor_commit", {{"session_id", s.id}}),
            "internal: Internal error: Stamped anchor is not a valid oid: xyz");
  db::set_session_upstream_base_tip_oid(db, s.id, std::string("ABC123"));
  EXPECT_TRUE(call("get_session_anchor_commit", {{"session_id", s.id}}).is_null());
  EXPECT_EQ(failure_of_call("get_session_anchor_commit", {{"session_id", "nope"}}),
            "not_found: Not found: Session not found: nope");
}

TEST_F(SessionMetaCommandsTest, PublishedOidAndStoreWorktreeAnswerNullWhereNothingIsThere) {
  state::AppState empty;
  EXPECT_TRUE(commands::command_table().call(empty, "get_session_published_oid", {{"session_id", "x"}}).is_null());
  auto plain = registered("feature/plain", project);
  EXPECT_TRUE(call("get_session_published_oid", {{"session_id", plain.id}}).is_null());
  // No clone URL: no store worktree, nothing made.
  EXPECT_TRUE(call("ensure_session_worktree", {{"session_id", plain.id}}).is_null());
  EXPECT_EQ(failure_of_call("ensure_session_worktree", {{"session_id", "nope"}}),
            "not_found: Not found: Session nope not found");

  auto s = stored("feature/wt");
  EXPECT_TRUE(call("get_session_published_oid", {{"session_id", s.id}}).is_null());
  const auto path = call("ensure_session_worktree", {{"session_id", s.id}});
  ASSERT_TRUE(path.is_string()) << path.dump();
  EXPECT_TRUE(stdfs::is_directory(path.get<std::string>()));
  EXPECT_EQ(git_ok(path.get<std::string>(), {"rev-parse", "--is-inside-work-tree"}), "true");
}

TEST_F(SessionMetaCommandsTest, FetchStatusRows) {
  EXPECT_EQ(call("list_project_fetch_status", Json::object()), Json::array());
  projects::project_fetch_status::update_project_fetch_status(app, repo.string(), {project}, std::string("no route"));
  EXPECT_EQ(call("list_project_fetch_status", Json::object()),
            (Json::array({{{"project_id", project}, {"error", "no route"}}})));
}

TEST_F(SessionMetaCommandsTest, RenameWritesOnlyAChangedStoreRecordAndAlwaysEmits) {
  auto s = stored("feature/rename");
  const auto before = refs_of(store);
  EXPECT_TRUE(call("rename_session", {{"session_id", s.id}, {"title", "New title"}}).is_null());
  EXPECT_EQ(manager->get_session(s.id)->title, "New title");
  EXPECT_EQ(*db.query_value<std::string>("SELECT title FROM sessions_v2 WHERE id = ?1", s.id), "New title");
  EXPECT_EQ(ruzorivuv::SessionMeta::load(store, sid_of(s.id)).title, "New title");
  const auto after = refs_of(store);
  EXPECT_NE(after, before);
  auto items = drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "sessions:updated");
  EXPECT_EQ(Json::parse(items[0].payload_json), (Json{{"session_id", s.id}, {"title", "New title"}}));

  // The same title again: no new record, so nothing to push.
  call("rename_session", {{"session_id", s.id}, {"title", "New title"}});
  EXPECT_EQ(refs_of(store), after);
  drain();

  // An unknown id changes nothing and still emits.
  call("rename_session", {{"session_id", "nope"}, {"title", "T"}});
  items = drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Json::parse(items[0].payload_json), (Json{{"session_id", "nope"}, {"title", "T"}}));
}

TEST_F(SessionMetaCommandsTest, ModelPullRequestAndBranchFields) {
  auto s = registered("feature/meta", project);
  EXPECT_EQ(failure_of_call("update_session_model", {{"session_id", "nope"}, {"model", "m"}}),
            "not_found: Not found: Session not found: nope");
  EXPECT_TRUE(drain().empty());
  call("update_session_model", {{"session_id", s.id}, {"model", "opus"}});
  EXPECT_EQ(manager->get_session(s.id)->model, "opus");
  EXPECT_EQ(*db.query_value<std::string>("SELECT model FROM sessions_v2 WHERE id = ?1", s.id), "opus");

  manager->update_session_pr_and_record_if_changed(s.id, 7, std::string("https://x/pull/7"), std::string("open"), "t");
  call("clear_session_pr", {{"session_id", s.id}});
  EXPECT_EQ(manager->get_session(s.id)->pr_number, std::nullopt);
  EXPECT_EQ(*db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2 WHERE id = ?1 AND pr_url IS NULL AND "
                                     "pr_number IS NULL AND pr_state IS NULL",
                                     s.id),
            1);

  // A name no branch rule would pass is stored as it stands; no git branch is made.
  call("persist_session_branch", {{"session_id", s.id}, {"branch_name", "bad name"}});
  EXPECT_EQ(manager->get_session(s.id)->branch_name, "bad name");
  EXPECT_EQ(*db.query_value<std::string>("SELECT branch_name FROM sessions_v2 WHERE id = ?1", s.id), "bad name");
  EXPECT_EQ(git_ok(repo, {"branch", "--list", "bad*"}), "");

  std::vector<Json> payloads;
  for (const auto& e : drain()) {
    EXPECT_EQ(e.name, "sessions:updated");
    payloads.push_back(Json::parse(e.payload_json));
  }
  EXPECT_EQ(payloads, (std::vector<Json>{
                          {{"session_id", s.id}, {"model", "opus"}},
                          {{"session_id", s.id}, {"pr_url", nullptr}, {"pr_number", nullptr}, {"pr_state", nullptr}},
                          {{"session_id", s.id}, {"branch_name", "bad name"}},
                      }));
}

}  // namespace
}  // namespace vornelith::testing
