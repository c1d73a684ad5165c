// Times, on one store, a session's checkpoint (100 of 20,000 files changed), its workspace diff
// and the listing of the store's session records, first with no other session's object directory
// and then with 50 more sessions (each with a checkpoint in its own directory, their refs loose),
// and prints each with the 50 beside itself without (the listing per session it lists; target: at
// or under 1.1x); then times the
// user's `git status` and `git log --all` in the store with the 50.
//
//   build/bin/vornelith_session_dirs_bench [--rounds=N]   (N rounds of each, 11 by default)

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "environment/git2.hpp"
#include "environment/git_service.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "workspace/checkpoints.hpp"
#include "fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
namespace worktree = vornelith::ruzorivuv::worktree;

constexpr int kFiles = 20000;
constexpr int kFilesPerDir = 100;
constexpr int kChanged = 100;
constexpr int kOthers = 50;

const bench::Git setup_git{.past_store_guard = true, .timeout = std::chrono::seconds(1800)};
using bench::must;

std::string content_of(int i) { return "file " + std::to_string(i) + "\n" + std::string(80, 'x') + "\n"; }

// A session `sid` on main, its record and line written as the program writes them (into its own
// objects), its worktree materialized.
stdfs::path add_session(bench::ProjectStore& store, const std::string& sid) {
  environment::RepoPtr own;
  must(ruzorivuv::store_git::open_for_session(store.bare, sid, own) == 0, "open the store for " + sid);
  bench::set_ref(own.get(), worktree::line_ref_name(sid, sid), store.main);
  ruzorivuv::SessionMeta meta;
  meta.short_sid = sid;
  meta.source = "new";
  ruzorivuv::session_meta::write_to_repo(own.get(), sid, meta, "session meta");
  return worktree::materialize_session_worktree(store.bare, store.home, sid);
}

void checkpoint(const stdfs::path& at, const std::string& sid) {
  workspace::ruzorivuv_create_checkpoint(at, sid, "bench checkpoint", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt);
}

struct Figures {
  double checkpoint = 0, diff = 0, listing = 0;
};

Figures measure(bench::ProjectStore& store, const stdfs::path& at, const std::string& sid, int rounds, int& round) {
  std::vector<double> checkpoints, diffs, listings;
  for (int r = 0; r < rounds; ++r) {
    ++round;
    for (int k = 0; k < kChanged; ++k)
      std::ofstream(at / bench::numbered_file((k * (kFiles / kChanged) + round) % kFiles, kFilesPerDir),
                    std::ios::binary | std::ios::app)
          << "round " << round << "\n";
    diffs.push_back(bench::milliseconds_of(
        [&] { must(!environment::GitService::open(at.string()).diff_with_context(std::nullopt, 3).empty(), "diff"); }));
    checkpoints.push_back(bench::milliseconds_of([&] { checkpoint(at, sid); }));
    // Per session listed: the 50 add their own records to read.
    size_t listed = 0;
    const double ms = bench::milliseconds_of([&] { listed = ruzorivuv::SessionMeta::list_in_project(store.bare).size(); });
    must(listed > 0, "session listing");
    listings.push_back(ms / static_cast<double>(listed));
  }
  return {bench::median(checkpoints), bench::median(diffs), bench::median(listings)};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 11);
  if (rounds == 0) return 2;
  environment::git2_init();
  const stdfs::path root = bench::make_temp_dir("vornelith-session-dirs-bench");
  std::cerr << "Generating " << kFiles << " files in " << root << " ...\n";
  bench::ProjectStore store = bench::make_project_store(setup_git, root, kFiles, kFilesPerDir, content_of);
  // The store below the store home, as the program keeps its stores: the door then knows each
  // session worktree for its session's.
  ::setenv("VORNELITH_HOME", store.home.c_str(), 1);
  const std::string sid = "0123456789abc";
  const stdfs::path at = add_session(store, sid);
  bench::refresh_index(setup_git, at);
  int round = 0;
  checkpoint(at, sid);  // the first one writes what the rounds then stand on
  measure(store, at, sid, 2, round);  // warm: caches as the rounds after find them
  const Figures alone = measure(store, at, sid, rounds, round);

  std::cerr << "Adding " << kOthers << " sessions, each with a checkpoint of its own ...\n";
  for (int s = 0; s < kOthers; ++s) {
    const std::string other = fmt::format("1{:011d}x", s);
    environment::RepoPtr own;
    must(ruzorivuv::store_git::open_for_session(store.bare, other, own) == 0, "open the store for " + other);
    ruzorivuv::SessionMeta meta;
    meta.short_sid = other;
    meta.source = "new";
    ruzorivuv::session_meta::write_to_repo(own.get(), other, meta, "session meta");
    auto sig = bench::signature_now();
    const git_oid tip = bench::commit_on(own.get(), store.main, {{"only-" + other + ".txt", other + "\n"}},
                                         "checkpoint\n\nVornelith-Kind: auto\n", sig.get());
    bench::set_ref(own.get(), worktree::line_ref_name(other, other), tip);
  }
  const Figures with = measure(store, at, sid, rounds, round);
  bench::print_ratio("checkpoint with 50 sessions", with.checkpoint, "with none", alone.checkpoint, "1.1x");
  bench::print_ratio("workspace diff with 50 sessions", with.diff, "with none", alone.diff, "1.1x");
  bench::print_ratio("session listing, per session, with 50 sessions", with.listing, "with none", alone.listing,
                     "1.1x");

  // The user's own git in the store, which reads every session's objects through the alternates.
  const stdfs::path checkout = store.bare;
  const bench::Git git{.past_store_guard = true};
  const double status = bench::milliseconds_of([&] { must(git.at(at, {"status", "--porcelain"}), "git status"); });
  const double log_all = bench::milliseconds_of([&] { must(git.at(checkout, {"log", "--all", "--format=%H"}), "git log --all"); });
  std::cout << fmt::format("git status in a session worktree with 50 sessions: {:.1f} ms; git log --all in the store: {:.1f} ms\n",
                           status, log_all);
  bench::remove_tree(root);
  return 0;
}
