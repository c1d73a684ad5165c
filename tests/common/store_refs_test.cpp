// Which refs of a session store one session's agent sees.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/store_refs.hpp"

namespace vornelith::testing {
namespace {

TEST(StoreRefs, TheSharedRefsAndTheSessionsOwnAreVisibleToIt) {
  const std::string own = "0123456789abc";
  struct Case {
    std::string name;
    bool visible;
  };
  const std::vector<Case> cases = {
      {"refs/heads/main", true},
      {"refs/tags/v1", true},
      {"refs/remotes/origin/feature", true},
      {"refs/vornelith/base/main", true},
      {"refs/vornelith/sessions/" + own + "/lines/l1", true},
      {"refs/vornelith/wip/" + own + "/w1", true},
      {"refs/vornelith/reviews/" + own + "/at", true},
      {"refs/vornelith/sessions/abcdefghjkmnp/meta", false},
      {"refs/vornelith/sessions/" + own, false},
      {"refs/vornelith/sessions/" + own + "x/meta", false},
      {"refs/vornelith/merge-to-parent/" + own, false},
      {"refs/vornelith/local/codec-migrated/" + own, false},
      {"refs/vornelith/incoming/" + own + "/sessions/x", false},
      {"refs/vornelith/deleted/" + own, false},
      {"refs/vornelith-push/" + own + "/0", false},
      {"refs/headsx/main", false},
      {"refs/heads", false},
      {"refs/notes/commits", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store_refs::is_visible_to(c.name, own), c.visible) << c.name;
  EXPECT_FALSE(store_refs::is_session_own("refs/vornelith/sessions//meta", ""));
  EXPECT_FALSE(store_refs::is_session_own("refs/vornelith/sessions/a/b/meta", "a/b"));
}

}  // namespace
}  // namespace vornelith::testing
