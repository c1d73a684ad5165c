// Commits others pushed onto a published session's branch: inspection, import as checkpoints
// (the worktree's uncommitted changes kept as a WIP first) and discard.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ruzorivuv/external_commits.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/publish.hpp"
#include "ruzorivuv/sync_points.hpp"
#include "sync_fixture.hpp"

namespace vornelith::ruzorivuv::publish {
namespace {

using environment::oid_to_hex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace vornelith::testing;

// The fixture starts each test with one published commit: the session's line, its published ref
// and the branch "feature" on origin agree on `tip`. A test then creates commits on origin, moves
// the branch to them, and checks which refs an inspection, import or discard changes.
class ExternalCommitsTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    tip = checkpoint({{"a.txt", "one\n"}});
    set_ref(repo.get(), line_ref(), tip);
    attach_worktree(line_ref());
    // Publishing comes last because it has to find the line ref already at `tip`; the tests rely
    // on `tip` being the published commit that remote commits are measured against.
    publish_session(bare, sid, "feature", auth, false);
  }
  // A commit made on origin by someone else.
  git_oid external(const std::map<std::string, std::string>& files, const std::vector<git_oid>& parents,
                   const std::string& message, int64_t time = 1710000000) {
    // Writes objects into origin without moving a branch, so a test has to call set_origin_ref
    // before the session can meet the commit. Parents must already exist in origin; an empty list
    // makes a root commit.
    auto o = open(origin);
    git_oid tree_id = make_tree(o.get(), files);
    git_tree* tree = nullptr;
    EXPECT_EQ(git_tree_lookup(&tree, o.get(), &tree_id), 0);
    environment::TreePtr t(tree);
    // `ps` holds borrowed pointers for libgit2, while `owned` keeps those commits alive until the
    // new commit is created.
    std::vector<environment::CommitPtr> owned;
    std::vector<const git_commit*> ps;
    for (const auto& p : parents) {
      git_commit* c = nullptr;
      EXPECT_EQ(git_commit_lookup(&c, o.get(), &p), 0);
      owned.emplace_back(c);
      ps.push_back(c);
    }
    git_signature* sig = nullptr;
    git_signature_new(&sig, "Alice Outside", "alice@example.invalid", time, 60);
    environment::SignaturePtr s(sig);
    git_oid id;
    // The null after the repository is the ref to update, so none moves. Author and committer
    // share one signature, which lets the import test see that only the committer is replaced.
    EXPECT_EQ(git_commit_create(&id, o.get(), nullptr, sig, sig, nullptr, message.c_str(), tree, ps.size(), ps.data()), 0);
    return id;
  }
  // A file that cannot be opened reads as an empty string, so expecting non-empty text also proves
  // that the file exists.
  std::string worktree_file(const std::string& name) {
    std::ifstream in(store_home / "w" / sid / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Looks in the session's store, not in origin: a commit made by external() is found here only
  // after its objects have been fetched.
  environment::CommitPtr store_commit(const git_oid& id) {
    git_commit* c = nullptr;
    EXPECT_EQ(git_commit_lookup(&c, repo.get(), &id), 0);
    return environment::CommitPtr(c);
  }

  git_oid tip;
};

TEST_F(ExternalCommitsTest, InspectionListsTheCommitsOldestFirst) {
  // An empty result means there is nothing external to report. The next line expects the same for
  // a branch that was not published.
  EXPECT_FALSE(inspect_external_commits_inner(bare, sid, "feature", auth));  // remote at the published tip
  EXPECT_FALSE(inspect_external_commits_inner(bare, sid, "other-branch", auth));
  // The message has padding and a body, yet the summary expected below is "Fix the thing": the
  // first line, trimmed. The empty message of the next commit gives an empty summary, not an
  // error.
  git_oid e1 = external({{"a.txt", "two\n"}}, {tip}, "  Fix the thing  \n\nbody\n");
  git_oid e2 = external({{"a.txt", "three\n"}}, {e1}, "");
  set_origin_ref("refs/heads/feature", e2);
  auto d = inspect_external_commits_inner(bare, sid, "feature", auth);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->published_oid, oid_to_hex(tip));
  EXPECT_EQ(d->remote_tip, oid_to_hex(e2));
  EXPECT_THAT(d->commits, ElementsAre(ExternalCommitInfo{oid_to_hex(e1), "Fix the thing", "Alice Outside", false},
                                      ExternalCommitInfo{oid_to_hex(e2), "", "Alice Outside", false}));
  EXPECT_TRUE(d->importable);
  // Inspection leaves the session's line alone but does write to the store: it brings the
  // remote-tracking ref up to the remote tip.
  EXPECT_EQ(store_ref("refs/remotes/origin/feature"), e2);
}

TEST_F(ExternalCommitsTest, AMergeOrABrokenHistoryBlocksImportButNotDiscard) {
  // The graph is tip, e1, merge, e3 along first parents, with the parentless `side` as the second
  // parent of the merge.
  git_oid e1 = external({{"a.txt", "two\n"}}, {tip}, "one\n");
  git_oid side = external({{"b.txt", "side\n"}}, {}, "side\n");
  git_oid merge = external({{"a.txt", "two\n"}, {"b.txt", "side\n"}}, {e1, side}, "merge\n");
  git_oid e3 = external({{"a.txt", "four\n"}, {"b.txt", "side\n"}}, {merge}, "after\n");
  set_origin_ref("refs/heads/feature", e3);
  auto d = inspect_external_commits_inner(bare, sid, "feature", auth);
  ASSERT_TRUE(d);
  // The three are e1, merge and e3. `side`, reachable only through the merge's second parent, is
  // not listed, so the merge sits at index 1.
  EXPECT_EQ(d->commits.size(), 3u);
  EXPECT_TRUE(d->commits[1].is_merge);
  EXPECT_EQ(d->first_merge_oid, oid_to_hex(merge));
  const std::string reason = "commit " + oid_to_hex(merge).substr(0, 8) + " is a merge commit, which Vornelith cannot import safely";
  EXPECT_EQ(d->import_block_reason, reason);
  EXPECT_EQ(thrown_text([&] { import_external_commits(bare, store_home, sid, "feature", auth); }),
            "cannot import external commits on refs/heads/feature: " + reason);
  EXPECT_EQ(origin_ref("refs/heads/feature"), e3);

  // Discard needs no importable history, since it only puts the branch and its tracking ref back
  // on `tip`. It returns true when there was something to drop, so the repeat call below returns
  // false.
  EXPECT_TRUE(discard_external_commits(bare, sid, "feature", auth));
  EXPECT_EQ(origin_ref("refs/heads/feature"), tip);
  EXPECT_EQ(store_ref("refs/remotes/origin/feature"), tip);
  EXPECT_FALSE(discard_external_commits(bare, sid, "feature", auth));

  // `side` has no parents, so `tip` is not among its ancestors and the reason differs from the
  // merge case.
  set_origin_ref("refs/heads/feature", side);  // an unrelated history
  d = inspect_external_commits_inner(bare, sid, "feature", auth);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->import_block_reason, "the remote branch is not a straight continuation of the last Vornelith publish");
  EXPECT_TRUE(discard_external_commits(bare, sid, "feature", auth));
  EXPECT_EQ(origin_ref("refs/heads/feature"), tip);
}

TEST_F(ExternalCommitsTest, ImportOntoTheCurrentLineKeepsDirtyEditsAsAWip) {
  // The time differs from the helper's default, so the later check on 1710000123 proves that the
  // author time is carried over.
  git_oid e1 = external({{"a.txt", "two\n"}}, {tip}, "Outside change\n", 1710000123);
  git_oid e2 = external({{"a.txt", "two\n"}, {"c.txt", "new\n"}}, {e1}, "no newline");
  set_origin_ref("refs/heads/feature", e2);
  // Uncommitted work in the worktree.
  std::ofstream(store_home / "w" / sid / "a.txt") << "dirty\n";
  // notes.txt is absent from `tip`, so finding it in the WIP shows that untracked files are kept
  // as well as edits to tracked ones.
  std::ofstream(store_home / "w" / sid / "notes.txt") << "untracked\n";

  auto out = import_external_commits(bare, store_home, sid, "feature", auth);
  ASSERT_TRUE(out);
  // The line still stands at the published tip, so the imported commits can go straight on top of
  // it.
  EXPECT_TRUE(out->advanced_current_line);
  EXPECT_EQ(out->imported_line_ref, line_ref());
  EXPECT_EQ(out->imported_count, 2u);
  git_oid imported = *environment::parse_full_oid(out->imported_tip);
  EXPECT_EQ(store_ref(line_ref()), imported);
  EXPECT_EQ(store_ref(worktree::published_ref_name(sid)), imported);
  // The branch ends on the rewritten commit, not on e2. The imported chain runs imported, first,
  // tip, so it does not contain e2 and the push replaces the outside commits instead of extending
  // them.
  EXPECT_EQ(origin_ref("refs/heads/feature"), imported);
  EXPECT_EQ(origin_ref(line_ref()), imported);
  EXPECT_EQ(origin_ref(worktree::published_ref_name(sid)), imported);

  // Same trees and authors; new parents and committer; the trailers added.
  auto second = store_commit(imported);
  auto first = store_commit(*git_commit_parent_id(second.get(), 0));
  EXPECT_EQ(*git_commit_parent_id(first.get(), 0), tip);
  EXPECT_EQ(*git_commit_tree_id(first.get()), *git_commit_tree_id(store_commit(e1).get()));
  EXPECT_STREQ(git_commit_author(first.get())->name, "Alice Outside");
  EXPECT_EQ(git_commit_author(first.get())->when.time, 1710000123);
  EXPECT_STREQ(git_commit_committer(first.get())->name, "Vornelith");
  // One blank line separates message and trailers whether or not the original ended in a newline,
  // as this message and "no newline" show. The trailer keeps the id of the commit before
  // rewriting.
  EXPECT_EQ(std::string(git_commit_message(first.get())),
            "Outside change\n\nVornelith-Kind: external\nVornelith-Imported-From-Oid: " + oid_to_hex(e1) + "\n");
  EXPECT_EQ(std::string(git_commit_message(second.get())),
            "no newline\n\nVornelith-Kind: external\nVornelith-Imported-From-Oid: " + oid_to_hex(e2) + "\n");
  EXPECT_TRUE(commit_is_vornelith_checkpoint(second.get()));

  // The worktree shows the imported tip; what it held before is a WIP on the old tip.
  EXPECT_EQ(worktree_file("a.txt"), "two\n");
  EXPECT_EQ(worktree_file("c.txt"), "new\n");
  ASSERT_TRUE(out->wip_ref);
  auto wip = store_commit(*store_ref(*out->wip_ref));
  // The WIP hangs off the old tip because the edits were made against that tree, not against the
  // imported one.
  EXPECT_EQ(*git_commit_parent_id(wip.get(), 0), tip);
  auto files = tree_files(repo.get(), *git_commit_tree_id(wip.get()));
  EXPECT_EQ(files["a.txt"], "dirty\n");
  EXPECT_EQ(files["notes.txt"], "untracked\n");
}

// Onto the current line the import moves the worktree too: a worktree it cannot open stops it
// before anything moves, or the next checkpoint would take the imported changes back out.
TEST_F(ExternalCommitsTest, AWorktreeThatCannotBeOpenedStopsAnImportOntoTheCurrentLine) {
  git_oid e1 = external({{"a.txt", "two\n"}}, {tip}, "Outside change\n");
  set_origin_ref("refs/heads/feature", e1);
  // Gone once the import chose the current line and wrote its commits.
  const std::filesystem::path w = store_home / "w" / sid, away = store_home / "w" / (sid + ".away");
  {
    // The inner scope removes the observer before the retry; otherwise the second import would
    // have its worktree renamed away too.
    sync_points::ScopedObserver seam([&](std::string_view p) {
      if (p == "external: commits written") std::filesystem::rename(w, away);
    });
    EXPECT_THAT(thrown_text([&] { import_external_commits(bare, store_home, sid, "feature", auth); }),
                HasSubstr("open the session's worktree before import"));
  }
  ASSERT_TRUE(std::filesystem::exists(away)) << "the import never reached the worktree";
  // The branch keeps the outside commit, while the line and the published refs stay at `tip`, so
  // the retry starts from the same state.
  EXPECT_EQ(origin_ref("refs/heads/feature"), e1);
  EXPECT_EQ(origin_ref(worktree::published_ref_name(sid)), tip);
  EXPECT_EQ(store_ref(line_ref()), tip);
  EXPECT_EQ(store_ref(worktree::published_ref_name(sid)), tip);

  // The worktree back, the same import goes through.
  std::filesystem::rename(away, w);
  auto out = import_external_commits(bare, store_home, sid, "feature", auth);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->advanced_current_line);
  EXPECT_EQ(worktree_file("a.txt"), "two\n");
}

TEST_F(ExternalCommitsTest, ImportTakesANewLineWhenTheCurrentOneMovedOn) {
  // `later` and e1 are both children of `tip`, so moving the line to the imported commit would
  // drop `later`. Only the ref moves here; the worktree files stay as they were, hence "one\n" at
  // the end.
  git_oid later = checkpoint({{"a.txt", "mine\n"}}, {tip});
  set_ref(repo.get(), line_ref(), later);
  git_oid e1 = external({{"a.txt", "theirs\n"}}, {tip}, "theirs\n");
  set_origin_ref("refs/heads/feature", e1);
  auto out = import_external_commits(bare, store_home, sid, "feature", auth);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->advanced_current_line);
  // The import leaves the worktree alone when it takes a new line, so there are no edits to set
  // aside.
  EXPECT_FALSE(out->wip_ref);
  EXPECT_NE(out->imported_line_ref, line_ref());
  EXPECT_TRUE(out->imported_line_ref.starts_with("refs/vornelith/sessions/" + sid + "/lines/"));
  EXPECT_EQ(store_ref(out->imported_line_ref), environment::parse_full_oid(out->imported_tip));
  EXPECT_EQ(store_ref(line_ref()), later);
  EXPECT_EQ(worktree_head(), line_ref());
  EXPECT_EQ(worktree_file("a.txt"), "one\n");
}

TEST_F(ExternalCommitsTest, RefusalsAndRacesPushNothing) {
  git_oid bad = external({{".vorn/scrollback", "x"}}, {tip}, "runtime files\n");
  set_origin_ref("refs/heads/feature", bad);
  EXPECT_THAT(thrown_text([&] { import_external_commits(bare, store_home, sid, "feature", auth); }),
              HasSubstr("contains Vornelith runtime files"));
  EXPECT_EQ(origin_ref(worktree::published_ref_name(sid)), tip);

  git_oid e1 = external({{"a.txt", "two\n"}}, {tip}, "two\n");
  git_oid e2 = external({{"a.txt", "three\n"}}, {e1}, "three\n");
  set_origin_ref("refs/heads/feature", e1);
  // The observer lives to the end of the test and fires in both calls below. Each sees e1 at its
  // check, then finds e2 on the branch before its push.
  sync_points::ScopedObserver seam([&](std::string_view p) {
    if (p == "external: remote checked") set_origin_ref("refs/heads/feature", e2);
  });
  const std::string raced = "external commits on refs/heads/feature: remote tip " + oid_to_hex(e2) +
                            " does not match locally-tracked published tip Some(\"" + oid_to_hex(tip) + "\")";
  EXPECT_EQ(thrown_text([&] { import_external_commits(bare, store_home, sid, "feature", auth); }), raced);
  EXPECT_EQ(origin_ref("refs/heads/feature"), e2);
  EXPECT_EQ(store_ref(line_ref()), tip);
  // The first race left the branch at e2; putting it back to e1 lets discard pass its check before
  // the observer moves the branch again.
  set_origin_ref("refs/heads/feature", e1);
  EXPECT_EQ(thrown_text([&] { discard_external_commits(bare, sid, "feature", auth); }), raced);
  // Discard must leave e2 in place: it had checked e1, and resetting now would drop a commit that
  // arrived afterwards.
  EXPECT_EQ(origin_ref("refs/heads/feature"), e2);
}

}  // namespace
}  // namespace vornelith::ruzorivuv::publish
