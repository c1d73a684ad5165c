// Times a session base update in a 5,000-file repository: a line of 200 checkpoints (three files
// changed in each) moved onto a base branch that gained 100 commits, without conflicts and
// without pushes (plan, replay with the progress saved after each checkpoint, finalisation with
// the worktree checkout), beside `git rebase` of the same commits in a clone, and prints the ratio.
//
//   build/bin/vornelith_base_update_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "common/subprocess.hpp"
#include "environment/git2.hpp"
#include "ratio_reporter.hpp"
#include "ruzorivuv/base_update.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/worktrees.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
namespace worktree = vornelith::ruzorivuv::worktree;
namespace engine = vornelith::ruzorivuv::base_update;

constexpr int kFiles = 5000;
constexpr int kFilesPerDir = 100;
constexpr int kCheckpoints = 200;
constexpr int kFilesPerCheckpoint = 3;
constexpr int kBaseCommits = 100;
const std::string kSid = "0123456789abc";

stdfs::path g_root, g_home, g_bare, g_worktree, g_clone;
git_oid g_line_tip{};
std::string g_line;

ProcessResult git(const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env["GIT_AUTHOR_NAME"] = "Bench";
  opts.env["GIT_AUTHOR_EMAIL"] = "bench@example.com";
  opts.env["GIT_COMMITTER_NAME"] = "Bench";
  opts.env["GIT_COMMITTER_EMAIL"] = "bench@example.com";
  opts.timeout = std::chrono::seconds(600);
  return run_process(opts);
}

void must(const ProcessResult& r, const char* what) {
  if (!r.success()) {
    std::cerr << what << " failed: " << r.err << "\n";
    std::exit(1);
  }
}

void must(int rc, const char* what) {
  if (rc < 0) {
    std::cerr << what << " failed: " << environment::git2_message(rc) << "\n";
    std::exit(1);
  }
}

std::string file_rel(int i) { return "d" + std::to_string(i / kFilesPerDir) + "/f" + std::to_string(i) + ".txt"; }

// One commit on `parent` that sets the given files to the given contents.
git_oid commit_on(git_repository* repo, const git_oid& parent, const std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& message, const git_signature* sig) {
  git_commit* raw_parent = nullptr;
  must(git_commit_lookup(&raw_parent, repo, &parent), "lookup parent");
  environment::CommitPtr parent_commit(raw_parent);
  git_tree* raw_tree = nullptr;
  must(git_commit_tree(&raw_tree, parent_commit.get()), "parent tree");
  environment::TreePtr parent_tree(raw_tree);
  std::vector<git_tree_update> updates(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    must(git_blob_create_from_buffer(&updates[i].id, repo, files[i].second.data(), files[i].second.size()), "blob");
    updates[i].action = GIT_TREE_UPDATE_UPSERT;
    updates[i].filemode = GIT_FILEMODE_BLOB;
    updates[i].path = files[i].first.c_str();
  }
  git_oid tree_id;
  must(git_tree_create_updated(&tree_id, repo, parent_tree.get(), updates.size(), updates.data()), "tree update");
  git_tree* raw_new = nullptr;
  must(git_tree_lookup(&raw_new, repo, &tree_id), "tree lookup");
  environment::TreePtr new_tree(raw_new);
  const git_commit* parents[1] = {parent_commit.get()};
  git_oid id;
  must(git_commit_create(&id, repo, nullptr, sig, sig, nullptr, message.c_str(), new_tree.get(), 1, parents), "commit");
  return id;
}

void set_ref(git_repository* repo, const std::string& name, const git_oid& id) {
  git_reference* ref = nullptr;
  must(git_reference_create(&ref, repo, name.c_str(), &id, 1, "bench"), name.c_str());
  git_reference_free(ref);
}

// The store: 5,000 files on main, the session's line of 200 checkpoints on it, then main moved
// by 100 commits touching other files; the session worktree on the line; a clone for git.
void make_store() {
  std::string templ = (stdfs::temp_directory_path() / "vornelith-base-update-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    std::cerr << "mkdtemp failed\n";
    std::exit(1);
  }
  g_root = templ;
  g_home = g_root / "home";
  g_bare = g_home / "repos/acme/widget";
  stdfs::path source = g_root / "source";
  std::cerr << "Generating " << kFiles << " files, " << kCheckpoints << " checkpoints and " << kBaseCommits
            << " base commits in " << g_root << " ...\n";
  must(git({"init", "-q", "-b", "main", source.string()}), "git init");
  for (int i = 0; i < kFiles; ++i) {
    auto p = source / file_rel(i);
    if (i % kFilesPerDir == 0) stdfs::create_directories(p.parent_path());
    std::string content;
    for (int line = 0; line < 12; ++line) content += "file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
    std::ofstream(p, std::ios::binary) << content;
  }
  must(git({"-C", source.string(), "add", "-A"}), "git add");
  must(git({"-C", source.string(), "commit", "-q", "-m", "base"}), "git commit");
  stdfs::create_directories(g_bare.parent_path());
  must(git({"clone", "-q", "--bare", source.string(), g_bare.string()}), "git clone --bare");

  environment::git2_init();
  environment::RepoPtr repo = environment::open_repository(g_bare.string());
  git_oid base;
  must(git_reference_name_to_id(&base, repo.get(), "refs/heads/main"), "resolve main");
  git_signature* sig = nullptr;
  must(git_signature_now(&sig, "Bench", "bench@example.com"), "signature");
  environment::SignaturePtr owned_sig(sig);
  // Checkpoints change files of the first half, the base commits files of the second half.
  git_oid tip = base;
  for (int k = 0; k < kCheckpoints; ++k) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int f = 0; f < kFilesPerCheckpoint; ++f) {
      files.emplace_back(file_rel((k * kFilesPerCheckpoint + f) % (kFiles / 2)), "checkpoint " + std::to_string(k) + "\n");
    }
    tip = commit_on(repo.get(), tip, files, "checkpoint " + std::to_string(k) + "\n\nVornelith-Kind: auto\n", sig);
  }
  g_line_tip = tip;
  g_line = worktree::line_ref_name(kSid, kSid);
  set_ref(repo.get(), g_line, tip);
  git_oid main = base;
  for (int k = 0; k < kBaseCommits; ++k) {
    main = commit_on(repo.get(), main, {{file_rel(kFiles / 2 + k * 7), "base " + std::to_string(k) + "\n"}},
                     "base " + std::to_string(k) + "\n", sig);
  }
  set_ref(repo.get(), "refs/heads/main", main);
  ruzorivuv::SessionMeta meta;
  meta.short_sid = kSid;
  meta.source = "new";
  ruzorivuv::session_meta::write_to_repo(repo.get(), kSid, meta, "session meta");
  g_worktree = worktree::materialize_session_worktree(g_bare, g_home, kSid);

  g_clone = g_root / "clone";
  must(git({"clone", "-q", g_bare.string(), g_clone.string()}), "git clone");
  must(git({"-C", g_clone.string(), "fetch", "-q", "origin", g_line + ":refs/heads/line"}), "git fetch line");
}

// Puts the line and the worktree back where the update found them.
void reset_line() {
  environment::RepoPtr repo = environment::open_repository(g_bare.string());
  set_ref(repo.get(), g_line, g_line_tip);
  environment::RepoPtr wt = environment::open_repository(g_worktree.string());
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  co.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_REMOVE_UNTRACKED;
  must(git_checkout_head(wt.get(), &co), "reset worktree");
}

void BM_BaseUpdate(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    reset_line();
    state.ResumeTiming();
    auto plan = engine::plan_base_update(g_bare, kSid, "main");
    if (!plan || plan->commits.size() != kCheckpoints) {
      state.SkipWithError("unexpected plan");
      return;
    }
    git_oid tip = plan->new_base;
    for (size_t i = 0; i < plan->commits.size(); ++i) {
      std::vector<git_oid> rest(plan->commits.begin() + i + 1, plan->commits.end());
      auto step = engine::replay_one_commit(g_bare, *plan, tip, plan->commits[i], 1, rest, plan->commits.size(), "bench");
      auto* clean = std::get_if<engine::CleanReplay>(&step);
      if (!clean) {
        state.SkipWithError("conflict");
        return;
      }
      tip = clean->new_tip;
      engine::ProgressSnapshot progress;
      progress.short_sid = kSid;
      progress.line_refname = plan->line_refname;
      for (const auto& r : rest) progress.remaining_commit_oids.push_back(environment::oid_to_hex(r));
      progress.rewritten_tip = environment::oid_to_hex(tip);
      engine::save_progress(g_bare, progress);
    }
    engine::finalize_base_update(g_bare, g_worktree, *plan, tip);
  }
}

void BM_GitRebase(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    must(git({"-C", g_clone.string(), "checkout", "-q", "-f", "-B", "work", "line"}), "git checkout");
    state.ResumeTiming();
    must(git({"-C", g_clone.string(), "rebase", "-q", "origin/main"}), "git rebase");
  }
}

BENCHMARK(BM_BaseUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitRebase)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  make_store();
  vornelith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = reporter.ms("BM_BaseUpdate"), theirs = reporter.ms("BM_GitRebase");
  if (ours != 0 && theirs != 0) {
    std::printf("\n%-16s %9.2f ms   %-16s %9.2f ms   ratio %.2fx (target 1.5x)\n", "base update", ours, "git rebase",
                theirs, ours / theirs);
  }
  std::error_code ec;
  stdfs::remove_all(g_root, ec);
  benchmark::Shutdown();
  return 0;
}
