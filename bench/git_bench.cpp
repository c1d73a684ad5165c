// Times a sandboxed session's workspace status (the web remote's get_workspace_status, as the
// interface asks it) and its workspace diff (the agent's workspace_diff) in the started program,
// in a project of 2,000 files with 300 other sessions, 200 files modified and 50 untracked, beside
// `git status --porcelain` and `git diff` in a checkout of the same tree with the same change (git
// in the session's worktree would read every session's object directory through the store's
// alternates), in paired rounds, in each sandbox
// mode this machine runs, and prints the medians' ratios (target: at or under 0.9x each). What was
// timed is checked to be the real answer (every changed file listed, every modified file's patch
// given); the session, to lie on the program's road. The project is made once and kept
// (bench/program_fixture.hpp). Exits non-zero on another road or a missed target.
//
//   build/bin/vornelith_git_bench [--rounds=N] [--load=T] [--press[=low]]
//   (N rounds, 21 by default; T busy threads of its own beside it, half of the machine's cores by
//   default; --press a build and a repack of its own beside them, bench/fixture.hpp's Press)

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/fs.hpp"
#include "fixture.hpp"
#include "program_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
using namespace vornelith::bench::road;

int g_rounds = 21;
constexpr int kFiles = 2000;
constexpr int kModified = 200;
constexpr int kUntracked = 50;
const ProjectSpec kProject{"small", kFiles, 300};

stdfs::path untracked(const stdfs::path& worktree, int k) {
  return worktree / ("new" + std::to_string(k % 5)) / ("u" + std::to_string(k) + ".txt");
}

void status_and_diff(SandboxMode mode) {
  StartedProject p(kProject, mode);
  const Session& s = p.sandboxed();
  p.check_same_tree(s);
  // The same change in the session's worktree and in git's checkout of the same tree.
  bench::refresh_index(bench::Git{}, p.yardstick());
  for (const stdfs::path& at : {s.worktree, p.yardstick()}) {
    change_files(at, kFiles, kModified, 1);
    for (int k = 0; k < kUntracked; ++k) {
      stdfs::create_directories(untracked(at, k).parent_path());
      fs::atomic_write(untracked(at, k), "untracked " + std::to_string(k) + "\n");
    }
  }
  auto status = [&] { return p.remote().call("get_workspace_status", {{"session_id", s.id}}); };
  auto diff = [&] { return p.agent().tool_text("workspace_diff", {{"directory", s.worktree.string()}}); };
  // The real answers: every changed file listed, every modified one's patch.
  const Json listed = status();
  const std::string status_text = listed.dump(), diff_text = diff();
  int in_status = 0, in_diff = 0;
  for (int k = 0; k < kModified; ++k) {
    const std::string path = bench::numbered_file(k * (kFiles / kModified) + 1);
    in_status += status_text.find("\"" + path + "\"") != std::string::npos;
    in_diff += diff_text.find(path) != std::string::npos;
  }
  for (int k = 0; k < kUntracked; ++k)
    in_status += status_text.find(stdfs::relative(untracked(s.worktree, k), s.worktree).string()) != std::string::npos;
  EXPECT_EQ(in_status, kModified + kUntracked) << "files the status lists of the changed ones";
  EXPECT_EQ(in_diff, kModified) << "modified files the diff gives";
  std::printf("%s\n", p.mode_line().c_str());
  auto m = bench::paired_medians({[&] { status(); }}, {[&] { git_ok(p.yardstick(), {"status", "--porcelain"}); }}, g_rounds);
  bench::print_ratio("workspace status", m.ours, "git status --porcelain", m.base, "0.9x");
  m = bench::paired_medians({[&] { diff(); }}, {[&] { git_ok(p.yardstick(), {"diff"}); }}, g_rounds);
  bench::print_ratio("workspace diff", m.ours, "git diff", m.base, "0.9x");
  EXPECT_TRUE(p.on_the_road(s, true));
  // The untracked files gone and the change checkpointed: the next run finds the same.
  for (int k = 0; k < 5; ++k) bench::remove_tree(s.worktree / ("new" + std::to_string(k)));
  p.checkpoint(s, "clean");
  git_ok(p.yardstick(), {"reset", "-q", "--hard"});
  git_ok(p.yardstick(), {"clean", "-q", "-fd"});
}

TEST(GitRoad, StatusAndDiffBesideGit) {
  for (SandboxMode mode : modes_to_run()) status_and_diff(mode);
}

}  // namespace

int main(int argc, char** argv) { return bench::road::run_tests(argc, argv, g_rounds); }
