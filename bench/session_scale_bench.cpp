// Times the started program with many sessions in one project against the same with few: creating
// a sandboxed session with its first checkpoint, a checkpoint of a session, and listing the
// sessions (per session listed), each among 10 sessions and among 300 (rounds at each size,
// medians). Target: among 300 within 1.2x of among 10 for each. Each session is checked to have
// taken the started program's road (its record in the store, its own object directory, the
// sandbox's mode as the program reports it); exits non-zero on another road or a missed target.
//
//   build/bin/vornelith_session_scale_bench [--sessions=N] [--rounds=R] [--no-namespaces]
//   (N sessions at the large size, 300 by default; R rounds at each size, 7 by default)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
using namespace vornelith::testing::e2e;
using Clock = std::chrono::steady_clock;

int g_sessions = 300;
int g_rounds = 7;
bool g_no_namespaces = false;
constexpr int kFew = 10;
constexpr double kTarget = 1.2;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  double create = 0;      // a new sandboxed session with its first checkpoint
  double checkpoint = 0;  // a checkpoint of an existing session
  double list = 0;        // listing the sessions, per session
};

class Scale {
 public:
  Scale(const stdfs::path& root) : origin_(make_origin(root)), device_(root / "device") {
    device_.add_git_config(origin_.rewrite());
    if (g_no_namespaces) device_.no_user_namespaces = true;
    device_.start();
    project_ = set_up_project(device_, origin_, write_agent_script(root));
  }

  std::string mode() {
    Json status = device_.remote().call("get_sandbox_status");
    return status["namespaces"] == true ? "namespaces" : "no namespaces (" + status["namespaces_cause"].dump() + ")";
  }

  // A sandboxed session with its first checkpoint; checked to lie on the program's road.
  double add(bool check) {
    const auto at = Clock::now();
    Session s = create_session(device_, project_, true);
    fs::atomic_write(s.worktree / ("f" + std::to_string(sessions_.size()) + ".txt"), "x\n");
    device_.remote().call("create_session_checkpoint", {{"session_id", s.id}, {"title", "t"}, {"description", "d"}});
    const double took = seconds_since(at);
    if (check) check_road(s);
    sessions_.push_back(s);
    return took;
  }

  double checkpoint(const Session& s) {
    fs::atomic_write(s.worktree / "edited.txt", std::to_string(++edits_) + "\n");
    const auto at = Clock::now();
    device_.remote().call("create_session_checkpoint", {{"session_id", s.id}, {"title", "t"}, {"description", "d"}});
    return seconds_since(at);
  }

  double list_per_session() {
    const auto at = Clock::now();
    Json listed = device_.remote().call("list_sessions");
    const double took = seconds_since(at);
    size_t n = listed.is_array() ? listed.size() : listed.value("sessions", Json::array()).size();
    if (n < sessions_.size()) fail("listed " + std::to_string(n) + " of " + std::to_string(sessions_.size()) + " sessions");
    return took / static_cast<double>(std::max<size_t>(n, 1));
  }

  Figures measure() {
    Figures f;
    std::vector<double> create, checkpoints, lists;
    for (int r = 0; r < g_rounds; ++r) {
      create.push_back(add(true));
      checkpoints.push_back(checkpoint(sessions_[static_cast<size_t>(r) % sessions_.size()]));
      lists.push_back(list_per_session());
    }
    return {median(create), median(checkpoints), median(lists)};
  }

  void grow_to(int n) {
    while (static_cast<int>(sessions_.size()) < n) add(false);
  }

  size_t size() const { return sessions_.size(); }
  bool failed() const { return failed_; }

 private:
  void fail(const std::string& why) {
    std::fprintf(stderr, "not the started program's road: %s\n", why.c_str());
    failed_ = true;
  }

  void check_road(const Session& s) {
    auto store = store_of(device_);
    if (!store) return fail("no store under the store home");
    const stdfs::path git_dir = stdfs::canonical(stdfs::is_directory(*store / ".git") ? *store / ".git" : *store);
    if (!within_home(git_dir)) fail("the store " + git_dir.string() + " is not under " + device_.store_home().string());
    const std::string sid = short_sid_for_session_id(s.id);
    if (!stdfs::is_directory(store_refs::session_objects_place(git_dir, sid)))
      fail("session " + sid + " has no object directory of its own");
    if (!device_.git({"rev-parse", "--verify", "-q", "refs/vornelith/sessions/" + sid + "/meta"}, git_dir).success() &&
        device_.git({"for-each-ref", "refs/vornelith/sessions/" + sid + "/"}, git_dir).out.empty())
      fail("session " + sid + " has no record in the store");
  }

  bool within_home(const stdfs::path& p) {
    const std::string home = stdfs::canonical(device_.store_home()).string() + "/";
    return p.string().rfind(home, 0) == 0;
  }

  Origin origin_;
  Device device_;
  Project project_;
  std::vector<Session> sessions_;
  bool failed_ = false;
  int edits_ = 0;
};

TEST(SessionScale, AmongManySessionsAsAmongFew) {
  vornelith::testing::TempDir dir;
  Scale scale(dir.path());
  const std::string mode = scale.mode();
  scale.grow_to(kFew - g_rounds / 2);
  const Figures few = scale.measure();
  scale.grow_to(g_sessions - g_rounds / 2);
  const Figures many = scale.measure();
  std::printf("mode: sandboxed sessions, %s; %d rounds at each size\n", mode.c_str(), g_rounds);
  bool met = true;
  auto row = [&](const char* what, double a, double b) {
    const double ratio = a > 0 ? b / a : 0;
    const bool ok = ratio <= kTarget;
    met = met && ok;
    std::printf("%-40s among %d: %8.2f ms  among %d: %8.2f ms  %.2fx (target <= %.1fx) %s\n", what, kFew, a * 1000,
                g_sessions, b * 1000, ratio, kTarget, ok ? "met" : "MISSED");
  };
  row("create a session + its first checkpoint", few.create, many.create);
  row("checkpoint of a session", few.checkpoint, many.checkpoint);
  row("list the sessions, per session", few.list, many.list);
  EXPECT_FALSE(scale.failed()) << "a session took another road";
  EXPECT_TRUE(met) << "a target was missed";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--sessions=", 0) == 0) g_sessions = std::max(kFew + 1, std::atoi(a.c_str() + 11));
    else if (a.rfind("--rounds=", 0) == 0) g_rounds = std::max(1, std::atoi(a.c_str() + 9));
    else if (a == "--no-namespaces") g_no_namespaces = true;
  }
  return RUN_ALL_TESTS();
}
