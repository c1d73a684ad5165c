// Times a checkpoint beside `git add -A && git commit` of the same change, in paired rounds of one
// run, and prints the medians' ratios (target: at or under 1.0x for each):
//   - a session worktree of 50,000 files with 200 of them changed (another 200 each round);
//   - a session worktree given 300,000 new files: its first checkpoint of them;
//   - the same worktree with one file changed.
// The 300,000 new files are written twice, into two sessions of one store: one checkpointed, the
// other committed by git, both holding the same bytes, whose trees of them are checked to be the same.
//
//   build/bin/vornelith_checkpoint_bench [--rounds=N]   (N rounds of the small pairs, 11 by default;
//                                                         the first checkpoint of 300,000 files: 3)

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "common/subprocess.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "workspace/checkpoints.hpp"
#include "fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
namespace worktree = vornelith::ruzorivuv::worktree;

constexpr int kFilesPerDir = 100;
constexpr int kFiles = 50000;
constexpr int kChanged = 200;
constexpr int kLargeFiles = 300000;

// Set-up git: may take long, and runs past the store's guard.
const bench::Git setup_git{.past_store_guard = true, .timeout = std::chrono::seconds(1800)};
// The yardstick's git: no time-out, whose wait would poll.
const bench::Git git{.past_store_guard = true};
using bench::must;

std::string content_of(int i) { return "file " + std::to_string(i) + "\n" + std::string(80, 'x') + "\n"; }

// A session `sid` of the store on its main, its worktree materialized.
stdfs::path add_session(bench::ProjectStore& store, const std::string& sid) {
  bench::set_ref(store.repo.get(), worktree::line_ref_name(sid, sid), store.main);
  ruzorivuv::SessionMeta meta;
  meta.short_sid = sid;
  meta.source = "new";
  ruzorivuv::session_meta::write_to_repo(store.repo.get(), sid, meta, "session meta");
  return worktree::materialize_session_worktree(store.bare, store.home, sid);
}

void checkpoint(const stdfs::path& at, const std::string& sid) {
  workspace::ruzorivuv_create_checkpoint(at, sid, "bench checkpoint", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt);
}

void add_and_commit(const stdfs::path& at) {
  must(git.at(at, {"add", "-A"}), "git add -A");
  must(git.at(at, {"commit", "-q", "-m", "bench commit"}), "git commit");
}

// The tree of the generated files (a checkpoint also commits the attributes it keeps).
std::string tree_of(const stdfs::path& at) {
  auto r = setup_git.at(at, {"rev-parse", "HEAD:gen"});
  must(r, "git rev-parse");
  return r.out;
}

// Appends a line to `count` files spread over the first `files` of the tree below `dir`.
void change_files(const stdfs::path& dir, int files, int count, int round) {
  for (int k = 0; k < count; ++k) {
    int i = (k * (files / count) + round) % files;
    std::ofstream(dir / bench::numbered_file(i, kFilesPerDir), std::ios::binary | std::ios::app)
        << "round " << round << "\n";
  }
}

void fifty_thousand(const stdfs::path& root, int rounds) {
  std::cerr << "Generating " << kFiles << " files in " << root << " ...\n";
  const std::string sid = "0123456789abc";
  bench::ProjectStore store = bench::make_project_store(setup_git, root, kFiles, kFilesPerDir, content_of);
  const stdfs::path at = add_session(store, sid);
  bench::refresh_index(setup_git, at);
  int round = 0;
  auto change = [&] { change_files(at, kFiles, kChanged, ++round); };
  auto m = bench::paired_medians({[&] { checkpoint(at, sid); }, change}, {[&] { add_and_commit(at); }, change}, rounds);
  bench::print_ratio("checkpoint (50,000/200)", m.ours, "git add -A && git commit", m.base, "1.0x");
}

void three_hundred_thousand(const stdfs::path& root, int first_rounds, int rounds) {
  std::cerr << "Generating a store and two sessions for " << kLargeFiles << " new files in " << root << " ...\n";
  const std::string ours_sid = "0123456789abc", base_sid = "0123456789abd";
  bench::ProjectStore store = bench::make_project_store(setup_git, root, 1, kFilesPerDir, content_of);
  const stdfs::path ours = add_session(store, ours_sid), base = add_session(store, base_sid);
  const std::string main_id = environment::oid_to_hex(store.main);
  int round = 0;
  // Both worktrees back on main with the same 300,000 files, new to their index, whose bytes no
  // earlier round wrote.
  auto fresh = [&](const stdfs::path& at) {
    must(setup_git.at(at, {"reset", "-q", "--mixed", main_id}), "git reset");
    bench::write_numbered_files(at / "gen", kLargeFiles, kFilesPerDir,
                                [&](int i) { return content_of(i) + "round " + std::to_string(round) + "\n"; });
  };
  std::string ours_tree, base_tree;
  auto m = bench::paired_medians(
      {[&] { checkpoint(ours, ours_sid); }, [&] { fresh(ours); }, [&] { ours_tree = tree_of(ours); }},
      {[&] { add_and_commit(base); }, [&] { fresh(base); }, [&] { base_tree = tree_of(base); }}, first_rounds, [&] {
        if (ours_tree != base_tree) bench::fail("the checkpoint's tree is not git's: " + ours_tree + " " + base_tree);
        ++round;
      });
  bench::print_ratio("checkpoint (300,000 first)", m.ours, "git add -A && git commit", m.base, "1.0x");

  bench::refresh_index(setup_git, ours);
  bench::refresh_index(setup_git, base);
  auto one = [&](const stdfs::path& at) { return [&, at] { change_files(at / "gen", kLargeFiles, 1, ++round); }; };
  m = bench::paired_medians({[&] { checkpoint(ours, ours_sid); }, one(ours)}, {[&] { add_and_commit(base); }, one(base)},
                            rounds);
  bench::print_ratio("checkpoint (300,000/1)", m.ours, "git add -A && git commit", m.base, "1.0x");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 11);
  if (rounds == 0) return 2;
  environment::git2_init();
  const stdfs::path root = bench::make_temp_dir("vornelith-checkpoint-bench");
  fifty_thousand(root / "fifty", rounds);
  bench::remove_tree(root / "fifty");
  three_hundred_thousand(root / "large", std::min(rounds, 3), rounds);
  bench::remove_tree(root);
  return bench::exit_code(0);
}
