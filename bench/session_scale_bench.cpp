// Times the started program with many sessions in one project against the same with few, on the
// cached, lived-in projects of 2,000 files (bench/program_fixture.hpp): one with 300 other
// sessions and one with 10, the two programs side by side, in each sandbox mode this machine
// runs. In paired rounds (the pair's order alternating, so that a load on the machine falls on
// both alike): creating a sandboxed session with its first checkpoint, a checkpoint of one of the
// sessions so made, and listing the sessions (per session listed); each figure is the median of
// the pairs' ratios, beside each side's median. Target: among 300 within 1.2x of among 10 for
// each. Each session made is checked to lie on the program's road (its record in the store, its
// own object directory, its steps under its agent's walls, the sandbox's mode as the program
// reports it), then deleted for good, so that the cache keeps its size as a user's store lives
// on. Exits non-zero on another road or a missed target.
//
//   build/bin/vornelith_session_scale_bench [--rounds=R] [--load=T] [--press[=low]]
//   (R creation rounds, 11 by default; three times as many checkpoint and listing rounds; T busy
//   threads of its own beside it, half of the machine's cores by default; --press a build and a
//   repack of its own beside them, bench/fixture.hpp's Press)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "fixture.hpp"
#include "program_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
using namespace vornelith::bench::road;

int g_rounds = 11;
constexpr double kTarget = 1.2;
const ProjectSpec kMany{"small", 2000, 300};
const ProjectSpec kFew{"ten", 2000, 10};

// One started program with its project and the sessions made for timing.
class Scale {
 public:
  Scale(const ProjectSpec& spec, SandboxMode mode) : p_(spec, mode) {}
  ~Scale() {
    for (const Session& s : made_) p_.delete_session(s);
  }

  // A sandboxed session with its first checkpoint, timed; then checked to lie on the program's road.
  double add() {
    Session s;
    const double took = bench::milliseconds_of([&] {
      s = p_.new_session(true);
      fs::atomic_write(s.worktree / ("f" + std::to_string(made_.size()) + ".txt"), "x\n");
      p_.checkpoint(s, "t");
    });
    made_.push_back(s);
    failed_ = failed_ || !p_.on_the_road(s, true);
    return took;
  }

  // A checkpoint of the sessions made, in turn.
  double checkpoint() {
    const Session& s = made_[static_cast<size_t>(turn_++) % made_.size()];
    fs::atomic_write(s.worktree / "edited.txt", std::to_string(turn_) + "\n");
    return bench::milliseconds_of([&] { p_.checkpoint(s, "t"); });
  }

  double list_per_session() {
    Json listed;
    const double took = bench::milliseconds_of([&] { listed = p_.remote().call("list_sessions"); });
    const size_t n = listed.is_array() ? listed.size() : listed.value("sessions", Json::array()).size();
    return took / static_cast<double>(std::max<size_t>(n, 1));
  }

  StartedProject& project() { return p_; }
  bool failed() const { return failed_; }

 private:
  StartedProject p_;
  std::vector<Session> made_;
  bool failed_ = false;
  int turn_ = 0;
};

// One figure of the two sizes: each side's times by round, in pairs.
struct Paired {
  std::vector<double> few, many;
  double ratio() const {
    std::vector<double> r;
    for (size_t i = 0; i < few.size() && i < many.size(); ++i) r.push_back(few[i] > 0 ? many[i] / few[i] : 0);
    return bench::median(r);
  }
};

// Times `step` on both sides, the pair's order alternating round by round.
template <class Step>
void pair_round(int round, Scale& few, Scale& many, Paired& into, Step&& step) {
  if (round % 2 == 0) {
    into.few.push_back(step(few));
    into.many.push_back(step(many));
  } else {
    into.many.push_back(step(many));
    into.few.push_back(step(few));
  }
}

bool among_many_as_among_few(SandboxMode mode) {
  Scale few(kFew, mode);
  Scale many(kMany, mode);
  Paired create, checkpoint, list;
  for (int r = 0; r < g_rounds; ++r) pair_round(r, few, many, create, [](Scale& s) { return s.add(); });
  for (int r = 0; r < 3 * g_rounds; ++r) {
    pair_round(r, few, many, checkpoint, [](Scale& s) { return s.checkpoint(); });
    pair_round(r, few, many, list, [](Scale& s) { return s.list_per_session(); });
  }
  std::printf("%s\n%s\n(%d creation and %d checkpoint and listing rounds in pairs)\n", few.project().mode_line().c_str(),
              many.project().mode_line().c_str(), g_rounds, 3 * g_rounds);
  bool met = true;
  auto row = [&](const char* what, const Paired& p) {
    const double ratio = p.ratio();
    const bool ok = ratio <= kTarget;
    met = met && ok;
    std::printf("%-40s among 10: %8.2f ms  among 300: %8.2f ms  %.2fx (median of pairs; target <= %.1fx) %s\n", what,
                bench::median(p.few), bench::median(p.many), ratio, kTarget, ok ? "met" : "MISSED");
  };
  row("create a session + its first checkpoint", create);
  row("checkpoint of a session", checkpoint);
  row("list the sessions, per session", list);
  EXPECT_FALSE(few.failed() || many.failed()) << "a session took another road";
  return met;
}

TEST(SessionScale, AmongManySessionsAsAmongFew) {
  for (SandboxMode mode : modes_to_run()) EXPECT_TRUE(among_many_as_among_few(mode)) << "a target was missed";
}

}  // namespace

int main(int argc, char** argv) { return vornelith::bench::road::run_tests(argc, argv, g_rounds); }
