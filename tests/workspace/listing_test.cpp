#include <gtest/gtest.h>

#include "../ruzorivuv/session_worktree_fixture.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "workspace/checkpoints.hpp"

namespace vornelith::workspace {
namespace {

using testing::kind_message;
using testing::make_commit_at;
using testing::set_ref;

class ListingTest : public testing::SessionWorktreeTest {
 protected:
  void SetUp() override {
    SessionWorktreeTest::SetUp();
    wt = ruzorivuv::worktree::materialize_session_worktree(bare, store_home, sid);
  }
  std::vector<std::string> ids(std::optional<size_t> limit = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& row : ruzorivuv_list_session_checkpoints(wt, session_uuid, limit)) out.push_back(row.id);
    return out;
  }
  std::string hex(const git_oid& id) { return environment::oid_to_hex(id); }
  // The fixture's short id as the UUID it derives from.
  std::string session_uuid = sid;
  std::filesystem::path wt;
};

TEST_F(ListingTest, OnlyCommitsWithPayloadAndKindTrailer) {
  EXPECT_TRUE(ids().empty());  // trailers but no payload refs
  payload_with_scrollback(c2, "s2");
  git_oid plain = make_commit_at(repo.get(), 2'000'000'000, {{"README", "p\n"}}, {c2}, "no trailer\n");
  payload_with_scrollback(plain, "p");
  set_ref(repo.get(), line("lllllllllllll"), plain);
  auto rows = ruzorivuv_list_session_checkpoints(wt, session_uuid, std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, hex(c2));
  EXPECT_EQ(rows[0].kind, "recovery");
  EXPECT_EQ(rows[0].title, "checkpoint 2");
  EXPECT_EQ(rows[0].parent_checkpoint_id, std::nullopt);  // c1 has no payload
  EXPECT_EQ(rows[0].status, "ready");
  EXPECT_EQ(rows[0].hydration_status, "ready");
  payload_with_scrollback(c1, "s1");
  rows = ruzorivuv_list_session_checkpoints(wt, session_uuid, std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.parent_checkpoint_id, row.id == hex(c2) ? std::optional<std::string>(hex(c1)) : std::nullopt);
  }
}

TEST_F(ListingTest, NewestFirstWithLimitWipRefsAndSharedCommits) {
  std::vector<git_oid> chain;
  git_oid parent = c2;
  for (int i = 0; i < 5; ++i) {
    parent = make_commit_at(repo.get(), 1'800'000'000 + i * 10, {{"n", std::to_string(i)}}, {parent},
                            kind_message("cp " + std::to_string(i)));
    payload_with_scrollback(parent, "s");
    chain.push_back(parent);
  }
  set_ref(repo.get(), line("lllllllllllll"), chain.back());
  set_ref(repo.get(), line("mmmmmmmmmmmmm"), chain[2]);  // a second line holding part of it
  EXPECT_EQ(ids(2), (std::vector<std::string>{hex(chain[4]), hex(chain[3])}));
  EXPECT_EQ(ids().size(), 5u);  // each commit once although two lines reach three of them

  git_oid wip = make_commit_at(repo.get(), 1'900'000'000, {{"w", "1"}}, {chain.back()}, kind_message("wip", "wip"));
  payload_with_scrollback(wip, "w");
  set_ref(repo.get(), ruzorivuv::worktree::wip_ref_name(sid, "wwwwwwwwwwwww"), wip);
  git_oid temp = make_commit_at(repo.get(), 1'950'000'000, {{"t", "1"}}, {chain.back()}, kind_message("temp"));
  payload_with_scrollback(temp, "t");
  set_ref(repo.get(), line("wipupdate0001"), temp);
  auto rows = ruzorivuv_list_session_checkpoints(wt, session_uuid, std::nullopt);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].id, hex(wip));
  EXPECT_EQ(rows[0].kind, "wip");
}

}  // namespace
}  // namespace vornelith::workspace
