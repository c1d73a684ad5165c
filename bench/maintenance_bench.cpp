// Times the started program's maintenance on the cached, lived-in projects (bench/program_fixture.hpp),
// in each sandbox mode this machine runs:
//   - its whole pass (each session's packing, the program's objects, the repack of the store's own
//     objects, prune, the commit-graph) over the store of a project of 2,000 files with 300 other
//     sessions beside the same project with 10, the two programs side by side, in paired rounds:
//     before each pass each side gets the same new work (three sessions of its own, 100 files
//     changed and a checkpoint each, through the program), so that the ratio shows what the
//     sessions' number costs (target: among 300 within 2.0x of among 10);
//   - then, in the project of 300, a sandboxed session's checkpoint (100 files changed), its
//     workspace status (the web remote's) and diff (the agent's), and its base update (200
//     checkpoints onto 100 new commits, bench/program_fixture.hpp's BaseUpdateRound), each while
//     the program runs its passes back to back beside it (the step begun at a random moment of a
//     pass), beside the same without it (target: 1.2x each).
// The passes are asked for through the program's test setting VORNELITH_TEST_MAINTENANCE (its
// own hourly maintenance goes on as ever); each is checked to have completed every step; the
// sessions made for timing are deleted for good after, so that the cache keeps its size. Exits
// non-zero on another road, a failed pass or a missed target.
//
//   build/bin/vornelith_maintenance_bench [--rounds=N] [--load=T] [--press[=low]]
//   (N rounds of the passes and the base update, 5 by default, twice as many of the checkpoint,
//   three times as many of the status and the diff; T busy threads of its own beside it, half of
//   the machine's cores by default; --press a build and a repack of its own beside them,
//   bench/fixture.hpp's Press)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.hpp"
#include "fixture.hpp"
#include "program_fixture.hpp"

namespace {

using namespace vornelith;
using namespace vornelith::bench::road;

int g_rounds = 5;
constexpr int kWorked = 3;
constexpr int kChanged = 100;
const ProjectSpec kMany{"small", 2000, 300};
const ProjectSpec kFew{"ten", 2000, 10};

// The new work a side gets before each pass: the same sessions of its own, each with the same
// files changed and a checkpoint through the program; deleted for good at the end.
class NewWork {
 public:
  explicit NewWork(StartedProject& p) : p_(p) {
    for (int i = 0; i < kWorked; ++i) sessions_.push_back(p.new_session(true));
  }
  ~NewWork() {
    for (const Session& s : sessions_) p_.delete_session(s);
  }
  void give() {
    ++round_;
    for (const Session& s : sessions_) {
      change_files(s.worktree, p_.files(), kChanged, round_);
      p_.checkpoint(s, "new work " + std::to_string(round_));
    }
  }
  StartedProject& project() { return p_; }

 private:
  StartedProject& p_;
  std::vector<Session> sessions_;
  int round_ = 0;
};

// The program's passes back to back beside a timed step, asked before it (the step begun at a
// random moment of the first pass), ended after it.
class Beside {
 public:
  Beside(StartedProject& p, double typical_pass_ms) : p_(p), typical_ms_(typical_pass_ms) {}

  // The side that runs beside the passes and the one without them, of the same step.
  bench::Side beside(const std::function<void()>& work, const std::function<void()>& prepare) {
    return {work,
            [this, prepare] {
              if (prepare) prepare();
              p_.wait_until_quiet();
              asked_ = p_.ask_passes(1000);
              if (!vornelith::testing::e2e::eventually([&] { return p_.pass_begun(asked_.front()); },
                                                       std::chrono::minutes(1)))
                bench::fail("the program did not begin the maintenance pass asked in a minute");
              std::uniform_real_distribution<double> into(0, typical_ms_);
              std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(into(random_)));
            },
            [this] {
              // Whether a pass still ran as the step ended: the last one begun has not ended.
              std::string last;
              for (const auto& name : asked_)
                if (p_.pass_begun(name)) last = name;
              steps_ += 1;
              ran_to_the_end_ += !p_.pass_ended(last);
              for (const auto& pass : p_.end_passes(asked_)) {
                ++passes_;
                failed_ += !pass.completed;
              }
            }};
  }
  bench::Side without(const std::function<void()>& work, const std::function<void()>& prepare) {
    return {work, [this, prepare] {
              if (prepare) prepare();
              p_.wait_until_quiet();
            }};
  }
  // "(12 passes beside 10 steps, none failed; a pass still ran as 10 of the steps ended)"
  void say() const {
    std::printf("(%d passes of the program's maintenance beside %d steps, %d failed; a pass still ran as %d of the "
                "steps ended)\n",
                passes_, steps_, failed_, ran_to_the_end_);
  }
  int failed() const { return failed_; }

 private:
  StartedProject& p_;
  double typical_ms_;
  std::vector<std::string> asked_;
  std::mt19937_64 random_{std::random_device{}()};
  int passes_ = 0, failed_ = 0, steps_ = 0, ran_to_the_end_ = 0;
};

// The whole pass among 300 sessions beside among 10, each after the same new work; the median
// pass among 300.
double passes_among_many_and_few(StartedProject& many, SandboxMode mode) {
  StartedProject few(kFew, mode, true);
  NewWork on_many(many), on_few(few);
  std::vector<double> many_ms, few_ms;
  auto timed = [](NewWork& side, std::vector<double>& into) {
    const MaintenancePass pass = side.project().pass();
    if (!pass.completed) bench::fail("a maintenance pass did not complete every step");
    into.push_back(pass.ms);
  };
  for (int i = 0; i < g_rounds; ++i) {
    on_many.give();
    on_few.give();
    // Neither pays for what the other program does after its work.
    many.wait_until_quiet();
    few.wait_until_quiet();
    if (i % 2 == 0) {
      timed(on_many, many_ms);
      few.wait_until_quiet();
      timed(on_few, few_ms);
    } else {
      timed(on_few, few_ms);
      many.wait_until_quiet();
      timed(on_many, many_ms);
    }
  }
  std::printf("%s\n", many.mode_line().c_str());
  std::printf("%s\n", few.mode_line().c_str());
  bench::print_ratio("maintenance pass, 300", bench::median(many_ms), "among 10", bench::median(few_ms), "2.0x");
  EXPECT_TRUE(many.on_the_road(many.sandboxed(), true));
  EXPECT_TRUE(few.on_the_road(few.sandboxed(), true));
  return bench::median(many_ms);
}

void steps_beside_the_maintenance(StartedProject& p, double typical_pass_ms) {
  const Session& s = p.sandboxed();
  p.check_same_tree(s);
  Beside b(p, typical_pass_ms);
  int round = 0;
  auto change = [&] { change_files(s.worktree, p.files(), kChanged, ++round); };
  auto checkpoint = [&] { p.checkpoint(s); };
  auto m = bench::paired_medians(b.beside(checkpoint, change), b.without(checkpoint, change), 2 * g_rounds);
  bench::print_ratio("checkpoint beside it", m.ours, "without it", m.base, "1.2x");
  // The reads with 100 files changed since the session's checkpoint.
  change();
  auto status = [&] { p.remote().call("get_workspace_status", {{"session_id", s.id}}); };
  auto diff = [&] { p.agent().tool_text("workspace_diff", {{"directory", s.worktree.string()}}); };
  m = bench::paired_medians(b.beside(status, {}), b.without(status, {}), 3 * g_rounds);
  bench::print_ratio("workspace status beside it", m.ours, "without it", m.base, "1.2x");
  m = bench::paired_medians(b.beside(diff, {}), b.without(diff, {}), 3 * g_rounds);
  bench::print_ratio("workspace diff beside it", m.ours, "without it", m.base, "1.2x");
  p.checkpoint(s, "clean");
  BaseUpdateRound r(p);
  bench::Side with_passes = b.beside([&] { r.update(); }, [&] { r.prepare(); });
  bench::Side alone = b.without([&] { r.update(); }, [&] { r.prepare(); });
  with_passes.check = [&, end = with_passes.check] {
    end();
    r.check();
  };
  alone.check = [&] { r.check(); };
  m = bench::paired_medians(with_passes, alone, g_rounds);
  r.finish();
  bench::print_ratio("base update beside it", m.ours, "without it", m.base, "1.2x");
  b.say();
  EXPECT_EQ(b.failed(), 0) << "maintenance passes beside the steps did not complete";
  EXPECT_TRUE(p.on_the_road(s, true));
}

TEST(MaintenanceRoad, AmongManySessionsAsAmongFewAndBesideTheSteps) {
  for (SandboxMode mode : modes_to_run()) {
    StartedProject many(kMany, mode, true);
    const double typical = passes_among_many_and_few(many, mode);
    steps_beside_the_maintenance(many, typical);
  }
}

}  // namespace

int main(int argc, char** argv) { return bench::road::run_tests(argc, argv, g_rounds); }
