// A sandboxed session's repo_git view over a real repository holding the refs of two sessions: it
// lists the shared refs and the session's own alone, and an object name reaching the other
// session's objects (a commit, a blob, a prefix, a revision around one) is found before git runs;
// which elements git may take as object names, and the options that list beyond the refs.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "mcp/repo_git_args.hpp"
#include "mcp/repo_git_view.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing {
namespace {

namespace stdfs = std::filesystem;
using mcp::repo_git_tool::object_name_texts;
using mcp::repo_git_tool::validate_view_args;
using mcp::repo_git_view::View;

TEST(RepoGitViewArgs, TheElementsGitMayTakeAsObjectNames) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Values of options that take counts, dates or formats, short options, and paths are none.
      {{"log", "--max-count", "2000", "-n", "2024", "-U5", "--since=2024-01-01", "--format=%H", "abc1234", "--", "deadbeef"},
       {"abc1234"}},
      {{"blame", "-L", "10,20", "--ignore-rev", "abcd1234", "file.txt"}, {"abcd1234", "file.txt"}},
      // Options whose value is an object, whichever way the value is given.
      {{"for-each-ref", "--contains", "abcd1234", "--format=%(refname)", "--points-at=beef1234", "--no-merged", "cafe"},
       {"abcd1234", "beef1234", "cafe"}},
      {{"log", "--find-object", "abcd1234", "--ancestry-path=beef1234"}, {"abcd1234", "beef1234"}},
      {{"rev-parse", "--disambiguate=abcd"}, {"abcd"}},
      {{"ls-files", "--with-tree", "feed1234"}, {"feed1234"}},
      // grep's pattern is none; what follows it is.
      {{"grep", "deadbeef", "cafe1234"}, {"cafe1234"}},
      {{"grep", "-e", "dead", "cafe1234"}, {"cafe1234"}},
      // An option unknown here keeps its value.
      {{"log", "--some-option=abcd1234"}, {"abcd1234"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(object_name_texts(c.args), c.expected) << fmt::format("{}", fmt::join(c.args, " "));
}

TEST(RepoGitViewArgs, ListingsBeyondTheRefsAreRefused) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"cat-file", "--batch-all-objects", "--batch-check"}, true},
      {{"cat-file", "--batch-all", "--batch-check"}, true},
      {{"cat-file", "--batch-a"}, true},
      {{"rev-list", "--alternate-refs"}, true},
      {{"log", "--alt"}, true},
      {{"cat-file", "--batch"}, false},
      {{"cat-file", "--batch-check"}, false},
      {{"log", "--all"}, false},
      {{"log", "--", "--alternate-refs"}, false},
  };
  for (const auto& [args, refused] : cases)
    EXPECT_EQ(validate_view_args(args).has_value(), refused) << fmt::format("{}", fmt::join(args, " "));
}

class RepoGitView : public ::testing::Test {
 protected:
  std::string git(const std::vector<std::string>& args, const stdfs::path& git_dir = {}) {
    ProcessOptions options;
    options.argv = {"git"};
    if (!git_dir.empty()) options.argv.push_back("--git-dir=" + git_dir.string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = stdfs::exists(repo) ? repo : root;
    options.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "T"}, {"GIT_AUTHOR_EMAIL", "t@example.test"},
                   {"GIT_COMMITTER_NAME", "T"}, {"GIT_COMMITTER_EMAIL", "t@example.test"}};
    ProcessResult r = run_process(options);
    EXPECT_TRUE(r.success()) << fmt::format("{}", fmt::join(args, " ")) << ": " << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A commit on `parent` whose tree holds one file, without moving HEAD.
  std::string commit_of(const std::string& parent, const std::string& text) {
    fs::atomic_write(root / "blob.txt", text);
    const std::string blob = git({"hash-object", "-w", (root / "blob.txt").string()});
    ProcessOptions options;
    options.argv = {"git", "mktree"};
    options.cwd = repo;
    options.stdin_data = "100644 blob " + blob + "\tfile.txt\n";
    const std::string tree = run_process(options).out.substr(0, 40);
    return git({"commit-tree", tree, "-p", parent, "-m", "commit"});
  }

  void SetUp() override {
    git({"init", "-q", "-b", "main", repo.string()});
    fs::atomic_write(repo / "README.md", "shared\n");
    git({"add", "README.md"});
    git({"commit", "-q", "-m", "shared"});
    shared = git({"rev-parse", "HEAD"});
    git({"update-ref", "refs/remotes/origin/main", shared});
    git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    git({"update-ref", "refs/vornelith/base/main", shared});
    own = commit_of(shared, "OWN-MARK\n");
    git({"update-ref", "refs/vornelith/sessions/" + kOwn + "/lines/l1", own});
    git({"update-ref", "refs/vornelith/wip/" + kOwn + "/w1", own});
    other = commit_of(shared, "OTHER-MARK\n");
    other_blob = git({"rev-parse", other + ":file.txt"});
    git({"update-ref", "refs/vornelith/sessions/" + kOther + "/lines/l1", other});
    git({"update-ref", "refs/vornelith/incoming/run1/sessions/" + kOwn + "/lines/l1", other});
    // Refs of the program's other kinds that hold the session's id where a session's own refs do:
    // none is the session's own.
    for (const std::string& kind : {"merge-to-parent", "deleted", "local/codec-migrated"})
      git({"update-ref", "refs/vornelith/" + kind + "/" + kOwn, other});
    for (const std::string& kind : {"incoming", "kept", "users", "outbox"})
      git({"update-ref", "refs/vornelith/" + kind + "/" + kOwn + "/x", other});
    git({"update-ref", "refs/vornelith-push/" + kOwn + "/0", other});
    git({"update-ref", "refs/vornelith/reviews/" + kOwn + "/at", own});
    git({"pack-refs", "--all"});
  }

  View make() { return View::make(root / "views", repo / ".git", repo / ".git", false, kOwn); }

  const std::string kOwn = "ownsession001";
  const std::string kOther = "othersession1";
  TempDir tmp;
  stdfs::path root = tmp.path();
  stdfs::path repo = root / "store";
  std::string shared, own, other, other_blob;
};

TEST_F(RepoGitView, ListsTheSharedRefsAndTheSessionsOwnAlone) {
  stdfs::path dir;
  {
    View view = make();
    dir = view.dir();
    // The checkout's index, as a copy of the view's own.
    EXPECT_EQ(view.index(), dir / "index");
    EXPECT_EQ(fs::read_file(view.index()), fs::read_file(repo / ".git" / "index"));
    EXPECT_EQ(git({"for-each-ref", "--format=%(refname)"}, dir),
              "refs/heads/main\nrefs/remotes/origin/HEAD\nrefs/remotes/origin/main\nrefs/vornelith/base/main\n"
              "refs/vornelith/reviews/" + kOwn + "/at\nrefs/vornelith/sessions/" + kOwn +
                  "/lines/l1\nrefs/vornelith/wip/" + kOwn + "/w1");
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}, dir), "refs/heads/main");
    const std::string all = git({"log", "--all", "--format=%H"}, dir);
    EXPECT_NE(all.find(own), std::string::npos);
    EXPECT_EQ(all.find(other), std::string::npos) << all;
    // The objects are the repository's own.
    EXPECT_EQ(git({"show", "HEAD:README.md"}, dir), "shared");
  }
  EXPECT_FALSE(stdfs::exists(dir));
}

// A detached HEAD reads as the checkout's own (detached, with its history), at a commit the view's
// refs reach; at another session's commit it names nothing.
TEST_F(RepoGitView, ADetachedHeadIsItsCommitWhereTheViewReachesIt) {
  const std::string older = commit_of(shared, "SHARED-OLDER\n");
  git({"update-ref", "refs/heads/main", commit_of(older, "SHARED-NEWER\n")});
  for (const auto& [at, shown] : std::vector<std::pair<std::string, bool>>{{older, true}, {own, true}, {other, false}}) {
    git({"update-ref", "--no-deref", "HEAD", at});
    View view = make();
    const std::string head = fs::read_file(view.dir() / "HEAD");
    if (shown) {
      EXPECT_EQ(head, at + "\n");
      EXPECT_EQ(git({"rev-parse", "HEAD"}, view.dir()), at);
      const std::string status = git({"--work-tree=" + repo.string(), "status"}, view.dir());
      EXPECT_EQ(status.find("On branch"), std::string::npos) << status;
      EXPECT_EQ(status.find("No commits yet"), std::string::npos) << status;
    } else {
      EXPECT_EQ(head, "ref: refs/heads/unavailable-in-this-session\n");
      EXPECT_EQ(head.find(other), std::string::npos);
    }
  }
}

// The walk that tells whether a tree or blob is reachable searches the trees of the newest 2,000
// commits: an older one is refused as unchecked, whoever holds it, while commits are walked
// further and a blob of a newer commit passes.
TEST_F(RepoGitView, TheReachabilityWalkIsBounded) {
  std::string script = "reset refs/heads/main\nfrom " + shared + "\n";
  for (int i = 0; i < 2100; ++i)
    script += fmt::format("commit refs/heads/main\ncommitter T <t@example.test> {} +0000\ndata 2\nc\n"
                          "M 100644 inline deep.txt\ndata {}\n{}\n\n",
                          1700000000 + i, std::to_string(i).size() + 1, i);
  ProcessOptions options;
  options.argv = {"git", "fast-import", "--quiet"};
  options.cwd = repo;
  options.stdin_data = script;
  ASSERT_TRUE(run_process(options).success());
  const std::string oldest_blob = git({"rev-parse", "main~2099:deep.txt"});
  const std::string newest_blob = git({"rev-parse", "main:deep.txt"});
  const std::string oldest_commit = git({"rev-parse", "main~2099"});
  View view = make();
  auto old_found = mcp::repo_git_view::foreign_object(view, {oldest_blob});
  ASSERT_TRUE(old_found.has_value());
  EXPECT_NE(old_found->find("could not be checked"), std::string::npos) << *old_found;
  EXPECT_FALSE(mcp::repo_git_view::foreign_object(view, {newest_blob}).has_value());
  EXPECT_FALSE(mcp::repo_git_view::foreign_object(view, {oldest_commit}).has_value());
  EXPECT_TRUE(mcp::repo_git_view::foreign_object(view, {other}).has_value());
}

TEST_F(RepoGitView, AnObjectNameReachingAnotherSessionsObjectsIsFound) {
  View view = make();
  const std::string shared_tree = git({"rev-parse", shared + "^{tree}"});
  const std::string shared_blob = git({"rev-parse", shared + ":README.md"});
  const std::string own_blob = git({"rev-parse", own + ":file.txt"});
  struct Case {
    std::vector<std::string> names;
    bool foreign;
  };
  const std::vector<Case> cases = {
      {{other}, true},
      {{other.substr(0, 7)}, true},
      {{other.substr(0, 4)}, true},
      {{other_blob}, true},
      {{other + ":file.txt"}, true},
      {{"HEAD.." + other.substr(0, 12)}, true},
      {{"v1-2-g" + other.substr(0, 8)}, true},
      {{"main", other.substr(0, 10) + "^{tree}"}, true},
      {{"--find-object=" + other.substr(0, 9)}, true},
      {{own}, false},
      {{own_blob, own.substr(0, 8)}, false},
      {{shared, shared_tree, shared_blob}, false},
      {{"HEAD~1", "main", "refs/vornelith/sessions/" + kOther + "/lines/l1"}, false},
      {{"a-word-with-no-id"}, false},
      {{std::string(41, 'a')}, false},
  };
  for (const auto& c : cases) {
    auto found = mcp::repo_git_view::foreign_object(view, c.names);
    EXPECT_EQ(found.has_value(), c.foreign) << fmt::format("{}", fmt::join(c.names, " ")) << ": " << found.value_or("");
  }
  // Upper case is the same object to git.
  std::string upper = other.substr(0, 10);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(mcp::repo_git_view::foreign_object(view, {upper}).has_value()) << upper;
  // Too many names to look up is a refusal, not a pass.
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back(fmt::format("{:04x}beef", i));
  EXPECT_TRUE(mcp::repo_git_view::foreign_object(view, many).has_value());
}

}  // namespace
}  // namespace vornelith::testing
