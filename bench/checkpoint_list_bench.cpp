// Times the listing of a session's checkpoints (1,000 checkpoints with their payload refs on three
// lines) beside `git for-each-ref` of the session's refs plus `git log --format=%H%x00%B` of its
// lines on the same store in the same run, and prints the ratio (target: within 2x).
//
//   build/bin/vornelith_checkpoint_list_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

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

const std::string kSid = "0123456789abc";
// Line id, the checkpoint it starts from on the first line (-1: main's tip), its length.
struct LineShape {
  std::string id;
  int from;
  int length;
};
const std::vector<LineShape> kLines = {{kSid, -1, 500}, {"line000000002", 199, 300}, {"line000000003", 99, 200}};

stdfs::path g_root, g_home, g_bare, g_worktree;
std::vector<std::string> g_line_refs;
const bench::Git git{.past_store_guard = true, .timeout = std::chrono::seconds(600)};
using bench::fail;
using bench::must;


// A checkpoint on `parent`: its tree changes one file, its message carries the kind trailer, and a
// small payload commit with its ref stands beside it, as the checkpoint flow leaves them.
git_oid checkpoint_commit(git_repository* repo, const git_oid& parent, int n, int64_t when) {
  git_commit* parent_commit = nullptr;
  if (git_commit_lookup(&parent_commit, repo, &parent) < 0) fail("parent lookup");
  environment::CommitPtr parent_owner(parent_commit);
  git_tree* parent_tree = nullptr;
  if (git_commit_tree(&parent_tree, parent_commit) < 0) fail("parent tree");
  environment::TreePtr parent_tree_owner(parent_tree);
  const std::string text = "checkpoint " + std::to_string(n) + "\n";
  git_oid blob{};
  git_blob_create_from_buffer(&blob, repo, text.data(), text.size());
  git_treebuilder* builder = nullptr;
  git_treebuilder_new(&builder, repo, parent_tree);
  git_treebuilder_insert(nullptr, builder, ("work" + std::to_string(n % 50) + ".txt").c_str(), &blob,
                         GIT_FILEMODE_BLOB);
  git_oid tree_id{};
  git_treebuilder_write(&tree_id, builder);
  git_treebuilder_free(builder);
  git_tree* tree = nullptr;
  git_tree_lookup(&tree, repo, &tree_id);
  environment::TreePtr tree_owner(tree);
  git_signature* sig = nullptr;
  git_signature_new(&sig, "Bench", "bench@example.com", when, 0);
  const std::string message = "Checkpoint " + std::to_string(n) +
                              "\n\nWhat changed in this step.\n\nVornelith-Kind: manual\nVornelith-Dvr-Time-Ms: " +
                              std::to_string(n * 1000) + "\n";
  const git_commit* parents[] = {parent_commit};
  git_oid id{};
  if (git_commit_create(&id, repo, nullptr, sig, sig, nullptr, message.c_str(), tree, 1, parents) < 0) fail("commit");
  // The payload commit: a tree holding the checkpoint's metadata.
  const std::string meta = "{\"checkpoint\":\"" + environment::oid_to_hex(id) + "\"}\n";
  git_oid meta_blob{};
  git_blob_create_from_buffer(&meta_blob, repo, meta.data(), meta.size());
  git_treebuilder_new(&builder, repo, nullptr);
  git_treebuilder_insert(nullptr, builder, "metadata.json", &meta_blob, GIT_FILEMODE_BLOB);
  git_oid payload_tree_id{};
  git_treebuilder_write(&payload_tree_id, builder);
  git_treebuilder_free(builder);
  git_tree* payload_tree = nullptr;
  git_tree_lookup(&payload_tree, repo, &payload_tree_id);
  environment::TreePtr payload_tree_owner(payload_tree);
  git_oid payload{};
  git_commit_create(&payload, repo, nullptr, sig, sig, nullptr, "payload\n", payload_tree, 0, nullptr);
  git_signature_free(sig);
  git_reference* ref = nullptr;
  const std::string payload_ref = "refs/vornelith/sessions/" + kSid + "/payloads/" + environment::oid_to_hex(id);
  if (git_reference_create(&ref, repo, payload_ref.c_str(), &payload, 1, "bench") < 0) fail("payload ref");
  git_reference_free(ref);
  return id;
}

// A bare store with a small project on main and the session's three lines of checkpoints, and the
// session's worktree.
void make_store() {
  g_root = bench::make_temp_dir("vornelith-checkpoint-list-bench");
  bench::ProjectStore store = bench::make_project_store(git, g_root, 200, 20,
                                                        [](int i) { return "file " + std::to_string(i) + "\n"; });
  g_home = store.home;
  g_bare = store.bare;
  environment::RepoPtr& repo = store.repo;
  const git_oid main_tip = store.main;
  std::vector<git_oid> first_line;
  int n = 0;
  int64_t when = 1'700'000'000;
  for (const auto& shape : kLines) {
    git_oid tip = shape.from < 0 ? main_tip : first_line.at(static_cast<size_t>(shape.from));
    for (int i = 0; i < shape.length; ++i) {
      tip = checkpoint_commit(repo.get(), tip, ++n, when += 60);
      if (shape.id == kSid) first_line.push_back(tip);
    }
    const std::string ref_name = worktree::line_ref_name(kSid, shape.id);
    bench::set_ref(repo.get(), ref_name, tip);
    g_line_refs.push_back(ref_name);
  }
  // Objects packed as a fetch or a gc leaves them; the refs stay loose, as the store writes them.
  must(git({"-C", g_bare.string(), "repack", "-a", "-d", "-q"}), "git repack");
  ruzorivuv::SessionMeta meta;
  meta.short_sid = kSid;
  meta.source = "new";
  ruzorivuv::session_meta::write_to_repo(repo.get(), kSid, meta, "session meta");
  g_worktree = worktree::materialize_session_worktree(g_bare, g_home, kSid);
  const auto rows = workspace::ruzorivuv_list_session_checkpoints(g_worktree, kSid, std::nullopt);
  std::cerr << "Listing " << rows.size() << " checkpoints of " << kLines.size() << " lines in " << g_root << "\n";
  if (rows.size() != 1000) fail("expected 1000 checkpoints");
}

void BM_ListCheckpoints(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = workspace::ruzorivuv_list_session_checkpoints(g_worktree, kSid, std::nullopt);
    benchmark::DoNotOptimize(rows);
  }
}

void BM_GitForEachRefAndLog(benchmark::State& state) {
  std::vector<std::string> log_args = {"-C", g_bare.string(), "log", "--format=%H%x00%B"};
  log_args.insert(log_args.end(), g_line_refs.begin(), g_line_refs.end());
  for (auto _ : state) {
    must(git({"-C", g_bare.string(), "for-each-ref", "refs/vornelith/sessions/" + kSid + "/"}), "git for-each-ref");
    must(git(log_args), "git log");
  }
}

BENCHMARK(BM_ListCheckpoints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitForEachRefAndLog)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(
      argc, argv,
      {.setup = make_store,
       .ratios = {{"BM_ListCheckpoints", "listing", "BM_GitForEachRefAndLog", "git for-each-ref + git log", "2x"}},
       .scratch = &g_root});
}
