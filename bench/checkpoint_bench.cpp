// Times a sandboxed session's checkpoint in the started program (the web remote's
// create_session_checkpoint, as the interface takes one) beside `git add -A && git commit` of the
// same change in a checkout of the same tree, in paired rounds of one run, in each sandbox mode
// this machine runs, and prints the medians' ratios (target: at or under 1.0x for each):
//   - a project of 50,000 files with 10 other sessions, 200 files changed (another 200 each round);
//   - a project of 300,000 files with 10 other sessions, one file changed;
//   - the first checkpoint of 300,000 new files, in a project of 300 other sessions: both sides
//     back on the base with the same 300,000 files new to their index, bytes no earlier round
//     wrote, whose trees are checked to be the same.
// The projects are made once and kept (bench/program_fixture.hpp); the session timed is checked to
// lie on the program's road. Exits non-zero on another road or a missed target.
//
//   build/bin/vornelith_checkpoint_bench [--rounds=N] [--first-rounds=M] [--only=fifty|large|first] [--load=T] [--press[=low]]
//   (N rounds of the small pairs, 11 by default; M of the first checkpoint of 300,000 files, 3; T
//   busy threads of its own beside it, half of the machine's cores by default; --press a build and a
//   repack of its own beside them, bench/fixture.hpp's Press)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "common/fs.hpp"
#include "fixture.hpp"
#include "program_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
using namespace vornelith::bench::road;

int g_rounds = 11;
int g_first_rounds = 3;
std::string g_only;

constexpr int kFiles = 50000;
constexpr int kChanged = 200;
constexpr int kLargeFiles = 300000;

void add_and_commit(const stdfs::path& at) {
  git_ok(at, {"add", "-A"});
  git_ok(at, {"commit", "-q", "-m", "bench commit"});
}

bool wanted(const std::string& part) { return g_only.empty() || g_only == part; }

// Each side changes `count` of `files` numbered files before its timed step.
void changed_files(const ProjectSpec& spec, int count, const char* label) {
  for (SandboxMode mode : modes_to_run()) {
    StartedProject p(spec, mode);
    const Session& s = p.sandboxed();
    bench::refresh_index(bench::Git{}, p.yardstick());
    int round = 0;
    auto ours = [&] { p.checkpoint(s); };
    auto change_ours = [&] { change_files(s.worktree, spec.files, count, ++round); };
    auto change_base = [&] { change_files(p.yardstick(), spec.files, count, round); };
    // One untimed round on each side first: what it writes no timed round pays for twice.
    change_ours();
    ours();
    change_base();
    add_and_commit(p.yardstick());
    const auto m = bench::paired_medians({ours, change_ours}, {[&] { add_and_commit(p.yardstick()); }, change_base},
                                         g_rounds);
    std::printf("%s\n", p.mode_line().c_str());
    bench::print_ratio(label, m.ours, "git add -A && git commit", m.base, "1.0x");
    EXPECT_TRUE(p.on_the_road(s, true));
  }
}

// The first checkpoint of 300,000 new files: each round puts both sides back on their base with
// the files rewritten under a new name for the round, and checks both trees of them alike.
void first_checkpoint() {
  const ProjectSpec spec{"small", 2000, 300};
  std::mt19937_64 random{std::random_device{}()};
  const std::string run = std::to_string(random());
  for (SandboxMode mode : modes_to_run()) {
    StartedProject p(spec, mode);
    const Session& s = p.sandboxed();
    fs::atomic_write(s.worktree / "timed.txt", "run " + run + " " + mode_name(mode) + "\n");
    const std::string ours_base = p.checkpoint(s, "before the first checkpoint");
    const std::string base_base = git_at(p.yardstick(), {"rev-parse", "HEAD"}).out.substr(0, 40);
    // Both back on their base, the generated files gone, whatever ends the rounds: the cached
    // project stays its size for the benchmarks after.
    p.changed_until_put_back(ours_base, base_base, "gen");
    struct PutBack {
      StartedProject& p;
      ~PutBack() { p.put_back(); }
    } put_back{p};
    int round = 0;
    auto fresh = [&](const stdfs::path& at, const std::string& base) {
      git_ok(at, {"reset", "-q", "--mixed", base});
      bench::write_numbered_files(at / "gen", kLargeFiles, 100, [&](int i) {
        // The mode named too: the other mode's rounds wrote into the same store.
        return file_content(i) + "run " + run + " " + mode_name(mode) + " round " + std::to_string(round) + "\n";
      });
      // What the program does after the other side's step (its store's maintenance, its watchers
      // reading 300,000 new files) is done before this side's.
      p.wait_until_quiet();
    };
    std::string ours_tree, base_tree;
    auto tree = [](const stdfs::path& at) { return git_at(at, {"rev-parse", "HEAD:gen"}).out; };
    const auto m = bench::paired_medians(
        {[&] { p.checkpoint(s); }, [&] { fresh(s.worktree, ours_base); }, [&] { ours_tree = tree(s.worktree); }},
        {[&] { add_and_commit(p.yardstick()); }, [&] { fresh(p.yardstick(), base_base); },
         [&] { base_tree = tree(p.yardstick()); }},
        g_first_rounds, [&] {
          if (ours_tree.empty() || ours_tree != base_tree)
            bench::fail("the checkpoint's tree is not git's: " + ours_tree + " " + base_tree);
          ++round;
        });
    std::printf("%s\n", p.mode_line().c_str());
    bench::print_ratio("checkpoint (300,000 first)", m.ours, "git add -A && git commit", m.base, "1.0x");
    EXPECT_TRUE(p.on_the_road(s, true));
  }
}

TEST(CheckpointRoad, BesideGitsOwnCommit) {
  if (wanted("fifty")) changed_files({"fifty", kFiles, 10}, kChanged, "checkpoint (50,000/200)");
  if (wanted("large")) changed_files({"large", kLargeFiles, 10}, 1, "checkpoint (300,000/1)");
  if (wanted("first")) first_checkpoint();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const auto load = bench::load_from_args(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) g_rounds = std::max(1, std::atoi(a.c_str() + 9));
    else if (a.rfind("--first-rounds=", 0) == 0) g_first_rounds = std::max(1, std::atoi(a.c_str() + 15));
    else if (a.rfind("--only=", 0) == 0) g_only = a.substr(7);
    else {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--first-rounds=M] [--only=fifty|large|first] [--load=T] [--press[=low]]\n",
                   argv[0]);
      return 2;
    }
  }
  bench::MachineLoad busy(load);
  return bench::exit_code(RUN_ALL_TESTS());
}
