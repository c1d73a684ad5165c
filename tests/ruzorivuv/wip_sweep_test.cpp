// The sweep of orphan WIP refs.

#include <gtest/gtest.h>

#include "ruzorivuv/wip_sweep.hpp"
#include "session_worktree_fixture.hpp"

namespace vornelith::ruzorivuv::wip_sweep {
namespace {

using testing::kind_message;
using testing::make_commit;
using testing::ref_target;
using testing::set_ref;
using testing::write_file;

class WipSweepTest : public testing::SessionWorktreeTest {
 protected:
  std::string wip_ref(const std::string& id) { return "refs/vornelith/wip/" + sid + "/" + id; }
  git_oid wip_on(const git_oid& parent) {
    return make_commit(repo.get(), {{"f", "wip " + std::to_string(++n)}}, {parent}, std::nullopt,
                       kind_message("wip", "wip"));
  }
  void delete_ref(const std::string& name) {
    git_reference* r = nullptr;
    ASSERT_EQ(git_reference_lookup(&r, repo.get(), name.c_str()), 0);
    ASSERT_EQ(git_reference_delete(r), 0);
    git_reference_free(r);
  }
  int n = 0;
};

TEST_F(WipSweepTest, OrphansGoTheRestStays) {
  // c2 is the tip of the session's line; c1 an ancestor; x is on no line; a is only archived.
  git_oid x = make_commit(repo.get(), {{"x", "x"}}, {base});
  git_oid a = make_commit(repo.get(), {{"a", "a"}}, {base});
  set_ref(repo.get(), "refs/vornelith/sessions/" + sid + "/base-update-archive/lllllllllllll/" +
                          environment::oid_to_hex(a), a);
  git_oid root = make_commit(repo.get(), {{"r", "r"}});
  set_ref(repo.get(), wip_ref("ontip"), wip_on(c2));
  set_ref(repo.get(), wip_ref("onancestor"), wip_on(c1));
  set_ref(repo.get(), wip_ref("orphan"), wip_on(x));
  set_ref(repo.get(), wip_ref("archived"), wip_on(a));
  set_ref(repo.get(), wip_ref("root"), root);
  // A ref at a commit the store does not have, and a symbolic one.
  write_file(bare / "refs/vornelith/wip" / sid / "missing", "0123456789012345678901234567890123456789\n");
  git_reference* sym = nullptr;
  ASSERT_EQ(git_reference_symbolic_create(&sym, repo.get(), wip_ref("symbolic").c_str(), "refs/heads/main", 1, "t"), 0);
  git_reference_free(sym);
  // Another session's WIP on this session's line is judged by the same rule.
  set_ref(repo.get(), "refs/vornelith/wip/zzzzzzzzzzzzz/other", wip_on(c2));

  SweepOutcome out = sweep_orphan_wip_refs(bare);
  EXPECT_EQ(out.deleted, std::vector<std::string>{wip_ref("orphan")});
  EXPECT_EQ(out.kept, 6u);
  EXPECT_EQ(out.skipped, 1u);
  EXPECT_FALSE(ref_target(repo.get(), wip_ref("orphan")));
  EXPECT_TRUE(ref_target(repo.get(), wip_ref("onancestor")));

  // The line goes: the WIPs that only it reached go at the next sweep.
  delete_ref(line("lllllllllllll"));
  out = sweep_orphan_wip_refs(bare);
  std::vector<std::string> deleted = out.deleted;
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{wip_ref("onancestor"), wip_ref("ontip"),
                                               "refs/vornelith/wip/zzzzzzzzzzzzz/other"}));
  EXPECT_TRUE(ref_target(repo.get(), wip_ref("archived")));

  // No line and no archive at all: every WIP with a parent goes.
  delete_ref("refs/vornelith/sessions/" + sid + "/base-update-archive/lllllllllllll/" + environment::oid_to_hex(a));
  out = sweep_orphan_wip_refs(bare);
  EXPECT_EQ(out.deleted, std::vector<std::string>{wip_ref("archived")});
  EXPECT_TRUE(ref_target(repo.get(), wip_ref("root")));
}

TEST_F(WipSweepTest, AWipTakenWhileTheSweepRunsIsKept) {
  std::string late;
  SweepHooks hooks;
  hooks.after_reachable_set = [&] {
    // A checkpoint lands on the line and a WIP is taken on it after the reachable set was made.
    git_oid c3 = make_commit(repo.get(), {{"f", "3"}}, {c2}, std::nullopt, kind_message("c3"));
    set_ref(repo.get(), line("lllllllllllll"), c3);
    late = wip_ref("late");
    set_ref(repo.get(), late, wip_on(c3));
    // And a new line made from a commit that was on no line.
    git_oid y = make_commit(repo.get(), {{"y", "y"}}, {base});
    set_ref(repo.get(), line("nnnnnnnnnnnnn"), y);
    set_ref(repo.get(), wip_ref("onnewline"), wip_on(y));
  };
  SweepOutcome out = sweep_orphan_wip_refs(bare, hooks);
  EXPECT_TRUE(out.deleted.empty());
  EXPECT_EQ(out.kept, 2u);
  EXPECT_TRUE(ref_target(repo.get(), late));
  EXPECT_TRUE(ref_target(repo.get(), wip_ref("onnewline")));

  EXPECT_THROW(sweep_orphan_wip_refs(home.home() / "nowhere"), Error);
}

}  // namespace
}  // namespace vornelith::ruzorivuv::wip_sweep
