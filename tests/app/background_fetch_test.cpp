// The blocking fetch of one repository and its session store, against local bare remotes.

#include <gtest/gtest.h>

#include "app/background_fetch.hpp"
#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "environment/git_links.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/tombstones.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tick_fixture.hpp"

namespace vornelith::app {
namespace {

using namespace tick_testing;
using testing::HermeticHome;
using testing::LogCapture;
using testing::TempDir;

class BackgroundFetchTest : public ::testing::Test {
 protected:
  BackgroundFetchTest() {
    environment::git2_init();
    remote_and_clone(tmp / "origin.git", tmp / "repo");
    options.store_home = tmp / "store";
    // The project's store, whose origin is a local remote of its own.
    stdfs::create_directories(tmp / "store-origin.git");
    git(tmp / "store-origin.git", {"init", "-q", "--bare"});
    stdfs::create_directories(bare);
    git(bare, {"init", "-q", "--bare"});
    git(bare, {"remote", "add", "origin", (tmp / "store-origin.git").string()});
    // One session record and one pending marker this device has not pushed yet.
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, bare.c_str()), 0);
    environment::RepoPtr repo(raw);
    ruzorivuv::SessionMeta meta;
    meta.session_id = sid;
    meta.short_sid = sid;
    ruzorivuv::session_meta::write_to_repo(repo.get(), sid, meta, "record");
    ruzorivuv::tombstone::write_device_known(bare, sid, "device-a");
  }
  std::string remote_refs() { return git(tmp / "store-origin.git", {"for-each-ref", "--format=%(refname)"}); }

  HermeticHome home;
  TempDir tmp;
  FetchOptions options;
  const std::string url = "https://example.invalid/owner/proj.git";
  const stdfs::path bare = tmp / "store" / "repos" / "owner" / "proj";
  const std::string sid = short_sid_from_uuid("0b6f8a4e-8c0d-4d3c-9a57-2f1d3c4b5a69");
  const environment::GitRemoteAuth credentials{"token", false, "example.invalid", std::nullopt};
};

TEST_F(BackgroundFetchTest, WithoutAUrlOnlyTheRepositoryIsFetched) {
  commit(tmp / "repo", "local", "x");  // ahead of origin: not fast-forwarded away
  LogCapture logs;
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto outcome = fetch_project_repository(tmp / "repo", credentials, none, true, options);
    EXPECT_TRUE(outcome.fetch_ok);
    EXPECT_FALSE(outcome.ruzorivuv_error);
  }
  EXPECT_FALSE(logs.contains("ruzorivuv project sync"));
  EXPECT_EQ(remote_refs(), "");
  // Store synchronisation switched off: the same.
  EXPECT_FALSE(fetch_project_repository(tmp / "repo", credentials, url, false, options).ruzorivuv_error);
  EXPECT_EQ(remote_refs(), "");
  auto excluded = git(tmp / "repo", {"rev-parse", "--git-path", "info/exclude"});
  EXPECT_TRUE(stdfs::exists(tmp / "repo" / excluded));
}

TEST_F(BackgroundFetchTest, ABaseBranchsOwnCommitsAreKeptBeforeTheTickMovesIt) {
  const auto repo = tmp / "repo";
  git(repo, {"push", "-q", "origin", "main:develop"});
  git(repo, {"checkout", "-q", "-b", "develop", "main"});
  commit(repo, "local.txt", "only here\n");
  const auto local_tip = git(repo, {"rev-parse", "develop"});
  git(repo, {"checkout", "-q", "main"});

  LogCapture logs;
  EXPECT_TRUE(fetch_project_repository(repo, std::nullopt, std::nullopt, false, options).fetch_ok);
  EXPECT_EQ(git(repo, {"rev-parse", "develop"}), git(repo, {"rev-parse", "origin/develop"}));
  const auto kept = "refs/vornelith/kept/develop/" + local_tip;
  EXPECT_EQ(git(repo, {"rev-parse", kept}), local_tip);
  EXPECT_TRUE(logs.contains("kept as " + kept)) << ::testing::PrintToString(logs.lines());
}

TEST_F(BackgroundFetchTest, AnUnopenableRepositoryFailsQuietly) {
  LogCapture logs;
  auto outcome = fetch_project_repository(tmp / "nothing", credentials, url, true, options);
  EXPECT_FALSE(outcome.fetch_ok);
  EXPECT_FALSE(outcome.ruzorivuv_error);
  EXPECT_FALSE(logs.contains("ruzorivuv project sync"));
}

TEST_F(BackgroundFetchTest, WithoutCredentialsNothingIsPushed) {
  auto outcome = fetch_project_repository(tmp / "repo", std::nullopt, url, true, options);
  EXPECT_TRUE(outcome.fetch_ok);
  EXPECT_FALSE(outcome.ruzorivuv_error);
  EXPECT_EQ(remote_refs(), "");
}

// A tool replaced the store's config and packed-refs by plain files, past their links (as an editor
// saves): the fetch puts them back behind their links with the tool's content, so running sandboxed
// agents read them again. A store no sandboxed session started in keeps its files as they are.
TEST_F(BackgroundFetchTest, TheStoresTopFilesArePutBackBehindTheirLinks) {
  fetch_project_repository(tmp / "repo", std::nullopt, url, true, options);
  EXPECT_FALSE(stdfs::is_symlink(bare / "config")) << "no sandboxed start: left as git made it";
  ASSERT_TRUE(environment::git_links::place_top_files(bare));
  for (const char* name : {"config", "packed-refs"}) {
    const std::string content = fs::read_file(bare / name) + "# the tool's\n";
    stdfs::remove(bare / name);
    fs::atomic_write(bare / name, content);
  }
  fetch_project_repository(tmp / "repo", std::nullopt, url, true, options);
  for (const char* name : {"config", "packed-refs"}) {
    EXPECT_EQ(stdfs::read_symlink(bare / name), store_refs::top_file_place(bare, name).filename() / name) << name;
    EXPECT_NE(fs::read_file(bare / name).find("# the tool's"), std::string::npos) << name;
  }
}

TEST_F(BackgroundFetchTest, WithCredentialsTheStoreIsPushed) {
  LogCapture logs;
  auto outcome = fetch_project_repository(tmp / "repo", credentials, url, true, options);
  EXPECT_TRUE(outcome.fetch_ok);
  EXPECT_FALSE(outcome.ruzorivuv_error);
  const std::string refs = remote_refs();
  EXPECT_NE(refs.find("refs/vornelith/sessions/" + sid + "/meta"), std::string::npos) << refs;
  EXPECT_NE(refs.find("refs/vornelith/users/device-a/known/" + sid), std::string::npos) << refs;

  // The marker and tombstone pushes of the deletion bookkeeping; a marker that is not here is
  // skipped.
  const std::string other = short_sid_from_uuid("11111111-2222-4333-8444-555555555555");
  ruzorivuv::tombstone::write_device_known(bare, other, "device-b");
  push_backfilled_known_marker(bare, other, "device-b", credentials, url);
  push_backfilled_known_marker(bare, other, "device-c", credentials, url);
  ruzorivuv::tombstone::write_session_tombstone(bare, other, std::nullopt, "test", false);
  push_promoted_tombstone(bare, other, credentials, url);
  const std::string after = remote_refs();
  EXPECT_NE(after.find("refs/vornelith/users/device-b/known/" + other), std::string::npos) << after;
  EXPECT_EQ(after.find("device-c"), std::string::npos) << after;
  EXPECT_NE(after.find("refs/vornelith/deleted/" + other), std::string::npos) << after;
}

TEST_F(BackgroundFetchTest, BothPushesFailingLeaveTheLifecycleError) {
  // Fetches still read the store's origin; every push goes nowhere.
  git(bare, {"config", "remote.origin.pushurl", (tmp / "no-such-remote.git").string()});
  auto outcome = fetch_project_repository(tmp / "repo", credentials, url, true, options);
  EXPECT_TRUE(outcome.fetch_ok);
  ASSERT_TRUE(outcome.ruzorivuv_error);
  EXPECT_EQ(outcome.ruzorivuv_error->rfind("ruzorivuv lifecycle push failed: ", 0), 0u) << *outcome.ruzorivuv_error;
  // A failing tombstone push is left for the next tick.
  ruzorivuv::tombstone::write_session_tombstone(bare, sid, std::nullopt, "test", false);
  push_promoted_tombstone(bare, sid, credentials, url);
  EXPECT_EQ(remote_refs(), "");
}

TEST_F(BackgroundFetchTest, AFailedStoreFetchSkipsThePushesAndHidesUserInfo) {
  git(bare, {"remote", "set-url", "origin", (tmp / "no-such-remote.git").string()});
  LogCapture logs;
  auto outcome = fetch_project_repository(tmp / "repo", credentials, "https://someone:s3cret@example.invalid/owner/proj.git",
                                          true, options);
  EXPECT_TRUE(outcome.fetch_ok);
  ASSERT_TRUE(outcome.ruzorivuv_error);
  EXPECT_EQ(remote_refs(), "");
  EXPECT_TRUE(logs.contains("url=https://example.invalid/owner/proj.git"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace
}  // namespace vornelith::app
