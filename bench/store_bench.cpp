// Times two session-store operations on a session worktree of 20,000 files standing on a line of
// 200 checkpoints, against the git program on the same repository, and prints the ratios:
// - a work-in-progress capture of 200 changed files, beside `git add -A` into a temporary copy of
//   the worktree's index plus `git write-tree`;
// - materializing the session worktree when it is already there (the reuse path, repair pass
//   included), beside `git ls-tree -r` of the line's tip.
//
//   build/bin/vornelith_store_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "common/subprocess.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/wip.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
namespace worktree = vornelith::ruzorivuv::worktree;

constexpr int kFiles = 20000;
constexpr int kFilesPerDir = 100;
constexpr int kCheckpoints = 200;
constexpr int kChanged = 200;
const std::string kSid = "0123456789abc";

stdfs::path g_root, g_home, g_bare, g_worktree;
std::string g_tip;

ProcessResult git(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env = {}) {
  ProcessOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env;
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

void write_file(const stdfs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A bare store whose session has a record and a line of 200 checkpoints (each changing one file
// of 20,000) on a user's base commit, and the session worktree built on that line.
void make_store() {
  std::string templ = (stdfs::temp_directory_path() / "vornelith-store-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    std::cerr << "mkdtemp failed\n";
    std::exit(1);
  }
  g_root = templ;
  g_home = g_root / "home";
  g_bare = g_home / "repos/acme/widget";
  stdfs::path source = g_root / "source";
  std::cerr << "Generating " << kFiles << " files and " << kCheckpoints << " checkpoints in " << g_root << " ...\n";
  must(git({"init", "-q", "-b", "main", source.string()}), "git init");
  for (int i = 0; i < kFiles; ++i) {
    auto p = source / file_rel(i);
    if (i % kFilesPerDir == 0) stdfs::create_directories(p.parent_path());
    std::string content;
    for (int line = 0; line < 12; ++line) content += "file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
    write_file(p, content);
  }
  must(git({"-C", source.string(), "add", "-A"}), "git add");
  must(git({"-C", source.string(), "commit", "-q", "-m", "base"}), "git commit");
  stdfs::create_directories(g_bare.parent_path());
  must(git({"clone", "-q", "--bare", source.string(), g_bare.string()}), "git clone --bare");

  environment::git2_init();
  environment::RepoPtr repo = environment::open_repository(g_bare.string());
  git_oid parent;
  must(git_reference_name_to_id(&parent, repo.get(), "refs/heads/main"), "resolve main");
  git_signature* sig = nullptr;
  must(git_signature_now(&sig, "Bench", "bench@example.com"), "signature");
  environment::SignaturePtr owned_sig(sig);
  for (int k = 0; k < kCheckpoints; ++k) {
    git_commit* raw_parent = nullptr;
    must(git_commit_lookup(&raw_parent, repo.get(), &parent), "lookup parent");
    environment::CommitPtr parent_commit(raw_parent);
    git_tree* raw_tree = nullptr;
    must(git_commit_tree(&raw_tree, parent_commit.get()), "parent tree");
    environment::TreePtr parent_tree(raw_tree);
    std::string content = "checkpoint " + std::to_string(k) + "\n";
    git_oid blob;
    must(git_blob_create_from_buffer(&blob, repo.get(), content.data(), content.size()), "blob");
    std::string path = file_rel((k * 97) % kFiles);
    git_tree_update update{};
    update.action = GIT_TREE_UPDATE_UPSERT;
    update.id = blob;
    update.filemode = GIT_FILEMODE_BLOB;
    update.path = path.c_str();
    git_oid tree_id;
    must(git_tree_create_updated(&tree_id, repo.get(), parent_tree.get(), 1, &update), "tree update");
    git_tree* raw_new_tree = nullptr;
    must(git_tree_lookup(&raw_new_tree, repo.get(), &tree_id), "tree lookup");
    environment::TreePtr new_tree(raw_new_tree);
    std::string message = "checkpoint " + std::to_string(k) + "\n\nVornelith-Kind: auto\n";
    const git_commit* parents[1] = {parent_commit.get()};
    must(git_commit_create(&parent, repo.get(), nullptr, sig, sig, nullptr, message.c_str(), new_tree.get(), 1, parents),
         "commit");
  }
  git_reference* ref = nullptr;
  must(git_reference_create(&ref, repo.get(), worktree::line_ref_name(kSid, kSid).c_str(), &parent, 1, "bench"),
       "line ref");
  git_reference_free(ref);
  g_tip = environment::oid_to_hex(parent);
  ruzorivuv::SessionMeta meta;
  meta.short_sid = kSid;
  meta.source = "new";
  ruzorivuv::session_meta::write_to_repo(repo.get(), kSid, meta, "session meta");

  g_worktree = worktree::materialize_session_worktree(g_bare, g_home, kSid);
  // Let the clock move past the index's own time so no entry stays racily clean, then refresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  must(git({"-C", g_worktree.string(), "update-index", "-q", "--refresh"}), "git update-index");
  for (int k = 0; k < kChanged; ++k) {
    std::ofstream(g_worktree / file_rel(k * (kFiles / kChanged) + 1), std::ios::binary | std::ios::app) << "changed\n";
  }
}

void BM_CaptureWip(benchmark::State& state) {
  environment::RepoPtr wt = environment::open_repository(g_worktree.string());
  environment::RepoPtr bare = environment::open_repository(g_bare.string());
  for (auto _ : state) {
    auto captured = worktree::capture_wip_in_repo(wt.get(), kSid, std::nullopt, std::nullopt);
    state.PauseTiming();
    // Every iteration captures afresh rather than finding its earlier capture.
    if (captured) {
      git_reference* r = nullptr;
      if (git_reference_lookup(&r, bare.get(), worktree::wip_ref_name(kSid, captured->wip_id).c_str()) == 0) {
        git_reference_delete(r);
        git_reference_free(r);
      }
    }
    state.ResumeTiming();
  }
}

void BM_GitAddAllWriteTree(benchmark::State& state) {
  stdfs::path index = g_bare / "worktrees" / kSid / "index";
  stdfs::path temp = g_root / "bench-index";
  std::map<std::string, std::optional<std::string>> env = {{"GIT_INDEX_FILE", temp.string()}};
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::copy_file(index, temp, stdfs::copy_options::overwrite_existing);
    state.ResumeTiming();
    must(git({"-C", g_worktree.string(), "add", "-A"}, env), "git add -A");
    must(git({"-C", g_worktree.string(), "write-tree"}, env), "git write-tree");
  }
}

void BM_ReuseWorktree(benchmark::State& state) {
  for (auto _ : state) worktree::materialize_session_worktree(g_bare, g_home, kSid);
}

void BM_GitLsTree(benchmark::State& state) {
  for (auto _ : state) must(git({"--git-dir", g_bare.string(), "ls-tree", "-r", g_tip}), "git ls-tree");
}

BENCHMARK(BM_CaptureWip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitAddAllWriteTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReuseWorktree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitLsTree)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  make_store();
  vornelith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto line = [&](const char* what, const char* ours, const char* base, const char* base_name, double target) {
    double a = reporter.ms(ours), b = reporter.ms(base);
    if (a == 0 || b == 0) return;
    std::printf("%-16s %9.2f ms   %-32s %9.2f ms   ratio %.2fx (target %.0fx)\n", what, a, base_name, b, a / b, target);
  };
  std::printf("\n");
  line("WIP capture", "BM_CaptureWip", "BM_GitAddAllWriteTree", "git add -A + git write-tree", 2);
  line("worktree reuse", "BM_ReuseWorktree", "BM_GitLsTree", "git ls-tree -r", 3);

  std::error_code ec;
  stdfs::remove_all(g_root, ec);
  benchmark::Shutdown();
  return 0;
}
