// Merging a session into its parent branch after a real publish: the published checkpoint comes
// from the store into the work repository, origin receives the base fast-forward only, and the
// session branch leaves origin only while it still holds what was published.

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "publishing/session_publish.hpp"
#include "pull_requests_fixture.hpp"
#include "ruzorivuv/sync_points.hpp"

namespace vornelith::testing {
namespace {

class MergeToParent : public PullRequestTest {
 protected:
  // A mirrored session with one published checkpoint touching `file`; its id.
  std::string published_session(const std::string& file = "work.txt", const std::string& content = "done\n") {
    const auto id = add_session();
    published_tip = checkpoint(id, {{file, content}});
    publishing::session_publish::publish_session_branch(id, app_, false);
    EXPECT_EQ(tip(origin, "refs/heads/" + branch_of(id)), published_tip);
    drain();
    return id;
  }
  codec::Json merge(const std::string& id, const std::string& base, std::optional<bool> squash = std::nullopt,
                    std::optional<std::string> message = std::nullopt) {
    codec::Json args = {{"session_id", id}, {"base_branch", base}};
    if (squash) args["squash"] = *squash;
    if (message) args["squash_message"] = *message;
    return run("merge_to_parent", args);
  }
  std::string merge_fails(const std::string& id, const std::string& base, std::optional<bool> squash = std::nullopt,
                          std::optional<std::string> message = std::nullopt) {
    return failure_text([&] { merge(id, base, squash, message); });
  }
  std::string parents(const std::string& commit) { return git_ok(origin, {"log", "-1", "--format=%P", commit}); }
  std::string subject(const std::string& commit) { return git_ok(origin, {"log", "-1", "--format=%s", commit}); }

  std::string published_tip;
};

TEST_F(MergeToParent, FastForwardMergeCommitAndSquashReachOrigin) {
  struct Case {
    const char* name;
    bool origin_moves;  // someone else advanced main first
    std::optional<bool> squash;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"fast-forward", false, std::nullopt, std::nullopt},
      {"merge commit", true, false, std::string("ignored")},
      {"squash", true, true, std::string("  One change \n")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = published_session("work" + std::to_string(++n) + ".txt");
    const auto branch = branch_of(id);
    std::string before = *tip(origin, "refs/heads/main");
    if (c.origin_moves) before = push_from_elsewhere("main", "side" + std::to_string(n) + ".txt");
    const std::string result = merge(id, "main", c.squash, c.message).get<std::string>();
    EXPECT_EQ(tip(origin, "refs/heads/main"), result);
    EXPECT_EQ(tip(work, "refs/heads/main"), result);
    EXPECT_FALSE(tip(origin, "refs/heads/" + branch)) << "the session branch left origin";
    EXPECT_FALSE(tip(work, "refs/vornelith/merge-to-parent/" + short_sid_for_session_id(id)));
    if (!c.origin_moves) {
      EXPECT_EQ(result, published_tip);
    } else if (c.squash.value_or(false)) {
      EXPECT_EQ(parents(result), before);
      EXPECT_EQ(subject(result), "One change");
    } else {
      EXPECT_EQ(parents(result), before + " " + published_tip);
      EXPECT_EQ(subject(result), "Merge '" + branch + "' into main");
    }
    EXPECT_EQ(manager->get_session(id)->pr_state, "merged");
    EXPECT_EQ(events_seen(),
              (std::vector<std::string>{
                  R"(sessions:updated {"session_id":")" + id + R"(","pr_url":null,"pr_number":null,"pr_state":"merged"})",
                  R"(session:pr_updated {"session_id":")" + id + R"(","project_id":")" + project_id +
                      R"(","pr_url":null,"pr_number":null,"pr_state":"merged"})"}));
  }
}

TEST_F(MergeToParent, RefusalsLeaveTheBase) {
  const auto unpublished = add_session();
  const auto moved = published_session("moved.txt");
  push_from_elsewhere(branch_of(moved), "onto-branch.txt");
  const auto conflicting = published_session("README", "ours\n");
  push_from_elsewhere("main", "README");  // "theirs" on the same file
  const std::string main_before = *tip(origin, "refs/heads/main");
  struct Case {
    const char* name;
    std::string id;
    std::optional<bool> squash;
    std::optional<std::string> message;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing published", unpublished, std::nullopt, std::nullopt,
       "invalid_operation: Invalid operation: Nothing to merge: '" + branch_of(unpublished) +
           "' has no published checkpoint. Publish first, then merge."},
      {"the remote branch moved", moved, std::nullopt, std::nullopt,
       "invalid_operation: Invalid operation: Remote branch '" + branch_of(moved) +
           "' no longer matches its published checkpoint. Publish again before merging."},
      {"a blank squash message", conflicting, true, std::string(" \n\t"),
       "invalid_operation: Invalid operation: Enter a commit message before creating the squash merge."},
      {"a conflict", conflicting, false, std::nullopt,
       "git: Git error: CONFLICT: Merge has conflicts that need to be resolved."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_fails(c.id, "main", c.squash, c.message), c.error);
    EXPECT_EQ(tip(origin, "refs/heads/main"), main_before);
    EXPECT_EQ(tip(work, "refs/heads/main"), main_before);
    EXPECT_NE(manager->get_session(c.id)->pr_state, "merged");
  }
  EXPECT_TRUE(tip(origin, "refs/heads/" + branch_of(moved)));
  EXPECT_TRUE(drain().empty());
}

TEST_F(MergeToParent, BaseBehindOriginIsNotForcedAndTheSessionBranchIsNoBase) {
  // A base branch no strategy manages, whose local copy fell behind origin.
  git_ok(work, {"push", "-q", "origin", "main:release"});
  git_ok(work, {"fetch", "-q", "origin"});
  git_ok(work, {"branch", "release", "origin/release"});
  const auto id = published_session();
  const std::string theirs = push_from_elsewhere("release", "hotfix.txt");
  const std::string error = merge_fails(id, "release");
  EXPECT_TRUE(error.starts_with("git: Git error: Merge succeeded locally but push failed: ")) << error;
  EXPECT_TRUE(error.ends_with(". You may need to push manually.")) << error;
  EXPECT_EQ(tip(origin, "refs/heads/release"), theirs);
  EXPECT_TRUE(tip(origin, "refs/heads/" + branch_of(id))) << "the session branch stays";
  EXPECT_NE(manager->get_session(id)->pr_state, "merged");

  // The session's own branch as the base: refused before anything is fetched.
  const std::string seen = *tip(work, "refs/remotes/origin/main");
  push_from_elsewhere("main", "later.txt");
  EXPECT_EQ(merge_fails(id, branch_of(id)),
            "invalid_operation: Invalid operation: Cannot merge '" + branch_of(id) +
                "' into itself: choose the branch it should be merged into.");
  EXPECT_EQ(tip(work, "refs/remotes/origin/main"), seen);
  EXPECT_TRUE(tip(origin, "refs/heads/" + branch_of(id)));
}

TEST_F(MergeToParent, CommitsPushedOntoTheSessionBranchBeforeTheDeletionSurvive) {
  const auto id = published_session();
  const auto branch = branch_of(id);
  std::string theirs;
  bool inside = false;
  ruzorivuv::sync_points::ScopedObserver seam([&](std::string_view point) {
    if (point != "push: start" || inside || !theirs.empty()) return;
    inside = true;
    theirs = push_from_elsewhere(branch, "late.txt");
    inside = false;
  });
  const std::string result = merge(id, "main").get<std::string>();
  EXPECT_EQ(tip(origin, "refs/heads/main"), result);
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(tip(origin, "refs/heads/" + branch), theirs);
  EXPECT_EQ(manager->get_session(id)->pr_state, "merged");
}

TEST_F(MergeToParent, WithoutOriginTheMergeIsLocal) {
  const auto id = published_session();
  git_ok(work, {"remote", "remove", "origin"});
  const std::string main_on_origin = *tip(origin, "refs/heads/main");
  const std::string result = merge(id, "main").get<std::string>();
  EXPECT_EQ(result, published_tip);
  EXPECT_EQ(tip(work, "refs/heads/main"), result);
  EXPECT_EQ(tip(origin, "refs/heads/main"), main_on_origin);
  EXPECT_EQ(manager->get_session(id)->pr_state, "merged");
  EXPECT_EQ(drain().size(), 2u);
}

}  // namespace
}  // namespace vornelith::testing
