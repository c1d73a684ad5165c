// Each session's ref directories moved out of the store's git directory behind links, with the
// git program reading and writing through them as before.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/store_refs.hpp"
#include "common/subprocess.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/session_ref_dirs.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::ruzorivuv {
namespace {

namespace stdfs = std::filesystem;
using vornelith::testing::TempDir;

class StoreRefDirs : public ::testing::Test {
 protected:
  std::string git(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.argv = {"git", "--git-dir=" + store.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_AUTHOR_NAME", "T"},
                   {"GIT_AUTHOR_EMAIL", "t@example.test"}, {"GIT_COMMITTER_NAME", "T"},
                   {"GIT_COMMITTER_EMAIL", "t@example.test"}};
    ProcessResult r = run_process(options);
    EXPECT_TRUE(r.success()) << args.front() << ": " << r.err;
    return r.out;
  }
  void SetUp() override {
    ProcessOptions init;
    init.argv = {"git", "init", "-q", "--bare", store.string()};
    ASSERT_TRUE(run_process(init).success());
    tree = git({"mktree"});
    tree.pop_back();
    commit = git({"commit-tree", "-m", "c", tree});
    commit.pop_back();
    for (const auto& ref : refs) git({"update-ref", ref, commit});
  }

  environment::RepoPtr open_store() {
    environment::git2_init();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open_bare(&raw, store.c_str()), 0);
    return environment::RepoPtr(raw);
  }

  TempDir tmp;
  stdfs::path store = tmp.path() / "repos" / "widget";
  std::string tree, commit;
  const std::string a = "0123456789abc", b = "abcdefghjkmnp";
  const std::vector<std::string> refs = {
      "refs/heads/main", "refs/vornelith/sessions/" + a + "/meta", "refs/vornelith/sessions/" + a + "/lines/l1",
      "refs/vornelith/wip/" + a + "/w1", "refs/vornelith/sessions/" + b + "/meta",
      "refs/vornelith/sessions/not-a-session/meta", "refs/vornelith/merge-to-parent/" + a};
};

TEST_F(StoreRefDirs, EachSessionsDirectoriesMoveOutBehindLinksAndGitGoesThroughThem) {
  const std::string listed = git({"for-each-ref"});
  std::vector<std::string> failures;
  EXPECT_EQ(session_ref_dirs::split(store, &failures), 4u);
  EXPECT_TRUE(failures.empty());
  const stdfs::path home = tmp.path() / "repos" / "widget.session-refs";
  EXPECT_EQ(store_refs::session_refs_home(store), home);
  for (const auto& [kind, sid] : std::vector<std::pair<std::string, std::string>>{
           {"sessions", a}, {"wip", a}, {"sessions", b}}) {
    const stdfs::path at = store / "refs/vornelith" / kind / sid;
    EXPECT_TRUE(stdfs::is_symlink(at)) << at;
    EXPECT_EQ(stdfs::read_symlink(at), home / kind / sid);
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(home / kind / sid)));
  }
  // The program's other ref directories are links too, made before any ref is written there.
  for (auto dir : store_refs::kHiddenRefDirs) {
    EXPECT_TRUE(stdfs::is_symlink(store / std::string(dir))) << dir;
    EXPECT_EQ(stdfs::read_symlink(store / std::string(dir)), store_refs::hidden_ref_place(store, dir));
  }
  git({"update-ref", "refs/vornelith/incoming/run-1/sessions/" + b + "/meta", commit});
  EXPECT_TRUE(stdfs::is_regular_file(home / "refs/vornelith/incoming/run-1/sessions" / b / "meta"));
  git({"update-ref", "-d", "refs/vornelith/incoming/run-1/sessions/" + b + "/meta"});
  // Not a session's id: left where it is.
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(store / "refs/vornelith/sessions/not-a-session")));
  EXPECT_EQ(stdfs::status(home).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  // git lists, writes and deletes through them as before; a second pass moves nothing.
  EXPECT_EQ(git({"for-each-ref"}), listed);
  git({"update-ref", "refs/vornelith/sessions/" + a + "/lines/l2", commit});
  EXPECT_TRUE(stdfs::is_regular_file(home / "sessions" / a / "lines/l2"));
  git({"update-ref", "-d", "refs/vornelith/sessions/" + a + "/lines/l2"});
  EXPECT_TRUE(stdfs::is_symlink(store / "refs/vornelith/sessions" / a));
  EXPECT_EQ(session_ref_dirs::split(store), 0u);
  git({"pack-refs", "--all", "--prune"});
  EXPECT_EQ(git({"for-each-ref"}), listed);
  EXPECT_TRUE(stdfs::is_symlink(store / "refs/vornelith/sessions" / a));

  // The session's own places are the ones its links lead to, and only while they lead there.
  auto places = store_refs::own_ref_places(store, a);
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].first, stdfs::canonical(home / "sessions" / a));
  EXPECT_EQ(places[0].second, store / "refs/vornelith/sessions" / a);
  stdfs::remove(store / "refs/vornelith/wip" / a);
  stdfs::create_directory_symlink(tmp.path(), store / "refs/vornelith/wip" / a);
  EXPECT_EQ(store_refs::own_ref_places(store, a).size(), 1u);
  EXPECT_TRUE(store_refs::own_ref_places(store, "not-a-session").empty());

  // Its refs gone, a session's places and links go too; one that still holds a ref stays.
  // (Its refs lie packed now: the place holds no file, yet the refs are there.)
  git({"update-ref", "-d", "refs/vornelith/sessions/" + a + "/meta"});
  environment::RepoPtr repo = open_store();
  session_ref_dirs::remove_emptied(repo.get(), a);
  EXPECT_TRUE(stdfs::is_symlink(store / "refs/vornelith/sessions" / a));
  git({"update-ref", "-d", "refs/vornelith/sessions/" + a + "/lines/l1"});
  repo = open_store();
  session_ref_dirs::remove_emptied(repo.get(), a);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(store / "refs/vornelith/sessions" / a)));
  EXPECT_FALSE(stdfs::exists(home / "sessions" / a));
  EXPECT_TRUE(stdfs::is_symlink(store / "refs/vornelith/sessions" / b));
  EXPECT_NE(git({"for-each-ref"}).find("refs/vornelith/sessions/" + b + "/meta"), std::string::npos);
}

TEST_F(StoreRefDirs, ADirectoryWhosePlaceIsTakenStaysAndIsNamed) {
  const stdfs::path taken = store_refs::session_ref_place(store, "refs/vornelith/sessions", b);
  stdfs::create_directories(taken);
  std::vector<std::string> failures;
  EXPECT_EQ(session_ref_dirs::split(store, &failures), 3u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("is taken"), std::string::npos) << failures[0];
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(store / "refs/vornelith/sessions" / b)));
  EXPECT_NE(git({"for-each-ref"}).find("refs/vornelith/sessions/" + b + "/meta"), std::string::npos);
  // A link a pass cut short left at a place (it names itself) is made again.
  stdfs::remove(taken);
  stdfs::create_symlink(taken, taken);
  EXPECT_EQ(session_ref_dirs::split(store), 1u);
  EXPECT_TRUE(stdfs::is_symlink(store / "refs/vornelith/sessions" / b));
}

}  // namespace
}  // namespace vornelith::ruzorivuv
