// Times a sandboxed session's base update in the started program (the web remote's
// start_session_base_update and run_session_base_update, until the program reports it completed):
// a line of 200 checkpoints (three files changed in each) moved onto a base that gained 100
// commits touching other files, without conflicts, in a project of 2,000 files with 300 other
// sessions; beside `git rebase` of the same commits (the session's line fetched from the store) in
// a checkout of the same tree, in paired rounds, in each sandbox mode this machine runs, and
// prints the medians' ratio (target: at or under 1.0x). Each round makes its session (checked to
// lie on the program's road) and its base commits untimed, and deletes the session after. The
// project is made once and kept (bench/program_fixture.hpp). Exits non-zero on another road or a
// missed target.
//
//   build/bin/vornelith_base_update_bench [--rounds=N] [--load=T] [--press[=low]]
//   (N rounds, 5 by default; T busy threads of its own beside it, half of the machine's cores by
//   default; --press a build and a repack of its own beside them, bench/fixture.hpp's Press)

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fixture.hpp"
#include "program_fixture.hpp"

namespace {

using namespace vornelith;
using namespace vornelith::bench::road;

int g_rounds = 5;
const ProjectSpec kProject{"small", 2000, 300};

TEST(BaseUpdateRoad, BesideGitRebase) {
  for (SandboxMode mode : modes_to_run()) {
    StartedProject p(kProject, mode);
    BaseUpdateRound r(p);
    std::vector<double> ours, base;
    for (int i = 0; i < g_rounds; ++i) {
      r.prepare();
      // Taking turns at going first, as bench::paired_medians does.
      auto mine = [&] { ours.push_back(bench::milliseconds_of([&] { r.update(); })); };
      auto gits = [&] { base.push_back(bench::milliseconds_of([&] { r.rebase(); })); };
      if (i % 2 == 0) {
        mine();
        gits();
      } else {
        gits();
        mine();
      }
      r.check();
    }
    r.finish();
    std::printf("%s\n", p.mode_line().c_str());
    bench::print_ratio("base update (200 onto 100)", bench::median(ours), "git rebase", bench::median(base), "1.0x");
  }
}

}  // namespace

int main(int argc, char** argv) { return bench::road::run_tests(argc, argv, g_rounds); }
