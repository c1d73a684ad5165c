// The checkpoint merge view's commands over a real store and project: the DAG state, the cascade
// drop, a file's diffs against the moved base, and the bindings of the base-update commands from
// the desktop and the web remote.

#include <git2.h>

#include "base_update_fixture.hpp"
#include "commands/remote_dispatch.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "workspace/dag_merge.hpp"
#include "environment/git_service.hpp"

namespace vornelith::workspace::base_update {
namespace {

namespace stdfs = std::filesystem;

class MergeViewTest : public BaseUpdateFlowTest {
 protected:
  Json dag() { return call("get_session_dag_merge_state"); }
  void store_ref_set(const std::string& name, const std::string& id) {
    auto repo = environment::open_repository(store.string());
    testing::set_ref(repo.get(), name, *environment::parse_full_oid(id));
  }
  std::string line_prefix() { return "refs/vornelith/sessions/" + sid + "/lines/"; }
};

TEST_F(MergeViewTest, DagStateNamesLinesBehindTheBaseOnce) {
  std::string c1 = checkpoint({{"a.txt", "a\n"}});
  std::string c2 = checkpoint({{"b.txt", "b\n"}});
  EXPECT_TRUE(dag().is_null());  // up to date
  std::string tip = move_base({{"base.txt", "b\n"}});
  store_ref_set(line_prefix() + "second", c1);
  store_ref_set(line_prefix() + "shared", c2);
  store_ref_set(line_prefix() + "wipupdate-1", git_ok(worktree, {"rev-parse", c1 + "^"}));
  store_ref_set(line_prefix() + "wipupdate-2", c2);
  Json s = dag();
  EXPECT_EQ(s["sessionId"], session_id);
  EXPECT_EQ(s["oldBaseOid"], tip);
  EXPECT_EQ(s["newBaseOid"], tip);
  EXPECT_EQ(s["automation"], "full");
  ASSERT_EQ(s["nodes"].size(), 2u);
  std::set<std::string> ids;
  for (const auto& n : s["nodes"]) {
    ids.insert(n["checkpointId"].get<std::string>());
    EXPECT_EQ(n, Json::parse(R"({"checkpointId":")" + n["checkpointId"].get<std::string>() +
                             R"(","isTip":true,"ownedFiles":[],"clean":false,"behindBase":true})"));
  }
  EXPECT_EQ(ids, (std::set<std::string>{c1, c2}));
  EXPECT_EQ(error_text([&] { call("get_session_dag_merge_state", {{"session_id", sid}}); }),
            "Not found: Session " + sid + " not found");
}

class BlockedDagTest : public ConflictTest {};

TEST_F(BlockedDagTest, DagStateShowsTheBlockedCommitFirst) {
  Json phase = state()["phase"];
  const std::string blocked = phase["blockedCheckpointId"];
  Json s = call("get_session_dag_merge_state");
  EXPECT_EQ(s["oldBaseOid"], phase["oldBaseOid"]);
  EXPECT_EQ(s["newBaseOid"], phase["newBaseOid"]);
  ASSERT_EQ(s["nodes"].size(), 2u);  // the blocked commit, then the line's tip behind the base
  Json node = s["nodes"][0];
  EXPECT_EQ(node["checkpointId"], blocked);
  EXPECT_EQ(node["ownedFiles"].size(), 1u);
  EXPECT_EQ(node["clean"], false);
  EXPECT_EQ(node["behindBase"], false);
  EXPECT_EQ(s["nodes"][1]["behindBase"], true);
  EXPECT_NE(s["nodes"][1]["checkpointId"], blocked);
  // The blocked commit refuses drops.
  EXPECT_EQ(error_text([&] { call("drop_checkpoint_with_cascade", {{"checkpoint_id", blocked}}); }),
            "Invalid operation: This session is in the middle of a base update (blocked on commit " + blocked +
                "). Cancel or finish the base update before dropping checkpoints.");
}

TEST_F(MergeViewTest, DropRewindsToTheParentAndTellsEveryone) {
  std::string c1 = checkpoint({{"a.txt", "a\n"}});
  std::string c2 = checkpoint({{"b.txt", "b\n"}});
  std::string c3 = checkpoint({{"c.txt", "c\n"}});
  store_ref_set(line_prefix() + "side", c3);
  const std::string line = line_ref();

  EXPECT_EQ(error_text([&] { call("drop_checkpoint_with_cascade", {{"checkpoint_id", "xyz"}}); })
                .starts_with("Invalid operation: checkpoint id xyz is not a valid git oid: "),
            true);
  write_file(worktree / "a.txt", "typed\n");
  EXPECT_EQ(error_text([&] { call("drop_checkpoint_with_cascade", {{"checkpoint_id", c2}}); }),
            "Capture a checkpoint or discard the uncommitted changes in this session before dropping checkpoints.");
  EXPECT_EQ(store_ref(line), c3);
  write_file(worktree / "a.txt", "a\n");
  drain();

  Json out = call("drop_checkpoint_with_cascade", {{"checkpoint_id", c2}});
  std::vector<std::string> dropped = {c2, c3};
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(out, Json({{"droppedCheckpointIds", dropped}, {"newCurrentCheckpointId", c1}}));
  EXPECT_EQ(store_ref(line), c1);
  EXPECT_EQ(store_ref(line_prefix() + "side"), c1);
  EXPECT_FALSE(stdfs::exists(worktree / "b.txt"));
  EXPECT_EQ(db::get_session_transactional_state(db, session_id)->current_checkpoint_id, c1);
  bool told = false;
  for (auto& e : drain()) {
    if (e.name != "session:checkpoints_dropped") continue;
    told = true;
    EXPECT_EQ(Json::parse(e.payload_json), Json({{"sessionId", session_id},
                               {"rootCheckpointId", c2},
                               {"droppedCheckpointIds", dropped},
                               {"origin", "local"}}));
  }
  EXPECT_TRUE(told);

  // Without a worktree on this device the lines still go back; the first checkpoint leaves none.
  stdfs::remove_all(worktree);
  out = call("drop_checkpoint_with_cascade", {{"checkpoint_id", c1}});
  EXPECT_EQ(out["droppedCheckpointIds"], Json::array({c1}));
  EXPECT_TRUE(out["newCurrentCheckpointId"].is_null());
}

class FileDiffsTest : public MergeViewTest {
 protected:
  void SetUp() override {
    MergeViewTest::SetUp();
    std::string nul_early = std::string(8191, 'a') + '\0' + "\n";
    std::string nul_late = std::string(8192, 'a') + '\0' + "\n";
    commit_files({{"f.txt", "one\n"}, {"early.bin", nul_early}, {"late.bin", nul_late}});
    recorded = git_ok(project_repo, {"rev-parse", "HEAD"});
    db::set_session_upstream_base_tip_oid(db, session_id, recorded);
    write_file(worktree / "f.txt", "one\nours\n");
    write_file(worktree / "early.bin", nul_early + "x");
    write_file(worktree / "late.bin", nul_late + "x");
    write_file(worktree / "added.txt", "new\n");
  }
  void commit_files(const std::map<std::string, std::string>& files) {
    for (const auto& [p, c] : files) write_file(project_repo / p, c);
    git_ok(project_repo, {"add", "-A"});
    git_ok(project_repo, {"commit", "-q", "-m", "base"});
    git_ok(project_repo, {"push", "-q", "origin", "main"});
    git_ok(project_repo, {"fetch", "-q", "origin"});
    git_ok(project_repo, {"update-ref", "refs/vornelith/base/main", "HEAD"});
  }
  Json diffs(const std::string& path) { return call("get_session_base_merge_file_diffs", {{"path", path}}); }
  std::string recorded;
};

TEST_F(FileDiffsTest, DiffsAgainstTheMovedBase) {
  EXPECT_TRUE(diffs("f.txt").is_null());  // the base has not moved
  commit_files({{"f.txt", "one\ntheirs\n"}, {"early.bin", "x"}, {"late.bin", std::string(8192, 'b') + '\0'}});
  Json d = diffs("f.txt");
  EXPECT_EQ(d["path"], "f.txt");
  EXPECT_FALSE(d["baseOursDiff"].is_null());
  EXPECT_FALSE(d["baseTheirsDiff"].is_null());
  EXPECT_EQ(diffs("added.txt"), Json::parse(R"({"path":"added.txt","baseOursDiff":null,"baseTheirsDiff":null})"));
  Json early = diffs("early.bin");
  EXPECT_TRUE(early["baseOursDiff"].is_null());
  EXPECT_TRUE(early["baseTheirsDiff"].is_null());
  Json late = diffs("late.bin");
  EXPECT_FALSE(late["baseOursDiff"].is_null());
  EXPECT_FALSE(late["baseTheirsDiff"].is_null());

  stdfs::create_symlink(root / "outside.txt", worktree / "link.txt");
  write_file(root / "outside.txt", "secret\n");
  for (const auto& refusal : std::vector<std::pair<std::string, std::string>>{
           {"../../x", "Invalid operation: Invalid conflicted path ../../x: parent or prefix components are not "
                       "allowed."},
           {"/etc/passwd", "Invalid operation: Invalid conflicted path /etc/passwd: absolute paths are not allowed."},
           {"link.txt", "Internal error: read ours link.txt: Too many levels of symbolic links"}}) {
    EXPECT_EQ(error_text([&] { diffs(refusal.first); }), refusal.second);
  }
  EXPECT_TRUE(call("get_session_base_merge_file_diffs", {{"session_id", "nobody"}, {"path", "f.txt"}}).is_null());
}

TEST_F(MergeViewTest, UpstreamTipLookupOrder) {
  auto git = environment::GitService::open(project_repo.string());
  std::string a = git_ok(project_repo, {"rev-parse", "HEAD"});
  git_ok(project_repo, {"commit", "-q", "--allow-empty", "-m", "b"});
  std::string b = git_ok(project_repo, {"rev-parse", "HEAD"});
  git_ok(project_repo, {"commit", "-q", "--allow-empty", "-m", "c"});
  std::string c = git_ok(project_repo, {"rev-parse", "HEAD"});
  git_ok(project_repo, {"update-ref", "refs/vornelith/base/origin/main", a});
  git_ok(project_repo, {"update-ref", "refs/remotes/origin/main", b});
  git_ok(project_repo, {"update-ref", "refs/vornelith/base/main", c});
  EXPECT_EQ(workspace::dag_merge::resolve_upstream_base_tip_oid(git, "origin/main"), a);
  EXPECT_EQ(workspace::dag_merge::resolve_upstream_base_tip_oid(git, "main"), c);
  git_ok(project_repo, {"update-ref", "-d", "refs/vornelith/base/origin/main"});
  EXPECT_EQ(workspace::dag_merge::resolve_upstream_base_tip_oid(git, "origin/main"), b);
  git_ok(project_repo, {"update-ref", "-d", "refs/remotes/origin/main"});
  EXPECT_EQ(workspace::dag_merge::resolve_upstream_base_tip_oid(git, "origin/main"), c);
  git_ok(project_repo, {"update-ref", "refs/heads/origin", a});
  EXPECT_EQ(workspace::dag_merge::resolve_upstream_base_tip_oid(git, "origin"), a);
  EXPECT_FALSE(workspace::dag_merge::resolve_upstream_base_tip_oid(git, "nothing"));
}

TEST_F(MergeViewTest, BindingsFromTheDesktopAndTheWebRemote) {
  const auto& table = commands::command_table();
  auto desktop = [&](Json args) {
    return commands::run_command_call(table, app, "launch_session_base_update_merge_tool", args);
  };
  for (Json args : {Json{{"sessionId", session_id}, {"filePath", "a.txt"}},
                    Json{{"sessionId", session_id}, {"filePath", "a.txt"}, {"toolIdOverride", nullptr}}}) {
    auto reply = desktop(args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["message"], "Invalid operation: No base update in progress for this session.");
  }
  auto wrong = desktop({{"sessionId", session_id}, {"filePath", "a.txt"}, {"toolIdOverride", 7}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.value.is_string() && wrong.value.get<std::string>().find("toolIdOverride") != std::string::npos)
      << wrong.value;
  auto missing = commands::run_command_call(table, app, "get_session_base_update_state", {{"session_id", session_id}});
  EXPECT_EQ(missing.value, "command get_session_base_update_state missing required key sessionId");
  auto flag = commands::run_command_call(table, app, "send_base_update_conflict_prompt_to_agent",
                                         {{"sessionId", session_id}});
  EXPECT_EQ(flag.value["message"], "Invalid operation: No base update in progress for this session.");

  for (const char* name :
       {"apply_checkpoint_resolutions", "cancel_session_base_update", "drop_checkpoint_with_cascade",
        "get_session_base_merge_file_diffs", "get_session_base_update_state", "get_session_dag_merge_state",
        "launch_checkpoint_merge_tool", "launch_session_base_update_merge_tool", "renew_session_base_update_lease",
        "resume_session_base_update", "run_session_base_update", "send_base_update_conflict_prompt_to_agent",
        "start_session_base_update"}) {
    const auto* entry = table.find(name);
    ASSERT_TRUE(entry) << name;
    EXPECT_TRUE(entry->available) << name;
    EXPECT_FALSE(entry->desktop_only) << name;
    auto outcome = commands::remote_dispatch(table, app, name, Json::object());
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << name;
    EXPECT_TRUE(std::get<std::string>(outcome).starts_with("param '")) << name << ": " << std::get<std::string>(outcome);
  }
  auto remote = commands::remote_dispatch(table, app, "get_session_base_update_state", {{"sessionId", session_id}});
  ASSERT_TRUE(std::holds_alternative<Json>(remote));
  EXPECT_EQ(std::get<Json>(remote)["phase"]["phase"], "idle");
  auto resume = commands::remote_dispatch(table, app, "resume_session_base_update",
                                          {{"payload", {{"sessionId", session_id}, {"resolutions", Json::array()}}}});
  ASSERT_TRUE(std::holds_alternative<std::string>(resume));
  EXPECT_EQ(std::get<std::string>(resume), "Invalid operation: No base update in progress for this session.");
}

}  // namespace
}  // namespace vornelith::workspace::base_update
