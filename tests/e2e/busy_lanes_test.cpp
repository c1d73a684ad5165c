// Eight sessions keeping their tool calls running, each a pull whose fetch waits on a remote that
// answers late: the user's project list and login still answer within 100 ms, and a ninth
// session's checkpoints, the user's and its agent's, take about as long as on an idle program.
// Such a call holds a thread while it waits and no processor, so what is measured is the wait for
// a thread, not a machine full of work.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "support/http_server.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A git remote over HTTP that holds every request for a while, then refuses it: each fetch of it
// keeps its session's call running that long.
class LateRemote {
 public:
  explicit LateRemote(Clock::duration hold)
      : server_([this, hold](const HttpExchange&) { return answer(hold); }, 0,
                LoopbackHttpServer::Serving::Concurrently) {}
  ~LateRemote() { release(); }
  std::string url() const { return server_.url("/team/late.git"); }
  int waiting() const { return waiting_.load(); }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  HttpReply answer(Clock::duration hold) {
    ++waiting_;
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, hold, [&] { return released_; });
    }
    --waiting_;
    return {.status = 503, .headers = {}, .body = "come back later"};
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> waiting_{0};
  LoopbackHttpServer server_;
};

template <class F>
Clock::duration timed(F&& f) {
  const auto began = Clock::now();
  f();
  return Clock::now() - began;
}

std::string ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// The longest of each answer over a few rounds.
struct Figures {
  Clock::duration projects{}, login{}, checkpoint{}, wip{};
};

TEST(BusyLanes, EightSessionsPullingLeaveTheUserAndANinthSessionServed) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  stdfs::create_directories(dir / "agent");
  Project project = set_up_project(device, origin, write_agent_script(dir / "agent"));
  std::vector<Session> busy;
  for (int i = 0; i < 8; ++i) busy.push_back(create_session(device, project));
  const Session ninth = create_session(device, project);
  Remote& remote = device.remote();

  int round = 0;
  auto measure = [&](int rounds) {
    Figures most;
    for (int r = 0; r < rounds; ++r) {
      ++round;
      most.projects = std::max(most.projects, timed([&] { EXPECT_FALSE(remote.call("list_projects").empty()); }));
      most.login = std::max(
          most.login, timed([&] { EXPECT_EQ(device.login().result(), boost::beast::http::status::ok); }));
      const std::string title = "Beside the pulls " + std::to_string(round);
      fs::atomic_write(ninth.worktree / ("beside-" + std::to_string(round) + ".txt"), title + "\n");
      most.checkpoint = std::max(most.checkpoint, timed([&] {
        EXPECT_EQ(remote.failure("create_session_checkpoint",
                                 {{"session_id", ninth.id}, {"title", title}, {"description", title}}),
                  "");
      }));
      fs::atomic_write(ninth.worktree / ("wip-" + std::to_string(round) + ".txt"), title + "\n");
      most.wip = std::max(most.wip, timed([&] {
        const std::string text = device.agent().tool_text(
            "save_wip_checkpoint", {{"directory", ninth.worktree.string()}, {"title", title}});
        EXPECT_TRUE(text.starts_with("Saved local WIP")) << text;
      }));
    }
    return most;
  };
  measure(1);  // the first of each warms what it reads
  const Figures idle = measure(3);

  // Each call waits on the late remote for longer than any answer above may take.
  LateRemote late(6s);
  device.git_ok({"remote", "add", "late", late.url()}, busy.front().worktree);
  std::atomic<bool> stop{false};
  std::atomic<int> pulls{0};
  std::vector<std::jthread> pullers;
  for (const Session& s : busy)
    pullers.emplace_back([&, worktree = s.worktree.string()] {
      Agent agent = device.agent();
      while (!stop) {
        (void)agent.post("tools/call", {{"name", "pull"}, {"arguments", {{"directory", worktree}}}});
        ++pulls;
      }
    });
  ASSERT_TRUE(eventually([&] { return late.waiting() == 8; }, 60s))
      << "the sessions' pulls did not all reach the late remote: " << late.waiting() << " waiting, " << pulls.load()
      << " pulls answered\n"
      << device.log();
  const Figures loaded = measure(3);
  const int waiting = late.waiting();
  stop = true;
  late.release();
  pullers.clear();
  EXPECT_GE(waiting, 7) << "the pulls were no longer running while the user was measured";

  EXPECT_LT(loaded.projects, std::max<Clock::duration>(100ms, 3 * idle.projects))
      << "list_projects: " << ms(loaded.projects) << ", idle " << ms(idle.projects);
  EXPECT_LT(loaded.login, std::max<Clock::duration>(100ms, 3 * idle.login))
      << "the login: " << ms(loaded.login) << ", idle " << ms(idle.login);
  // A checkpoint's own work varies more; the wait for a thread it would otherwise meet is one
  // pull's whole hold, seconds.
  EXPECT_LT(loaded.checkpoint, 2 * idle.checkpoint + 250ms)
      << "the user's checkpoint: " << ms(loaded.checkpoint) << ", idle " << ms(idle.checkpoint);
  EXPECT_LT(loaded.wip, 2 * idle.wip + 250ms)
      << "the agent's checkpoint: " << ms(loaded.wip) << ", idle " << ms(idle.wip);
  device.stop();
}

}  // namespace
}  // namespace vornelith::testing::e2e
