// The kill test: a helper program publishes a line, or fetches and reconciles diverged lines
// under a worktree, and is killed with SIGKILL at every sync point (before each ref write, around
// each push) and at seeded random times. After each kill both repositories pass `git fsck
// --full`, every checkpoint and WIP that existed is still reachable from a line, archive,
// published or WIP ref, and the next run succeeds (a publish after one fetch). The origin, a
// local bare repository, is served over HTTP so that its own ref writes happen in another
// process, as on any real remote (libgit2 writes a local path's refs inside the pushing process).

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "../environment/git_http_server.hpp"
#include "support/child_process.hpp"
#include "sync_fixture.hpp"

namespace vornelith::ruzorivuv {
namespace {

using environment::oid_to_hex;
using namespace vornelith::testing;
namespace stdfs = std::filesystem;

enum class Flow { Publish, Fetch };

// One store with its origin, built afresh for every run of the helper.
class Scenario {
 public:
  Scenario(const stdfs::path& root, Flow flow) : flow_(flow) {
    home = root / "home";
    bare = home / "repos/acme/widget";
    origin = root / "srv/origin.git";
    auto store = init_repo(bare, true);
    auto remote_repo = init_repo(origin, true);
    server = std::make_unique<environment::testing::GitHttpServer>(root / "srv");
    origin_url = server->url("origin.git");
    git_remote* remote = nullptr;
    EXPECT_EQ(git_remote_create(&remote, store.get(), "origin", origin_url.c_str()), 0);
    git_remote_free(remote);

    // Made alike in both repositories: the same commit on both sides.
    base = make_commit(store.get(), {{"f", "base"}}, {}, std::nullopt, "base\n\nVornelith-Kind: auto\n");
    EXPECT_EQ(make_commit(remote_repo.get(), {{"f", "base"}}, {}, std::nullopt, "base\n\nVornelith-Kind: auto\n"), base);
    tip = make_commit(store.get(), {{"f", "mine"}}, {base}, std::nullopt, "mine\n\nVornelith-Kind: auto\n");
    git_oid wip = make_commit(store.get(), {{"f", "dirty"}}, {tip}, std::nullopt, "wip\n\nVornelith-Kind: wip\n");
    set_ref(store.get(), line("l1"), tip);
    set_ref(store.get(), session_ref("payloads/" + oid_to_hex(tip)), make_commit(store.get(), {{".vorn/x", "1"}}));
    set_ref(store.get(), "refs/vornelith/wip/" + sid + "/w1", wip);
    git_oid meta = make_commit(store.get(), {{"meta.json", "1"}});
    set_ref(store.get(), session_ref("meta"), meta);
    existing = {base, tip, wip};

    auto wt = home / "w" / sid;
    stdfs::create_directories(wt.parent_path());
    auto r = git({"-C", bare.string(), "worktree", "add", "-q", "--detach", wt.string(), oid_to_hex(tip)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, wt.c_str()), 0);
    RepoPtr wt_repo(raw);
    git_reference* head = nullptr;
    EXPECT_EQ(git_reference_symbolic_create(&head, wt_repo.get(), "HEAD", line("l1").c_str(), 1, "attach"), 0);
    git_reference_free(head);

    if (flow == Flow::Fetch) {
      // Another device diverged l1 from here, added a line, moved the record and knows the session.
      remote_tip = make_commit(remote_repo.get(), {{"f", "theirs"}}, {base}, std::nullopt, "theirs\n\nVornelith-Kind: auto\n");
      remote_line = make_commit(remote_repo.get(), {{"g", "new"}}, {base}, std::nullopt, "new\n\nVornelith-Kind: auto\n");
      EXPECT_EQ(make_commit(remote_repo.get(), {{"meta.json", "1"}}), meta);
      set_ref(remote_repo.get(), line("l1"), remote_tip);
      set_ref(remote_repo.get(), line("l2"), remote_line);
      set_ref(remote_repo.get(), session_ref("meta"), make_commit(remote_repo.get(), {{"meta.json", "2"}}, {meta}));
      set_ref(remote_repo.get(), "refs/vornelith/users/devB/known/" + sid, make_commit(remote_repo.get(), {{"marker.json", "b"}}));
    }
  }

  std::string session_ref(const std::string& leaf) const { return "refs/vornelith/sessions/" + sid + "/" + leaf; }
  std::string line(const std::string& id) const { return session_ref("lines/" + id); }

  // The helper's command line for a flow ("publish", "fetch", "fetch-then-publish").
  std::vector<std::string> argv(const std::string& mode, long kill_at, bool libgit2) const {
    std::vector<std::string> a = {SYNC_KILL_HELPER, mode, bare.string(), origin_url, sid, "feature",
                                  std::to_string(kill_at), report().string()};
    if (libgit2) a.push_back("libgit2");
    return a;
  }
  stdfs::path report() const { return home.parent_path() / "report"; }
  std::string flow_mode() const { return flow_ == Flow::Publish ? "publish" : "fetch"; }
  std::string recovery_mode() const { return flow_ == Flow::Publish ? "fetch-then-publish" : "fetch"; }

  std::string sid = "0123456789abc";
  stdfs::path home, bare, origin;
  std::unique_ptr<environment::testing::GitHttpServer> server;
  std::string origin_url;
  git_oid base{}, tip{}, remote_tip{}, remote_line{};
  std::vector<git_oid> existing;

 private:
  Flow flow_;
};

RepoPtr open_repo(const stdfs::path& p) {
  git_repository* raw = nullptr;
  EXPECT_EQ(git_repository_open(&raw, p.c_str()), 0);
  return RepoPtr(raw);
}

// Commits reachable from the refs that keep checkpoints: lines, archives, published, WIPs.
std::set<std::string> reachable_checkpoints(const stdfs::path& bare) {
  auto repo = open_repo(bare);
  git_revwalk* raw = nullptr;
  EXPECT_EQ(git_revwalk_new(&raw, repo.get()), 0);
  environment::RevwalkPtr walk(raw);
  for (const char* glob : {"refs/vornelith/sessions/*/lines/*", "refs/vornelith/sessions/*/base-update-archive/*",
                           "refs/vornelith/sessions/*/published", "refs/vornelith/wip/*"}) {
    git_revwalk_push_glob(walk.get(), glob);
  }
  std::set<std::string> out;
  git_oid id;
  while (git_revwalk_next(&id, walk.get()) == 0) out.insert(oid_to_hex(id));
  return out;
}

// `git fsck --full` accepts the repository. Git's fsck expects every worktree's HEAD below
// refs/heads/, while a session worktree stands on its line by design: that one report (exit bit
// 8, refs) is the only one allowed; anything about objects, packs or other refs fails.
void expect_fsck(const stdfs::path& repo, const std::string& when) {
  auto r = git({"--git-dir", repo.string(), "fsck", "--full", "--no-dangling", "--no-progress"});
  bool only_session_heads = r.exit_code == 8;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("error")) continue;
    only_session_heads = only_session_heads && line.starts_with("error: worktrees/") &&
                         line.find("/HEAD points to something strange (refs/vornelith/sessions/") != std::string::npos;
  }
  EXPECT_TRUE(r.exit_code == 0 || only_session_heads) << when << ": fsck " << repo << ": " << r.err << r.out;
}

// Runs the helper; returns its wait status. With a delay, kills it from outside after it.
int run_helper(const Scenario& s, const std::vector<std::string>& argv,
               std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
  ChildProcess child(argv, {}, s.home.parent_path() / "helper.err");
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);  // the random moment is the point of the test
    child.signal(SIGKILL);
  }
  auto status = child.wait_exit(std::chrono::seconds(120));
  EXPECT_TRUE(status) << "helper did not end";
  return status.value_or(-1);
}

std::string read_text(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class KillTest : public ::testing::TestWithParam<Flow> {
 protected:
  // After a run that may have been killed: the repositories are sound, nothing that existed is
  // lost, and the next run completes with the expected result.
  void check_after(const Scenario& s, const std::string& when) {
    expect_fsck(s.bare, when);
    expect_fsck(s.origin, when);
    auto reachable = reachable_checkpoints(s.bare);
    for (const auto& id : s.existing) EXPECT_TRUE(reachable.contains(oid_to_hex(id))) << when << ": lost " << oid_to_hex(id);

    int status = run_helper(s, s.argv(s.recovery_mode(), 0, false));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << when << ": next run failed: " << read_text(s.home.parent_path() / "helper.err");
    auto store = open_repo(s.bare);
    auto origin = open_repo(s.origin);
    if (GetParam() == Flow::Publish) {
      EXPECT_EQ(ref_target(origin.get(), "refs/heads/feature"), s.tip) << when;
      EXPECT_EQ(ref_target(origin.get(), s.session_ref("published")), s.tip) << when;
      EXPECT_EQ(ref_target(store.get(), s.session_ref("published")), s.tip) << when;
      EXPECT_EQ(ref_target(store.get(), s.session_ref("publish-log")),
                ref_target(origin.get(), s.session_ref("publish-log")))
          << when;
    } else {
      EXPECT_EQ(ref_target(store.get(), s.line("l1")), s.remote_tip) << when;
      EXPECT_EQ(ref_target(store.get(), s.line("l2")), s.remote_line) << when;
      // The worktree stays on a line at the tip it had.
      auto wt = open_repo(s.home / "w" / s.sid);
      git_reference* head = nullptr;
      ASSERT_EQ(git_reference_lookup(&head, wt.get(), "HEAD"), 0);
      std::string target = git_reference_symbolic_target(head) ? git_reference_symbolic_target(head) : "";
      git_reference_free(head);
      EXPECT_TRUE(target.starts_with(s.session_ref("lines/"))) << when << ": " << target;
      EXPECT_EQ(ref_target(store.get(), target), s.tip) << when;
      auto now = reachable_checkpoints(s.bare);
      EXPECT_TRUE(now.contains(oid_to_hex(s.remote_tip)) && now.contains(oid_to_hex(s.remote_line))) << when;
    }
    for (const auto& id : s.existing) EXPECT_TRUE(reachable_checkpoints(s.bare).contains(oid_to_hex(id))) << when;
    // What the killed run left is gone.
    git_reference_iterator* it = nullptr;
    for (const char* glob : {"refs/vornelith/incoming/*", "refs/vornelith-push/*"}) {
      ASSERT_EQ(git_reference_iterator_glob_new(&it, store.get(), glob), 0);
      git_reference* left = nullptr;
      EXPECT_NE(git_reference_next(&left, it), 0) << when << ": scratch ref left " << (left ? git_reference_name(left) : "");
      git_reference_free(left);
      git_reference_iterator_free(it);
    }
    // Nor does the directory a killed fetch received its objects into (beside the sessions' own).
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(s.bare.parent_path() / (s.bare.filename().string() + ".session-objects"), ec))
      EXPECT_FALSE(e.path().filename().string().starts_with(".incoming-")) << when << ": left " << e.path();
    EXPECT_EQ(read_text(s.bare / "objects/info/alternates").find("incoming"), std::string::npos) << when;
    expect_fsck(s.bare, when + " (after the next run)");
  }
};

INSTANTIATE_TEST_SUITE_P(Flows, KillTest, ::testing::Values(Flow::Publish, Flow::Fetch),
                         [](const auto& info) { return info.param == Flow::Publish ? "Publish" : "FetchReconcile"; });

TEST_P(KillTest, EveryKillPointAndRandomTimesLeaveASoundStore) {
  HermeticHome hermetic;
  int round = 0;
  auto fresh = [&] { return Scenario(hermetic.home() / ("r" + std::to_string(round++)), GetParam()); };

  // A run without a kill counts the points and times the whole run.
  long points = 0;
  std::chrono::microseconds duration{};
  {
    Scenario s = fresh();
    auto start = std::chrono::steady_clock::now();
    int status = run_helper(s, s.argv(s.flow_mode(), 0, false));
    duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(s.home.parent_path() / "helper.err");
    points = std::stol(read_text(s.report()).substr(7));
    ASSERT_GT(points, 3);
  }

  for (long k = 1; k <= points; ++k) {
    Scenario s = fresh();
    int status = run_helper(s, s.argv(s.flow_mode(), k, false));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "point " << k << " did not kill";
    check_after(s, "killed at point " + std::to_string(k));
    if (HasFatalFailure()) return;
  }

  // Seeded random moments; libgit2 fetches, so no git program outlives the kill.
  std::mt19937 rng(20240501u + static_cast<unsigned>(GetParam() == Flow::Fetch));
  std::uniform_int_distribution<long> when(0, duration.count());
  for (int i = 0; i < 8; ++i) {
    Scenario s = fresh();
    auto delay = std::chrono::microseconds(when(rng));
    run_helper(s, s.argv(s.flow_mode(), 0, true), delay);
    check_after(s, "killed after " + std::to_string(delay.count()) + "us");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vornelith::ruzorivuv
