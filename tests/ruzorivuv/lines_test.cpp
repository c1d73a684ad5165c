// Line refs: names, temporary lines, the line at a commit and the line a worktree stands on.

#include <gtest/gtest.h>

#include "common/session_ids.hpp"
#include "ruzorivuv/lines.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"

namespace vornelith::ruzorivuv::worktree {
namespace {

using testing::make_commit_at;
using testing::ref_target;
using testing::set_ref;

class LinesTest : public testing::SessionStoreTest {
 protected:
  std::string line(const std::string& id) { return line_ref_name(sid, id); }
  // The line refs of the session.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    git_reference_iterator* it = nullptr;
    EXPECT_EQ(git_reference_iterator_glob_new(&it, repo.get(), line_glob(sid).c_str()), 0);
    const char* name = nullptr;
    while (git_reference_next_name(&name, it) == 0) out.push_back(name);
    git_reference_iterator_free(it);
    std::sort(out.begin(), out.end());
    return out;
  }
  Error::Kind kind_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no error";
    return Error::Kind::Git;
  }
};

TEST(LineNames, WipUpdateLines) {
  struct Case {
    std::string name;
    bool wip_update;
  } cases[] = {
      {"refs/vornelith/sessions/0123456789abc/lines/wipupdate0123456789abc", true},
      {"refs/vornelith/sessions/0123456789abc/lines/wipupdate", true},
      {"refs/vornelith/sessions/0123456789abc/lines/wipupdat", false},
      {"refs/vornelith/sessions/0123456789abc/lines/0123456789abc", false},
      {"refs/vornelith/wip/0123456789abc/wipupdate0123456789abc", false},
      {"refs/x/lines/wipupdate1/lines/abc", false},
      {"refs/x/lines/abc/lines/wipupdate1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_wip_update_line_ref(c.name), c.wip_update) << c.name;
  EXPECT_EQ(session_worktree_path("/h", "0123456789abc"), std::filesystem::path("/h/w/0123456789abc"));
  EXPECT_EQ(worktree_admin_path("/b", "0123456789abc"), std::filesystem::path("/b/worktrees/0123456789abc"));
}

TEST_F(LinesTest, PublishedTipDecidesAndARecoveryLineIsMadeOnce) {
  git_oid base = make_commit_at(repo.get(), 100, {{"f", "0"}});
  git_oid tip = make_commit_at(repo.get(), 200, {{"f", "1"}}, {base});
  set_ref(repo.get(), line("aaaaaaaaaaaaa"), tip);
  set_ref(repo.get(), line("bbbbbbbbbbbbb"), tip);
  set_ref(repo.get(), line("wipupdatezzzzzzzzzzzzz"), tip);
  set_ref(repo.get(), published_ref_name(sid), tip);
  EXPECT_EQ(resolve_line_refname(repo.get(), sid, std::nullopt), line("bbbbbbbbbbbbb"));
  EXPECT_EQ(line_ref_pointing_at(repo.get(), sid, tip), line("bbbbbbbbbbbbb"));
  EXPECT_EQ(line_ref_pointing_at(repo.get(), sid, base), std::nullopt);

  // No line (temporary ones aside) at the published commit: one is made, then found again.
  set_ref(repo.get(), published_ref_name(sid), base);
  auto before = lines();
  std::string made = resolve_line_refname(repo.get(), sid, std::nullopt);
  auto after = lines();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(ref_target(repo.get(), made), base);
  EXPECT_TRUE(is_short_sid(made.substr(line_prefix(sid).size())));
  EXPECT_EQ(resolve_line_refname(repo.get(), sid, std::nullopt), made);
  EXPECT_EQ(lines(), after);

  // A named line wins; a missing one creates nothing.
  EXPECT_EQ(resolve_line_refname(repo.get(), sid, std::string("aaaaaaaaaaaaa")), line("aaaaaaaaaaaaa"));
  try {
    resolve_line_refname(repo.get(), sid, std::string("nnnnnnnnnnnnn"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::LineRefMissing);
    EXPECT_STREQ(e.what(), "session 0123456789abc has no line ref nnnnnnnnnnnnn");
  }
  EXPECT_EQ(lines(), after);
}

TEST_F(LinesTest, NewestLineWithoutAPublishedRef) {
  git_oid old_tip = make_commit_at(repo.get(), 100, {{"f", "old"}});
  git_oid a = make_commit_at(repo.get(), 300, {{"f", "a"}});
  git_oid b = make_commit_at(repo.get(), 300, {{"f", "b"}});
  git_oid newest_temp = make_commit_at(repo.get(), 900, {{"f", "t"}});
  set_ref(repo.get(), line("ooooooooooooo"), old_tip);
  set_ref(repo.get(), line("wipupdate0000000000000"), newest_temp);
  // Equal times: the greater tip id text wins.
  const git_oid& greater = environment::oid_to_hex(a) > environment::oid_to_hex(b) ? a : b;
  const git_oid& smaller = environment::oid_to_hex(a) > environment::oid_to_hex(b) ? b : a;
  set_ref(repo.get(), line("1111111111111"), smaller);
  set_ref(repo.get(), line("0000000000000"), greater);
  testing::LogCapture logs;
  EXPECT_EQ(resolve_line_refname(repo.get(), sid, std::nullopt), line("0000000000000"));
  EXPECT_TRUE(logs.contains("ruzorivuv session 0123456789abc has no published ref; falling back to newest line " +
                            line("0000000000000")));
  // Equal tips: the greater name.
  set_ref(repo.get(), line("2222222222222"), greater);
  EXPECT_EQ(resolve_line_refname(repo.get(), sid, std::nullopt), line("2222222222222"));
}

TEST_F(LinesTest, NothingToStandOn) {
  EXPECT_EQ(kind_of([&] { resolve_line_refname(repo.get(), sid, std::nullopt); }), Error::Kind::NoRuzorivuvRefs);
  git_oid c = make_commit_at(repo.get(), 100, {{"f", "0"}});
  set_ref(repo.get(), line("wipupdate0000000000000"), c);
  set_ref(repo.get(), "refs/vornelith/sessions/" + sid + "/meta", c);
  EXPECT_EQ(kind_of([&] { resolve_line_refname(repo.get(), sid, std::nullopt); }), Error::Kind::NoLineOrPublished);
  // Ids that are not short ids name nothing: no glob over other sessions, no path of w/ itself.
  for (std::string bad : {"", "*", "0123456789ab", "0123456789abc/x", "../../../etc"}) {
    EXPECT_EQ(kind_of([&] { resolve_line_refname(repo.get(), bad, std::nullopt); }), Error::Kind::InvalidShortSid)
        << bad;
    EXPECT_EQ(kind_of([&] { line_ref_pointing_at(repo.get(), bad, c); }), Error::Kind::InvalidShortSid) << bad;
  }
}

}  // namespace
}  // namespace vornelith::ruzorivuv::worktree
