#include <gtest/gtest.h>

#include "../ruzorivuv/session_worktree_fixture.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "workspace/merge_prep.hpp"
#include "workspace/restore_target.hpp"

namespace vornelith::workspace {
namespace {

using testing::kind_message;
using testing::make_commit;
using testing::set_ref;

std::string describe(const RestoreTarget& t) {
  if (auto* id = std::get_if<git_oid>(&t)) return environment::oid_to_hex(*id);
  return std::get<std::string>(t);
}

class RestoreTargetTest : public testing::SessionWorktreeTest {
 protected:
  std::string hex(const git_oid& id) { return environment::oid_to_hex(id); }
};

TEST_F(RestoreTargetTest, TargetTable) {
  git_oid orphan = make_commit(repo.get(), {{"x", "1\n"}}, {}, std::nullopt, kind_message("orphan"));
  // Without any upstream base tip the checkpoint itself, even when no line holds it.
  EXPECT_EQ(describe(resolve_restore_target_for_current_base(bare, sid, "nowhere", orphan)), hex(orphan));
  // On a line standing on the current base tip: itself.
  EXPECT_EQ(describe(resolve_restore_target_for_current_base(bare, sid, "main", c1)), hex(c1));

  // The base moves on: the line at c2 (and a second one) no longer stands on it.
  git_oid new_base = make_commit(repo.get(), {{"README", "moved\n"}}, {base}, std::string("refs/heads/main"));
  set_ref(repo.get(), line("bbbbbbbbbbbbb"), c2);
  set_ref(repo.get(), line("aaaaaaaaaaaaa"), c2);
  EXPECT_EQ(describe(resolve_restore_target_for_current_base(bare, sid, "main", c1)), line("aaaaaaaaaaaaa"));
  EXPECT_EQ(describe(resolve_restore_target_for_current_base(bare, sid, "origin/main", c1)), line("aaaaaaaaaaaaa"));

  // A rewritten copy on a line built on the new base answers for a checkpoint no line holds.
  git_oid gone = make_commit(repo.get(), {{"g", "1\n"}}, {base}, std::nullopt, kind_message("gone"));
  git_oid copy = make_commit(repo.get(), {{"g", "1\n"}}, {new_base}, std::nullopt,
                             "gone\n\nVornelith-Kind: auto\nVornelith-Rebased-From-Oid: " + hex(gone) + "\n");
  set_ref(repo.get(), line("wipupdate0001"), copy);
  // Only on a WIP-update line: not found by the target resolution.
  EXPECT_EQ(describe(resolve_restore_target_for_current_base(bare, sid, "main", gone)), hex(gone));
  auto r = environment::open_repository(bare.string());
  EXPECT_EQ(find_rebased_equivalent_on_lines(r.get(), sid, gone, true), copy);
  EXPECT_EQ(find_rebased_equivalent_on_lines(r.get(), sid, gone, false), std::nullopt);
  set_ref(repo.get(), line("ccccccccccccc"), copy);
  EXPECT_EQ(describe(resolve_restore_target_for_current_base(bare, sid, "main", gone)), hex(copy));
}

TEST_F(RestoreTargetTest, WipUpdateLinesAndTheirArchives) {
  set_ref(repo.get(), line("wipupdate0001"), c2);
  set_ref(repo.get(), line("wipupdate0002"), c2);
  set_ref(repo.get(), line("wipupdate0003"), c1);  // holds c1 below c2? no: its tip is c1 itself
  git_oid above = make_commit(repo.get(), {{"README", "x\n"}}, {c2}, std::nullopt, "above\n");
  set_ref(repo.get(), line("wipupdate0004"), above);  // holds c2 below its tip
  auto r = environment::open_repository(bare.string());
  EXPECT_EQ(wip_update_line_refs_pointing_at(r.get(), sid, c2),
            (std::vector<std::string>{line("wipupdate0001"), line("wipupdate0002")}));
  const std::string archive = "refs/vornelith/sessions/" + sid + "/base-update-archive/";
  set_ref(repo.get(), archive + "wipupdate/" + hex(c1), c1);
  set_ref(repo.get(), archive + "wipupdat/" + hex(c1), c1);
  set_ref(repo.get(), archive + "wipupdate0001/" + hex(c2), c2);
  auto found = wip_update_archive_refs_for_lines(
      r.get(), {line("wipupdate"), line("wipupdat"), line("wipupdate/x"), "refs/heads/wipupdate0001",
                line("wipupdate0001"), line("wipupdate0001")});
  EXPECT_EQ(found, (std::vector<std::string>{archive + "wipupdate/" + hex(c1), archive + "wipupdate0001/" + hex(c2),
                                             archive + "wipupdate0001/" + hex(c2)}));
}

TEST(MergeTexts, BothSetsOfRefusals) {
  using K = ruzorivuv::merge::MergeRejection::Kind;
  struct Case {
    K kind;
    std::string ui;
    std::string tool;
  };
  const std::vector<Case> cases = {
      {K::SameCheckpoint, "Cannot merge a checkpoint with itself.", "Cannot merge a checkpoint with itself."},
      {K::NotReachable, "Checkpoint abc is not reachable from this session's line refs.",
       "Checkpoint abc is not reachable from this session's line refs."},
      {K::NoCommonAncestor, "Cannot merge - the source and destination share no common ancestor.",
       "The source and destination share no common ancestor."},
      {K::SourceDescendsFromTarget,
       "The source descends from the destination - use Restore to fast-forward instead of merge.",
       "The source descends from the current tip - use restore_checkpoint to walk forward instead of merging."},
      {K::NothingToMerge, "Nothing to merge - the destination already contains every change in the source.",
       "Nothing to merge - the current tip already contains every change in the source."},
  };
  for (const auto& c : cases) {
    ruzorivuv::merge::MergeRejection rejection{c.kind, "abc"};
    Error e = merge_rejection_to_error(rejection);
    EXPECT_EQ(e.code(), Error::Code::InvalidOperation);
    EXPECT_EQ(e.message(), c.ui);
    EXPECT_EQ(merge_tool_rejection_text(rejection), c.tool);
  }
  PrepareSessionMergeResponse response{"s", "src", std::nullopt, "tip", {}, {"a.txt"}};
  EXPECT_EQ(codec::encode(response).dump(),
            R"({"sessionId":"s","sourceCheckpointId":"src","lcaCheckpointId":null,"targetCheckpointId":"tip",)"
            R"("cleanPaths":[],"conflictPaths":["a.txt"]})");
  try {
    parse_source_checkpoint_id("xyz");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.message().starts_with("source_checkpoint_id xyz is not a valid git oid: ")) << e.message();
  }
}

TEST_F(RestoreTargetTest, MergeToolRefusesItselfBeforeTouchingTheStore) {
  auto wt = ruzorivuv::worktree::materialize_session_worktree(bare, store_home, sid);
  ruzorivuv::merge::FinalizeInputs inputs;
  inputs.title = "merge";
  auto out = create_merge_checkpoint_blocking(wt, bare, sid, c2, inputs);
  EXPECT_EQ(out.failure, "create_merge_checkpoint: Cannot merge a checkpoint with itself.");
  out = create_merge_checkpoint_blocking(wt, bare, sid, c1, inputs);
  EXPECT_EQ(out.failure,
            "create_merge_checkpoint: Nothing to merge - the current tip already contains every change in the source.");
}

}  // namespace
}  // namespace vornelith::workspace
