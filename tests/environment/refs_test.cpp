/*
 * Builds small repositories with the git program and checks what GitService, packed_ref_names and
 * ref_dir_names report about their refs, remotes and identity. The fixtures lay down commits,
 * branches and config first, then a service is opened on the same directory and its answers are
 * compared with ids taken from git or with literal values. Some tests keep one service open while
 * git goes on changing the repository, so they also require answers that follow the files as they
 * are now. Others open a new service after a change. The expected counts depend on the exact order
 * in which commits, pushes and resets run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "environment/git2.hpp"
#include "environment/git_service.hpp"
#include "git_fixture.hpp"

namespace vornelith::environment {
namespace {

using testing::git;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Gives tests a clone-like starting point in which local main and origin/main stand on the same
// commit c1. Commits made afterwards move only the local branch until a test pushes or writes the
// remote-tracking ref itself.
class RefsTest : public testing::GitTest {
 protected:
  // A repository with an "origin" remote (a bare repository) that has main pushed.
  std::filesystem::path repo_with_origin() {
    auto remote = init_repo("remote.git", true);
    auto repo = init_repo();
    git(repo, {"remote", "add", "origin", remote.string()});
    write(repo, "a.txt", "a\n");
    commit_all(repo, "c1");
    // The push also writes refs/remotes/origin/main in this repository, since adding the remote
    // above set its fetch refspec. Tests rely on that ref without fetching.
    git(repo, {"push", "-q", "origin", "main"});
    return repo;
  }
};

// Sets the lookups side by side on one repository where local and origin names deliberately point
// at different commits, so that each answer shows which ref was chosen.
TEST_F(RefsTest, IdsAndRevisions) {
  auto repo = repo_with_origin();
  auto c1 = head(repo);
  git(repo, {"branch", "x"});  // local x at c1
  // No file changes before this commit, yet c2 has to be a new commit on top of c1: the counts of
  // 1 and 0 further down rest on it.
  commit_all(repo, "c2");
  auto c2 = head(repo);
  // Writes the remote-tracking ref directly, without a push. Local x stays at c1 while origin/x is
  // at c2.
  git(repo, {"update-ref", "refs/remotes/origin/x", c2});
  git(repo, {"tag", "-a", "-m", "tag", "only-tag", c1});
  auto tag_object = git(repo, {"rev-parse", "refs/tags/only-tag"});
  // An annotated tag is an object with its own id. Were it equal to c1, the checks below could not
  // tell a peeled answer from an unpeeled one.
  ASSERT_NE(tag_object, c1);
  auto svc = GitService::open(repo.string());

  EXPECT_EQ(svc.resolve_branch_oid("x"), c2);  // origin/x wins over the local x
  // With no branch of this name on either side, the lookup goes on to the tag and gives the tag
  // object's id, not c1.
  EXPECT_EQ(svc.resolve_branch_oid("only-tag"), tag_object);
  EXPECT_THAT([&] { svc.resolve_branch_oid("nope"); },
              ::testing::ThrowsMessage<Error>(StartsWith("Git error: Cannot resolve ref 'nope': ")));
  EXPECT_EQ(svc.ref_tip_oid("refs/tags/only-tag"), tag_object);  // not peeled
  EXPECT_EQ(svc.ref_tip_oid("HEAD"), c2);
  EXPECT_EQ(svc.ref_tip_oid("refs/heads/nope"), std::nullopt);
  // This lookup reads the local branch alone: c1 here, where resolve_branch_oid gave c2 for the
  // same name.
  EXPECT_EQ(svc.branch_tip_oid("x"), c1);
  EXPECT_EQ(svc.branch_tip_oid("nope"), std::nullopt);
  // Accepts revision expressions as well as ref names, and reports an unknown one as an empty
  // optional where resolve_branch_oid throws.
  EXPECT_EQ(svc.resolve_ref_oid("HEAD~1"), c1);
  EXPECT_EQ(svc.resolve_ref_oid("main^{tree}"), git(repo, {"rev-parse", "main^{tree}"}));
  EXPECT_EQ(svc.resolve_ref_oid("no-such-rev"), std::nullopt);

  // Both names prefer origin: origin/x (c2) against origin/main (c1).
  EXPECT_EQ(svc.branch_ahead_behind("x", "main"), (BranchComparison{1, 0}));
  // Swapping the arguments swaps the counts: origin/main at c1 has nothing that origin/x lacks and
  // is one commit behind it.
  EXPECT_EQ(svc.branch_ahead_behind("main", "x"), (BranchComparison{0, 1}));
  EXPECT_THAT([&] { svc.branch_ahead_behind("main", "missing"); },
              ::testing::ThrowsMessage<Error>(StartsWith("Git error: Cannot resolve ref 'missing': ")));
  // The checked-out c2 has one commit that origin/main at c1 lacks, hence 1 and 0.
  EXPECT_EQ(svc.get_ref_divergence("origin/main"), std::make_pair(1u, 0u));
  // A name that does not resolve gives zeros instead of an error, so a caller cannot tell this
  // result from a ref level with HEAD.
  EXPECT_EQ(svc.get_ref_divergence("does-not-resolve"), std::make_pair(0u, 0u));
  EXPECT_EQ(svc.get_ref_divergence("main^{tree}"), std::make_pair(0u, 0u));  // not a commit
}

// Covers branch listing, the existence checks, the origin remote and the user identity, including
// what counts as having an origin.
TEST_F(RefsTest, BranchesRemotesAndIdentity) {
  auto repo = repo_with_origin();
  git(repo, {"branch", "feature/login"});
  // Creates the symbolic ref refs/remotes/origin/HEAD. list_remote_branches reports it as
  // origin/HEAD, whereas list_refs leaves it out in the HiddenNames test.
  git(repo, {"remote", "set-head", "origin", "main"});
  auto svc = GitService::open(repo.string());
  EXPECT_THAT(svc.list_local_branches(), UnorderedElementsAre("main", "feature/login"));
  EXPECT_THAT(svc.list_remote_branches(), UnorderedElementsAre("origin/main", "origin/HEAD"));
  EXPECT_TRUE(svc.local_branch_exists("feature/login"));
  EXPECT_FALSE(svc.local_branch_exists("nope"));
  // Takes the branch name without the "origin/" prefix. feature/login exists only locally, so the
  // same check is false for it.
  EXPECT_TRUE(svc.remote_branch_exists("main"));
  EXPECT_FALSE(svc.remote_branch_exists("feature/login"));
  EXPECT_TRUE(svc.has_origin_remote());
  EXPECT_EQ(svc.get_remote_url(), (tmp_.path() / "remote.git").string());

  auto plain = init_repo("plain");
  EXPECT_FALSE(GitService::open(plain.string()).has_origin_remote());
  EXPECT_EQ(GitService::open(plain.string()).get_remote_url(), std::nullopt);
  // A remote with only a push address, or with only refspecs, is as git itself sees it.
  git(plain, {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
  // A fetch refspec alone does not make an origin. The push address added next does, yet
  // get_remote_url still returns nothing, so a true has_origin_remote does not promise a URL to
  // fetch from.
  EXPECT_FALSE(GitService::open(plain.string()).has_origin_remote());
  git(plain, {"config", "remote.origin.pushurl", "https://example.test/push.git"});
  EXPECT_TRUE(GitService::open(plain.string()).has_origin_remote());
  EXPECT_EQ(GitService::open(plain.string()).get_remote_url(), std::nullopt);

  // Only the repository's own file counts, never the global identity.
  git(repo, {"config", "--global", "user.name", "Global Name"});
  git(repo, {"config", "--unset", "user.name"});
  // svc was opened before these config edits and still has to report them. The name is empty
  // although a global one is set, while the email comes from the repository's own file.
  auto [name, email] = svc.get_user_config();
  EXPECT_EQ(name, std::nullopt);
  EXPECT_EQ(email, "test@example.com");
  svc.set_user_config(std::string("New Name"), std::string("new@example.com"));
  EXPECT_EQ(git(repo, {"config", "--local", "user.name"}), "New Name");
  // An empty string removes the key rather than storing an empty value, which is why reading the
  // local name with git has to fail next.
  svc.set_user_config(std::string(""), std::string("other@example.com"));
  EXPECT_NE(testing::git_status_code(repo, {"config", "--local", "user.name"}), 0);
  EXPECT_EQ(git(repo, {"config", "--local", "user.email"}), "other@example.com");
  EXPECT_EQ(svc.get_user_config(), std::make_pair(std::optional<std::string>(), std::optional<std::string>("other@example.com")));
}

// The origin's URL as libgit2's remote lookup gives it (insteadOf applied), for comparison.
std::optional<std::string> looked_up_origin(const GitService& svc) {
  git_remote* remote = nullptr;
  if (git_remote_lookup(&remote, svc.repo(), "origin") < 0) return std::nullopt;
  // The owner takes the remote only after the lookup has succeeded, and frees it on return. The
  // URL pointer belongs to the remote, so it is copied into a string before that happens.
  RemotePtr owner(remote);
  const char* url = git_remote_url(remote);
  // A remote with only a push URL is found but has a null fetch URL, which becomes an empty
  // optional here.
  return url ? std::optional<std::string>(url) : std::nullopt;
}

// Checks get_remote_url twice for each URL: against a literal result, and against libgit2's own
// remote lookup, so that the two cannot drift apart.
TEST_F(RefsTest, OriginUrlRewrittenLikeTheRemoteLookup) {
  auto repo = init_repo();
  git(repo, {"config", "--global", "url.git@github.com:.insteadOf", "gh:"});
  git(repo, {"config", "url.https://mirror.test/.insteadOf", "https://x.test/"});
  git(repo, {"config", "url.https://deep.test/.insteadOf", "https://x.test/team/"});
  git(repo, {"config", "url.https://same.test/.insteadOf", "https://x.test/"});  // equal length: the first stays
  git(repo, {"config", "url.ssh://push.test/.pushInsteadOf", "https://p.test/"});
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://github.com/acme/app.git", "https://github.com/acme/app.git"},
      {"gh:acme/app", "git@github.com:acme/app"},                   // from the global file
      {"https://x.test/acme/app", "https://mirror.test/acme/app"},  // first of two equal prefixes
      {"https://x.test/team/app", "https://deep.test/app"},         // the longest prefix
      {"https://p.test/acme/app", "https://p.test/acme/app"},       // push rewrites are not fetch URLs
      {"", std::nullopt},
  };
  // Adds the remote once, so that it exists with its refspec. The loop then replaces only the URL,
  // as adding origin a second time would fail.
  git(repo, {"remote", "add", "origin", "https://placeholder.test/a/b"});
  for (const auto& c : cases) {
    git(repo, {"config", "remote.origin.url", c.url});
    auto svc = GitService::open(repo.string());
    EXPECT_EQ(svc.get_remote_url(), c.expected) << c.url;
    EXPECT_EQ(svc.get_remote_url(), looked_up_origin(svc)) << c.url;
  }
  // A push URL alone names no origin to fetch from.
  git(repo, {"config", "--unset", "remote.origin.url"});
  git(repo, {"config", "remote.origin.pushurl", "https://github.com/acme/app.git"});
  auto svc = GitService::open(repo.string());
  // The push URL is not used as a substitute for the missing fetch URL.
  EXPECT_EQ(svc.get_remote_url(), std::nullopt);
  EXPECT_EQ(looked_up_origin(svc), std::nullopt);
}

// Runs through three questions about branches on one repository. The steps build on each other:
// the merge checks move origin/main, and the orphan checks use the branches left by them.
TEST_F(RefsTest, CheckedOutMergedAndOrphanBranches) {
  auto repo = repo_with_origin();
  git(repo, {"branch", "in-worktree"});
  git(repo, {"branch", "gone-worktree"});
  git(repo, {"worktree", "add", "-q", (tmp_.path() / "wt").string(), "in-worktree"});
  git(repo, {"worktree", "add", "-q", (tmp_.path() / "wt2").string(), "gone-worktree"});
  // Deletes the directory behind git's back. The worktree's record stays in the main repository
  // until it is pruned, so is_branch_checked_out has to notice that the worktree itself is gone.
  std::filesystem::remove_all(tmp_.path() / "wt2");
  auto svc = GitService::open(repo.string());
  EXPECT_TRUE(svc.is_branch_checked_out("main"));
  EXPECT_TRUE(svc.is_branch_checked_out("in-worktree"));
  EXPECT_FALSE(svc.is_branch_checked_out("gone-worktree"));
  EXPECT_FALSE(svc.is_branch_checked_out("nope"));

  // Merged: equal to the target on origin, or an ancestor of it.
  git(repo, {"branch", "same"});
  // Both "same" and origin/main are at c1, the case of equal tips.
  EXPECT_TRUE(svc.is_branch_merged("same", "main"));
  git(repo, {"checkout", "-q", "-b", "ahead"});
  commit_all(repo, "ahead");
  git(repo, {"checkout", "-q", "main"});
  EXPECT_FALSE(svc.is_branch_merged("ahead", "main"));
  // Puts the commit of "ahead" on the remote's main and moves origin/main with it, while local
  // main stays at c1.
  git(repo, {"push", "-q", "origin", "ahead:main"});
  EXPECT_TRUE(svc.is_branch_merged("same", "main"));  // now an ancestor of origin/main
  // A missing branch or a missing target gives false, not an exception.
  EXPECT_FALSE(svc.is_branch_merged("never-created", "main"));
  EXPECT_FALSE(svc.is_branch_merged("same", "no-target"));

  // Orphan remote branch: no history shared with any base on origin.
  git(repo, {"checkout", "-q", "--orphan", "lonely"});
  write(repo, "lonely.txt", "l\n");
  // The first commit on an orphan branch has no parent, so "lonely" shares no commit with main.
  commit_all(repo, "lonely");
  git(repo, {"push", "-q", "origin", "lonely"});
  git(repo, {"checkout", "-q", "main"});
  git(repo, {"push", "-q", "origin", "same"});
  EXPECT_FALSE(svc.is_orphan_remote_branch("missing", {"main"}));
  // With no bases there is no history to share, so an existing remote branch counts as an orphan.
  // A missing branch is false whatever the bases are.
  EXPECT_TRUE(svc.is_orphan_remote_branch("same", {}));
  EXPECT_TRUE(svc.is_orphan_remote_branch("lonely", {"main", "absent"}));
  // An absent base is passed over and the search goes on to main, which contains c1, the tip of
  // origin/same. One related base is enough for false.
  EXPECT_FALSE(svc.is_orphan_remote_branch("same", {"absent", "main"}));
  EXPECT_FALSE(svc.is_orphan_remote_branch("main", {"main"}));
}

// Gives one repository a branch for each relation to an upstream: level, none, behind, ahead and
// unreadable. The last two and the one without an upstream are expected in the result.
TEST_F(RefsTest, UnpushedBranches) {
  auto repo = repo_with_origin();
  git(repo, {"branch", "-u", "origin/main"});
  // Has no upstream and therefore counts as unpushed, even though its commit c1 is already on
  // origin/main.
  git(repo, {"branch", "never-pushed"});
  // Only behind its upstream: not unpushed.
  git(repo, {"branch", "behind", "HEAD"});
  commit_all(repo, "c2");
  // Pushes c2 as the remote's "behind" while the local branch stays at c1, so it is 0 ahead and 1
  // behind.
  git(repo, {"push", "-q", "origin", "main:behind"});
  git(repo, {"branch", "-u", "origin/behind", "behind"});
  // Takes main back to c1. Left at c2, it would be one commit ahead of its upstream and would
  // appear in the result.
  git(repo, {"reset", "-q", "--hard", "origin/main"});
  // Ahead of its upstream.
  git(repo, {"checkout", "-q", "-b", "ahead", "--track", "origin/main"});
  commit_all(repo, "ahead");
  git(repo, {"checkout", "-q", "main"});
  // An upstream whose commit is missing: the count fails, so the branch counts as unpushed.
  git(repo, {"branch", "broken"});
  // The upstream is configured by hand, since "git branch -u" needs an existing remote-tracking
  // ref. That ref is then written as a plain file because git update-ref refuses an id whose
  // object is missing.
  git(repo, {"config", "branch.broken.remote", "origin"});
  git(repo, {"config", "branch.broken.merge", "refs/heads/broken"});
  std::filesystem::create_directories(repo / ".git/refs/remotes/origin");
  std::ofstream(repo / ".git/refs/remotes/origin/broken") << "0123456789012345678901234567890123456789\n";

  auto unpushed = GitService::open(repo.string()).unpushed_branches();
  EXPECT_THAT(unpushed, UnorderedElementsAre("never-pushed", "ahead", "broken"));
}

// ----- ref listing and the ref map -------------------------------------------------------------

class RefMapTest : public testing::GitTest {};

// Keeps order and duplicates, so a ref listed twice would fail the matchers that use these names.
std::vector<std::string> names_of(const std::vector<RefInfo>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.name);
  return out;
}

// Checks how list_refs and build_ref_map treat several refs on one commit, tags of different
// kinds, and a detached HEAD.
TEST_F(RefMapTest, LabelsAndHeadFlags) {
  auto repo = init_repo();
  auto c1 = commit_all(repo, "c1");
  git(repo, {"branch", "also-here"});
  auto c2 = commit_all(repo, "c2");
  git(repo, {"branch", "two"});
  git(repo, {"update-ref", "refs/remotes/origin/main", c2});
  git(repo, {"tag", "-a", "-m", "annotated", "release-1.0", c1});
  // Written with -w because the tag below needs an object that exists. It gives a tag that leads
  // to no commit.
  auto blob = git(repo, {"hash-object", "-w", "--stdin"});  // empty blob
  git(repo, {"tag", "on-blob", blob});

  auto svc = GitService::open(repo.string());
  auto refs = svc.list_refs();
  // Groups in order: local branches, remote-tracking branches, tags.
  ASSERT_EQ(refs.size(), 6u);
  // The local branches also-here, main and two take indexes 0 to 2, so origin/main is at 3 and the
  // two tags come after it.
  EXPECT_EQ(refs[3].ref_type, RefType::RemoteBranch);
  std::map<std::string, RefInfo> by_name;
  for (const auto& r : refs) by_name[r.name] = r;
  EXPECT_TRUE(by_name["main"].is_head);
  // is_head means that a local branch is at HEAD's commit, not that it is the one checked out:
  // "two" shares c2 with main. origin/main is at c2 as well but is not flagged.
  EXPECT_TRUE(by_name["two"].is_head);
  EXPECT_FALSE(by_name["also-here"].is_head);
  EXPECT_FALSE(by_name["origin/main"].is_head);
  EXPECT_EQ(by_name["release-1.0"].oid, c1);  // the commit, not the tag object
  EXPECT_EQ(by_name["release-1.0"].ref_type, RefType::Tag);
  // A tag that cannot be followed to a commit keeps the id of the object it points at.
  EXPECT_EQ(by_name["on-blob"].oid, blob);
  // Compares the text itself, so the field names, their order and the spelling "remote_branch" are
  // all fixed by this line.
  EXPECT_EQ(codec::to_json_text(by_name["origin/main"]),
            R"({"name":"origin/main","ref_type":"remote_branch","oid":")" + c2 + R"(","is_head":false})");

  auto map = svc.build_ref_map();
  // Labels on a commit are ordered: local branches, then remote-tracking ones, then HEAD. The
  // order of main and two between themselves is left open. Tag labels carry a "tag: " prefix, as
  // the next check shows.
  EXPECT_THAT(map[c2], ElementsAre(::testing::AnyOf("main", "two"), ::testing::AnyOf("main", "two"), "origin/main", "HEAD"));
  EXPECT_THAT(map[c1], ElementsAre("also-here", "tag: release-1.0"));

  // Detached at main's commit: main keeps is_head, and "HEAD" follows the branch labels.
  git(repo, {"branch", "-D", "two"});
  git(repo, {"update-ref", "-d", "refs/remotes/origin/main"});
  git(repo, {"checkout", "-q", "--detach", "main"});
  auto svc2 = GitService::open(repo.string());
  auto refs2 = svc2.list_refs();
  EXPECT_TRUE(std::find_if(refs2.begin(), refs2.end(), [](const RefInfo& r) { return r.name == "main"; })->is_head);
  EXPECT_THAT(svc2.build_ref_map()[c2], ElementsAre("main", "HEAD"));
}

// Shows that the listing and the ref map hide different names, so a change to one rule must not be
// copied blindly to the other.
TEST_F(RefMapTest, HiddenNames) {
  auto repo = init_repo();
  auto c = commit_all(repo, "c1");
  for (const char* ref : {"refs/heads/vornelith/config", "refs/heads/vornelith/deleted/abc", "refs/heads/vornelith/configs",
                          "refs/remotes/origin/vornelith/config", "refs/remotes/upstream/vornelith/config",
                          "refs/remotes/origin/vornelith/deleted/x", "refs/remotes/upstream/vornelith/deleted/y",
                          "refs/remotes/origin/HEAD-fix", "refs/remotes/origin/kept"})
    git(repo, {"update-ref", ref, c});
  git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/kept"});

  auto svc = GitService::open(repo.string());
  // vornelith/config is hidden as a whole name, so vornelith/configs stays. The listing drops the
  // config and deleted/ names under upstream as well as origin, and also drops origin/HEAD-fix.
  EXPECT_THAT(names_of(svc.list_refs()), UnorderedElementsAre("main", "vornelith/configs", "origin/kept"));
  // The map hides the vornelith names locally and under origin but keeps those of upstream.
  // origin/HEAD-fix is missing here too.
  EXPECT_THAT(svc.build_ref_map()[c], UnorderedElementsAre("main", "vornelith/configs", "origin/kept",
                                                           "upstream/vornelith/config", "upstream/vornelith/deleted/y",
                                                           "HEAD"));
  // A branch named exactly vornelith/deleted (no slash after it) is shown.
  git(repo, {"update-ref", "-d", "refs/heads/vornelith/deleted/abc"});
  // The ref below it had to be deleted first, because git does not allow
  // refs/heads/vornelith/deleted and refs/heads/vornelith/deleted/abc at the same time.
  git(repo, {"update-ref", "refs/heads/vornelith/deleted", c});
  EXPECT_THAT(names_of(GitService::open(repo.string()).list_refs()),
              UnorderedElementsAre("main", "vornelith/configs", "vornelith/deleted", "origin/kept"));
}

// HEAD names a branch without commits here. Both calls must cope with that and return nothing, not
// even a "HEAD" label.
TEST_F(RefMapTest, FreshRepositoryIsEmpty) {
  auto repo = init_repo();
  auto svc = GitService::open(repo.string());
  EXPECT_TRUE(svc.list_refs().empty());
  EXPECT_TRUE(svc.build_ref_map().empty());
}

// Feeds packed-refs text straight to the parser. Header lines and "^" lines with peeled ids give
// no name, a last line without a newline still counts, a carriage return is cut off, and lines
// with no space or nothing after it are skipped.
TEST(PackedRefNamesTest, NamesOfEveryRefLineAlone) {
  struct Case {
    const char* text;
    std::vector<std::string_view> names;
  } cases[] = {
      {"", {}},
      {"# pack-refs with: peeled fully-peeled sorted \n", {}},
      {"1111111111111111111111111111111111111111 refs/heads/a\n^2222222222222222222222222222222222222222\n"
       "3333333333333333333333333333333333333333 refs/tags/t",
       {"refs/heads/a", "refs/tags/t"}},
      {"4444444444444444444444444444444444444444 refs/heads/crlf\r\n\n\nno-space\nid \n", {"refs/heads/crlf"}},
  };
  for (const auto& c : cases) EXPECT_EQ(packed_ref_names(c.text), c.names) << c.text;
}

// The names below a ref directory, loose and packed, each once; a missing directory is none.
TEST_F(RefsTest, RefDirNamesLooseAndPacked) {
  auto path = init_repo("store.git", true);
  auto work = init_repo();
  write(work, "a.txt", "a\n");
  commit_all(work, "c1");
  const std::string c = head(work);
  // Fetches without a destination, which brings the commit into the store but creates no branch.
  // update-ref needs the object to be there.
  git(path, {"fetch", "-q", work.string(), "main"});
  for (const char* sid : {"aaaaaaaaaaaaa", "bbbbbbbbbbbbb"})
    git(path, {"update-ref", std::string("refs/vornelith/sessions/") + sid + "/lines/x", c});
  // Moves the refs of the first two sessions into the packed-refs file. Refs written after this
  // are loose.
  git(path, {"pack-refs", "--all"});
  git(path, {"update-ref", "refs/vornelith/sessions/ccccccccccccc/meta", c});
  // This session now has a packed ref and a loose one, and must still be named once.
  git(path, {"update-ref", "refs/vornelith/sessions/aaaaaaaaaaaaa/meta", c});
  // Shares the leading text "sessions" but is another directory, so matching has to stop at the
  // slash.
  git(path, {"update-ref", "refs/vornelith/sessionsX/ddddddddddddd/meta", c});
  RepoPtr repo = open_repository(path.string());
  // Only the first path part below the directory is returned, without "/lines/x" or "/meta". The
  // vectors are compared in order, so the result must also be sorted across loose and packed refs.
  EXPECT_EQ(ref_dir_names(repo.get(), "refs/vornelith/sessions"),
            (std::vector<std::string>{"aaaaaaaaaaaaa", "bbbbbbbbbbbbb", "ccccccccccccc"}));
  EXPECT_TRUE(ref_dir_names(repo.get(), "refs/vornelith/deleted").empty());
}

}  // namespace
}  // namespace vornelith::environment
