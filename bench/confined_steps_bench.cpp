// Times a sandboxed session's steps in the started program, whose staging, checkout and reads run
// on a thread under its agent's walls, beside the same steps of the project's session without the
// sandbox, in paired rounds, in each sandbox mode this machine runs, and prints the medians'
// ratios (target: within 1.05x each): a checkpoint (200 of 50,000 files changed, the web remote's
// create_session_checkpoint), a WIP save (the agent's save_wip_checkpoint, 200 files changed), a
// restore (the web remote's restore_session_checkpoint, between two checkpoints 200 files apart),
// the agent's workspace_status and workspace_diff (200 files changed); then the walled status and
// diff beside `git status --porcelain` and `git diff` in a checkout of the same tree with the
// same change (target: at or under 0.9x). The project (50,000 files, 10 other sessions) is made once and kept
// (bench/program_fixture.hpp); both sessions are checked to lie on the program's road, the
// sandboxed one's steps under its walls and the other's not. Exits non-zero on another road or a
// missed target.
//
//   build/bin/vornelith_confined_steps_bench [--rounds=N] [--load=T] [--press[=low]]
//   (N rounds, 15 by default; T busy threads of its own beside it, half of the machine's cores by
//   default; --press a build and a repack of its own beside them, bench/fixture.hpp's Press)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "fixture.hpp"
#include "program_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
using namespace vornelith::bench::road;

int g_rounds = 15;
constexpr int kFiles = 50000;
constexpr int kChanged = 200;
const ProjectSpec kProject{"fifty", kFiles, 10};

// A step of one session: its work, what it needs before and after, untimed.
using Step = std::function<bench::Side(const Session&)>;

struct Steps {
  StartedProject& p;
  int round = 0;
  std::map<std::string, std::pair<std::string, std::string>> targets;  // session id -> two checkpoints
  std::map<std::string, int> restores;  // session id -> restores so far

  void change(const Session& s) { change_files(s.worktree, kFiles, kChanged, ++round); }
  std::string tool(const Session& s, const std::string& name) {
    return p.agent().tool_text(name, {{"directory", s.worktree.string()}, {"title", "bench"}});
  }
  bench::Side checkpoint(const Session& s) {
    return {[&] { p.checkpoint(s); }, [&] { change(s); }};
  }
  // A WIP beside the line, then (untimed) a checkpoint: a WIP saves only over one.
  bench::Side wip(const Session& s) {
    return {[&] { tool(s, "save_wip_checkpoint"); }, [&] { change(s); }, [&] { p.checkpoint(s, "after the wip"); }};
  }
  bench::Side restore(const Session& s) {
    if (!targets.count(s.id)) {
      change(s);
      const std::string a = p.checkpoint(s, "restore target");
      change(s);
      targets[s.id] = {a, p.checkpoint(s, "restore target")};
    }
    return {[&] {
      const auto& [a, b] = targets.at(s.id);
      p.remote().call("restore_session_checkpoint", {{"session_id", s.id}, {"checkpoint_id", ++restores[s.id] % 2 ? a : b}});
    }};
  }
  bench::Side read(const Session& s, const std::string& name) {
    return {[&, name] { tool(s, name); }};
  }
};

void walled_beside_unwalled(SandboxMode mode) {
  StartedProject p(kProject, mode);
  const Session &walled = p.sandboxed(), &own = p.unwalled();
  std::printf("%s\n", p.mode_line().c_str());
  Steps steps{.p = p, .targets = {}, .restores = {}};
  auto pair = [&](const char* what, const Step& step) {
    const auto m = bench::paired_medians(step(walled), step(own), g_rounds);
    bench::print_ratio(std::string("walled ") + what, m.ours, "unwalled", m.base, "1.05x");
  };
  pair("checkpoint", [&](const Session& s) { return steps.checkpoint(s); });
  pair("WIP save", [&](const Session& s) { return steps.wip(s); });
  pair("restore", [&](const Session& s) { return steps.restore(s); });
  // The reads with 200 files changed since the session's checkpoint.
  steps.change(walled);
  steps.change(own);
  pair("workspace_status", [&](const Session& s) { return steps.read(s, "workspace_status"); });
  pair("workspace_diff", [&](const Session& s) { return steps.read(s, "workspace_diff"); });
  // Git's own in a checkout of the same tree with the same change.
  bench::refresh_index(bench::Git{}, p.yardstick());
  change_files(p.yardstick(), kFiles, kChanged, steps.round - 1);
  auto beside_git = [&](const char* what, const std::string& tool, std::vector<std::string> args) {
    const std::string label = "git " + args.front() + (args.size() > 1 ? " " + args[1] : "");
    const auto m = bench::paired_medians(steps.read(walled, tool),
                                         {[&] { git_ok(p.yardstick(), args); }}, g_rounds);
    bench::print_ratio(std::string("walled ") + what, m.ours, label, m.base, "0.9x");
  };
  beside_git("workspace_status", "workspace_status", {"status", "--porcelain"});
  beside_git("workspace_diff", "workspace_diff", {"diff"});
  EXPECT_TRUE(p.on_the_road(walled, true));
  EXPECT_TRUE(p.on_the_road(own, false));
  // Both sessions left clean for the next run.
  p.checkpoint(walled, "clean");
  p.checkpoint(own, "clean");
  git_ok(p.yardstick(), {"reset", "-q", "--hard"});
}

TEST(ConfinedStepsRoad, WalledBesideUnwalledAndBesideGit) {
  for (SandboxMode mode : modes_to_run()) walled_beside_unwalled(mode);
}

}  // namespace

int main(int argc, char** argv) { return bench::road::run_tests(argc, argv, g_rounds); }
