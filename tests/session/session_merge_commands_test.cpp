// The checkpoint merge commands through the command table (and the merge checkpoint's body where
// a test swaps the terminals in), over a real store worktree whose session has several lines.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/codec.hpp"
#include "session_command_fixture.hpp"
#include "commands/session_merge.hpp"
#include "pty/claude_conversations.hpp"
#include "pty/line_capture.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "workspace/checkpoints.hpp"

namespace vornelith::testing {
namespace {

namespace stdfs = std::filesystem;
using codec::Json;
using Files = std::map<std::string, std::string>;

class MergeCommandsTest : public SessionCommandTest {
 protected:
  void SetUp() override {
    WorkspaceSessionTest::SetUp();
    write_file(worktree / "a.txt", "one\n");
    write_file(worktree / "b.txt", "keep\n");
    base = checkpoint("base");
    write_file(worktree / "a.txt", "ours\n");
    target = checkpoint("ours");
    bare = environment::open_repository(store.string());
    // Another line of the session from the base: a.txt changed (a conflict), Z.txt added and
    // b.txt removed (both clean).
    Files theirs = files_of(base);
    theirs["a.txt"] = "theirs\n";
    theirs["Z.txt"] = "zed\n";
    theirs.erase("b.txt");
    source = commit_on(theirs, base, ruzorivuv::worktree::line_ref_name(sid, "sssssssssssss"));
    drain();
  }
  std::string checkpoint(const std::string& title) {
    return workspace::ruzorivuv_create_checkpoint(worktree, session_id, title, std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt)
        .id;
  }
  Files files_of(const std::string& commit) {
    git_oid id = *environment::parse_full_oid(commit);
    git_commit* c = nullptr;
    EXPECT_EQ(git_commit_lookup(&c, bare.get(), &id), 0);
    environment::CommitPtr owner(c);
    return tree_files(bare.get(), *git_commit_tree_id(c));
  }
  std::string commit_on(const Files& files, const std::string& parent, const std::string& ref) {
    std::vector<git_oid> parents;
    if (!parent.empty()) parents.push_back(*environment::parse_full_oid(parent));
    return environment::oid_to_hex(make_commit(bare.get(), files, parents, ref, kind_message("made")));
  }
  Files work_files() {
    Files f = dir_files(worktree);
    f.erase(".git");
    return f;
  }
  std::string prepare_failure(const std::string& source_id) {
    return failure_of([&] { call("prepare_session_merge", {{"source_checkpoint_id", source_id}}); });
  }
  stdfs::path state_dir() { return ruzorivuv::vorn::session_state_dir_for_worktree(worktree); }

  environment::RepoPtr bare;
  std::string base, target, source;
};

TEST_F(MergeCommandsTest, RefusalsComeInOrderAndChangeNothing) {
  const std::string other_session =
      commit_on({{"x", "x\n"}}, base, ruzorivuv::worktree::line_ref_name("zzzzzzzzzzzzz", "zzzzzzzzzzzzz"));
  const std::string wip_only =
      commit_on({{"w", "w\n"}}, base, ruzorivuv::worktree::line_ref_name(sid, "wipupdate0000000000000"));
  const std::string unrelated = commit_on({{"u", "u\n"}}, "", ruzorivuv::worktree::line_ref_name(sid, "uuuuuuuuuuuua"));
  Files ahead_files = files_of(target);
  ahead_files["c.txt"] = "later\n";
  const std::string ahead = commit_on(ahead_files, target, ruzorivuv::worktree::line_ref_name(sid, "fffffffffffff"));
  const auto unreachable = [](const std::string& id) {
    return fmt::format("invalid_operation: Checkpoint {} is not reachable from this session's line refs.", id);
  };
  const Files files = work_files();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {target, "invalid_operation: Cannot merge a checkpoint with itself."},
      {other_session, unreachable(other_session)},
      {wip_only, unreachable(wip_only)},
      {unrelated, "invalid_operation: Cannot merge - the source and destination share no common ancestor."},
      {ahead, "invalid_operation: The source descends from the destination - use Restore to fast-forward instead of "
              "merge."},
      {base, "invalid_operation: Nothing to merge - the destination already contains every change in the source."},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(prepare_failure(id), text);
  // A shortened id stands for the one that continues with zeros: unknown, so unreachable.
  EXPECT_EQ(prepare_failure("ABC"), unreachable("abc" + std::string(37, '0')));
  EXPECT_TRUE(prepare_failure("xyz").starts_with("invalid_operation: source_checkpoint_id xyz is not a valid git oid: "));
  EXPECT_EQ(work_files(), files);
  EXPECT_TRUE(drain().empty());
}

TEST_F(MergeCommandsTest, PrepareThenCommitTheMerge) {
  const auto prepared = call("prepare_session_merge", {{"source_checkpoint_id", source}});
  EXPECT_EQ(prepared, (Json{{"sessionId", session_id},
                            {"sourceCheckpointId", source},
                            {"lcaCheckpointId", base},
                            {"targetCheckpointId", target},
                            {"cleanPaths", {"Z.txt", "b.txt"}},
                            {"conflictPaths", {"a.txt"}}}));
  EXPECT_EQ(read_file(worktree / "Z.txt"), "zed\n");
  EXPECT_FALSE(stdfs::exists(worktree / "b.txt"));
  EXPECT_NE(read_file(worktree / "a.txt"), "ours\n");
  auto items = drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "session:workspace_changed");
  EXPECT_EQ(Json::parse(items[0].payload_json), (Json{{"sessionId", session_id}}));

  // A policy outside the three is refused before anything runs.
  EXPECT_ANY_THROW(call("create_session_merge_checkpoint",
                        {{"source_checkpoint_id", source}, {"title", "M"}, {"dot_vorn_policy", "mine"}}));
  EXPECT_EQ(head_of(worktree), target);

  write_file(worktree / "a.txt", "resolved\n");
  std::string upper = source;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const auto row = call("create_session_merge_checkpoint", {{"source_checkpoint_id", upper},
                                                            {"expected_target_checkpoint_id", target},
                                                            {"title", "  Merge other \n"},
                                                            {"description", "   "},
                                                            {"dot_vorn_policy", "theirs"}});
  const std::string merged = head_of(worktree);
  EXPECT_EQ(row["id"], merged);
  EXPECT_EQ(row["kind"], "merge");
  EXPECT_EQ(row["parent_checkpoint_id"], target);
  EXPECT_EQ(row["merged_from_checkpoint_id"], source);
  EXPECT_EQ(row["title"], "Merge other");
  EXPECT_TRUE(row["description"].is_null());
  EXPECT_TRUE(row["created_at"].get<std::string>().ends_with("+00:00")) << row.dump();
  EXPECT_EQ(message_and_author(merged).first,
            fmt::format("Merge other\n\nVornelith-Kind: merge\nVornelith-Merged-From-Checkpoint: {}\n", source));
  EXPECT_EQ(git_ok(worktree, {"rev-list", "--parents", "-n", "1", merged}), merged + " " + target);
  EXPECT_EQ(git_ok(worktree, {"show", merged + ":a.txt"}), "resolved");
  items = drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "session:checkpoint_created");
  EXPECT_EQ(Json::parse(items[0].payload_json), (Json{{"sessionId", session_id},
                                                      {"checkpointId", merged},
                                                      {"kind", "merge"},
                                                      {"mergedFromCheckpointId", source}}));
}

TEST_F(MergeCommandsTest, ASourceThatChangedOnlyTheStateAreaWritesNothingAndStillAnnounces) {
  Files vorn_only = files_of(base);
  vorn_only[".vorn/state"] = "theirs\n";
  const std::string id = commit_on(vorn_only, base, ruzorivuv::worktree::line_ref_name(sid, "vvvvvvvvvvvvv"));
  const Files files = work_files();
  const auto prepared = call("prepare_session_merge", {{"source_checkpoint_id", id}});
  EXPECT_EQ(prepared["cleanPaths"], Json::array());
  EXPECT_EQ(prepared["conflictPaths"], Json::array());
  EXPECT_EQ(work_files(), files);
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(MergeCommandsTest, ALinkLeadingOutIsNeverFollowed) {
  // The worktree's directory "out" is a link to a directory outside; the source adds a file there
  // and also changes a.txt.
  stdfs::create_directories(root / "outside");
  write_file(root / "outside" / "new.txt", "outside\n");
  stdfs::create_directory_symlink(root / "outside", worktree / "out");
  Files into_link = files_of(base);
  into_link["out/new.txt"] = "pwned\n";
  into_link["a.txt"] = "theirs\n";
  const std::string id = commit_on(into_link, base, ruzorivuv::worktree::line_ref_name(sid, "lllllllllllll"));
  const auto failure = prepare_failure(id);
  EXPECT_TRUE(failure.starts_with("internal: ruzorivuv merge: read live workspace file out/new.txt")) << failure;
  EXPECT_EQ(dir_files(root / "outside"), (Files{{"new.txt", "outside\n"}}));
  EXPECT_EQ(read_file(worktree / "a.txt"), "ours\n");
  EXPECT_TRUE(drain().empty());
}

TEST_F(MergeCommandsTest, ATreeEntryNamedDotDotIsRefused) {
  // Made on another device: beside a changed a.txt, a directory ".." holding escape.txt.
  const git_oid escape = raw_tree(bare.get(), {{"100644", "escape.txt", blob(bare.get(), "pwned\n")}});
  const git_oid top = raw_tree(bare.get(), {{"40000", "..", escape}, {"100644", "a.txt", blob(bare.get(), "theirs\n")}});
  git_tree* tree = nullptr;
  ASSERT_EQ(git_tree_lookup(&tree, bare.get(), &top), 0);
  environment::TreePtr tree_owner(tree);
  git_commit* parent = nullptr;
  const git_oid base_id = *environment::parse_full_oid(base);
  ASSERT_EQ(git_commit_lookup(&parent, bare.get(), &base_id), 0);
  environment::CommitPtr parent_owner(parent);
  git_signature* sig = nullptr;
  git_signature_new(&sig, "T", "t@example.invalid", 1700000000, 0);
  git_oid crafted{};
  const git_commit* parents[] = {parent};
  const std::string message = kind_message("crafted");
  ASSERT_EQ(git_commit_create(&crafted, bare.get(), nullptr, sig, sig, nullptr, message.c_str(), tree, 1, parents), 0);
  git_signature_free(sig);
  set_ref(bare.get(), ruzorivuv::worktree::line_ref_name(sid, "ddddddddddddd"), crafted);

  const Files files = work_files();
  const auto failure = prepare_failure(environment::oid_to_hex(crafted));
  EXPECT_NE(failure.find("ruzorivuv merge: unsafe tree path"), std::string::npos) << failure;
  EXPECT_FALSE(stdfs::exists(worktree.parent_path() / "escape.txt"));
  EXPECT_EQ(work_files(), files);
  EXPECT_TRUE(drain().empty());
}

// The agent's conversation cannot be read (a directory stands where its file goes): the merge
// checkpoint is taken all the same, and its answer says that the conversation was not kept and
// why, as the manual checkpoint's does.
TEST_F(MergeCommandsTest, AConversationThatCannotBeReadLeavesTheMergeCheckpointStandingAndSaysSo) {
  const auto conversation = *pty::claude_history_path(worktree, manager->get_session(session_id)->cli_session_id);
  stdfs::remove_all(conversation);
  stdfs::create_directories(conversation);
  call("prepare_session_merge", {{"source_checkpoint_id", source}});
  write_file(worktree / "a.txt", "resolved\n");
  const auto row = call("create_session_merge_checkpoint", {{"source_checkpoint_id", source}, {"title", "Merge"}});
  EXPECT_EQ(row["id"], head_of(worktree));
  EXPECT_TRUE(row.value("historyNotKept", "").starts_with("The agent's conversation was not kept in the checkpoint: "))
      << row.dump();
}

TEST_F(MergeCommandsTest, ARefusedMergeCheckpointPutsTheCapturesBack) {
  ruzorivuv::vorn::replace_agent_history(worktree, "{\"old\":\"agent\"}\n");
  ruzorivuv::vorn::replace_terminal_history(worktree, "{\"old\":\"terminal\"}\n");
  write_file(*pty::claude_history_path(worktree, manager->get_session(session_id)->cli_session_id), "{\"n\":1}\n");
  write_file(pty::line_capture::history_path(*app.data_dir, session_id), "{\"line\":\"$ make\"}\n");
  terminals->record_output("merge tape");
  ASSERT_TRUE(terminals->wait_tape_has_output("merge tape"));
  call("prepare_session_merge", {{"source_checkpoint_id", source}});
  write_file(worktree / "a.txt", "resolved\n");
  write_file(worktree / ".vorn" / "keep", "kept\n");
  drain();
  const auto state_before = dir_files(state_dir());
  const Files files = work_files();

  const auto attempt = [&](const std::string& title, std::optional<std::string> expected) {
    commands::sessions::MergeCheckpointRequest request;
    request.session_id = session_id;
    request.source_checkpoint_id = source;
    request.expected_target_checkpoint_id = std::move(expected);
    request.title = title;
    return failure_of([&] { commands::sessions::create_session_merge_checkpoint_for_state(app, request, ports); });
  };
  EXPECT_EQ(attempt(" \t", target), "invalid_operation: merge commit title must not be empty");
  EXPECT_EQ(attempt("Merge", base),
            fmt::format("invalid_operation: ruzorivuv merge: tip changed since prepare (expected {}, found {}); re-run "
                        "the merge",
                        base, target));
  // A detached HEAD is refused before the state area of the worktree is touched.
  write_file(store / "worktrees" / sid / "HEAD", target + "\n");
  EXPECT_EQ(attempt("Merge", std::nullopt),
            "invalid_operation: ruzorivuv merge: worktree HEAD is detached; re-materialize the session worktree "
            "before merging.");
  EXPECT_EQ(dir_files(state_dir()), state_before);
  EXPECT_EQ(work_files(), files);
  EXPECT_EQ(terminals->restored().size(), 3u);
  EXPECT_TRUE(terminals->wait_tape_has_output("merge tape"));
  EXPECT_TRUE(pushes.empty());
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace vornelith::testing
