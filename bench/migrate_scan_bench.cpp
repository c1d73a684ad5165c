// Times the migration tool's scan of 2,000 legacy sessions in 20 projects (50,000 checkpoints,
// every project's bare repository with its branches and project document) beside the same SQL and
// repository reads done raw on the same data in the same run, and prints the ratio (target 1.5x).
//
//   build/bin/vornelith_migrate_scan_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "environment/git2.hpp"
#include "migrate/scan.hpp"
#include "fixture.hpp"
#include "ruzorivuv/repo_path.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;

constexpr int kProjects = 20;
constexpr int kSessionsPerProject = 100;
constexpr int kCheckpointsPerSession = 25;

stdfs::path g_root, g_home;
std::optional<db::Database> g_db;
using bench::fail;

git_oid commit_tree(git_repository* repo, const std::string& ref, const std::string& dir, const std::string& file,
                    const std::string& content) {
  git_oid blob, sub, root, commit;
  git_blob_create_from_buffer(&blob, repo, content.data(), content.size());
  git_treebuilder* tb = nullptr;
  git_treebuilder_new(&tb, repo, nullptr);
  git_treebuilder_insert(nullptr, tb, file.c_str(), &blob, GIT_FILEMODE_BLOB);
  git_treebuilder_write(&sub, tb);
  git_treebuilder_free(tb);
  git_treebuilder_new(&tb, repo, nullptr);
  if (dir.empty()) git_treebuilder_insert(nullptr, tb, file.c_str(), &blob, GIT_FILEMODE_BLOB);
  else git_treebuilder_insert(nullptr, tb, dir.c_str(), &sub, GIT_FILEMODE_TREE);
  git_treebuilder_write(&root, tb);
  git_treebuilder_free(tb);
  git_tree* tree = nullptr;
  git_tree_lookup(&tree, repo, &root);
  git_signature* sig = nullptr;
  git_signature_new(&sig, "b", "b@example.com", 1700000000, 0);
  if (git_commit_create(&commit, repo, ref.c_str(), sig, sig, nullptr, "c", tree, 0, nullptr) < 0) fail("commit");
  git_signature_free(sig);
  git_tree_free(tree);
  return commit;
}

void make_data() {
  g_root = bench::make_temp_dir("vornelith-migrate-bench");
  g_home = g_root / "home";
  environment::git2_init();
  g_db = db::Database::open(g_root / "vornelith.db");
  g_db->migrate();
  g_db->transaction([&](db::Connection& c) {
    c.execute("INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
              "VALUES ('ac', 'a', 'claude-code', '/bin/true', 't', 't')");
    for (int p = 0; p < kProjects; ++p) {
      const std::string pid = "p" + std::to_string(p);
      const std::string name = "repo" + std::to_string(p);
      c.execute("INSERT INTO projects (id, name, path, clone_url, created_at, updated_at) VALUES (?1, ?1, '/p', ?2, 't', 't')",
                pid, "https://github.com/acme/" + name + ".git");
      c.execute("INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) "
                "VALUES (?1, ?1, 'e', ?1, 't', 't')", pid);
      auto bare = ruzorivuv::repo_path::bare_repo_path(g_home, "acme", name);
      git_repository* repo = nullptr;
      if (git_repository_init(&repo, bare.c_str(), 1) < 0) fail("init bare");
      commit_tree(repo, "refs/heads/main", "", "f", "main");
      commit_tree(repo, "refs/heads/develop", "", "f", "develop");
      commit_tree(repo, "refs/heads/vornelith/config", ".vorn", "project.yaml", "git:\n  development_branch: develop\n");
      git_repository_free(repo);
      for (int s = 0; s < kSessionsPerProject; ++s) {
        const std::string sid = pid + "-s" + std::to_string(s);
        c.execute("INSERT INTO sessions (id, agent_config_id, environment_id, project_id, agent_type, branch_name, "
                  "base_branch, created_at, updated_at) VALUES (?1, 'ac', ?2, ?2, 'claude-code', ?3, 'main', 't', 't')",
                  sid, pid, "feature-" + std::to_string(s));
        for (int k = 0; k < kCheckpointsPerSession; ++k)
          c.execute("INSERT INTO session_checkpoints (id, session_id, kind, status, head_oid, manifest_path, base_oid, "
                    "convex_node_id, created_at) VALUES (?1, ?2, 'manual', 'ready', 'h', 'm', 'b', 'n', 't')",
                    sid + "-c" + std::to_string(k), sid);
      }
    }
  });
}

struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
};

void BM_Scan(benchmark::State& state) {
  NullBuf buf;
  std::ostream out(&buf);
  for (auto _ : state) {
    migrate::MigrationState ms = migrate::fresh_state();
    migrate::ScanSummary summary = migrate::run_scan(g_home, *g_db, ms, migrate::Args{}, out);
    // The real path: every session classified, each against its project's repository.
    if (summary.total != kProjects * kSessionsPerProject || summary.shapes["pure"].total != summary.total)
      fail("the scan did not classify every session as pure");
  }
}

// The same statements and the same repository reads, with nothing around them.
void BM_RawReads(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t rows = 0;
    g_db->read([&](db::Connection& c) {
      auto sessions = c.query("SELECT id, project_id, title, branch_name, base_branch, pr_number, deleted_at FROM sessions "
                              "WHERE deleted_at IS NULL AND COALESCE(agent_type, '') <> 'opencode'");
      auto projects = c.query("SELECT id, clone_url FROM projects");
      std::map<std::string, std::string> urls;
      for (const auto& p : projects) urls[p.get<std::string>("id")] = p.get<std::string>("clone_url");
      db::Statement cps(c, "SELECT id, kind, hydration_status, convex_node_id, head_oid, base_oid FROM session_checkpoints WHERE session_id = ?1");
      for (const auto& s : sessions) {
        auto owner_repo = ruzorivuv::repo_path::parse_org_repo(urls[s.get<std::string>("project_id")]);
        auto bare = ruzorivuv::repo_path::bare_repo_path(g_home, owner_repo->owner, owner_repo->name);
        git_repository* repo = nullptr;
        if (git_repository_open_bare(&repo, bare.c_str()) == 0) {
          git_oid oid;
          for (const char* r : {"refs/heads/develop", "refs/heads/main", "refs/heads/main"})
            benchmark::DoNotOptimize(git_reference_name_to_id(&oid, repo, r));
          for (const char* r : {"refs/remotes/origin/vornelith/config", "refs/heads/vornelith/config"}) {
            git_object* tree = nullptr;
            if (git_revparse_single(&tree, repo, (std::string(r) + "^{tree}").c_str()) != 0) continue;
            git_tree_entry* entry = nullptr;
            if (git_tree_entry_bypath(&entry, reinterpret_cast<git_tree*>(tree), ".vorn/project.yaml") == 0) {
              git_blob* blob = nullptr;
              if (git_blob_lookup(&blob, repo, git_tree_entry_id(entry)) == 0) {
                benchmark::DoNotOptimize(git_blob_rawcontent(blob));
                git_blob_free(blob);
              }
              git_tree_entry_free(entry);
            }
            git_object_free(tree);
            break;
          }
          git_repository_free(repo);
        }
        cps.bind_all(s.get<std::string>("id"));
        while (cps.step()) {
          benchmark::DoNotOptimize(cps.row());
          ++rows;
        }
        cps.reset();
      }
    });
    if (rows != static_cast<uint64_t>(kProjects) * kSessionsPerProject * kCheckpointsPerSession) fail("raw rows");
  }
}

BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReads)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vornelith::bench::run_benchmarks(argc, argv,
                                          {.setup = make_data,
                                           .ratios = {{"BM_Scan", "scan", "BM_RawReads", "raw reads", "1.5x"}},
                                           .scratch = &g_root,
                                           .teardown = [] { g_db.reset(); }});
}
