// Times the rebuild of a legacy checkpoint's files: seeding a 20,000-file commit of a packed bare
// repository into an empty directory, and snapshotting that directory back into a tree, beside git
// itself on the same commit in the same run (`git read-tree` + `git checkout-index -a` into an
// empty directory; `git add -A` + `git write-tree` with a fresh index). Prints the medians and
// their ratios (target 1.5x). Every round checks that it timed the real path: the seeded directory
// holds every file and the snapshot's tree is the commit's own.
//
//   build/bin/vornelith_migrate_seed_bench [--rounds=N]

#include <git2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/subprocess.hpp"
#include "environment/git2.hpp"
#include "migrate/git_tree.hpp"
#include "migrate/seeding.hpp"
#include "fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;

constexpr int kTop = 20, kSub = 10, kFiles = 100;  // 20,000 files
constexpr size_t kEntries = static_cast<size_t>(kTop) * kSub * kFiles;

stdfs::path g_root, g_bare;
git_oid g_commit, g_tree;
std::string g_commit_hex;
using bench::fail;
using bench::must;

// Source-like text of a few hundred bytes to a few kilobytes, different for every file.
std::string content_of(size_t n) {
  std::string out;
  uint64_t x = n * 2654435761u + 12345;
  const size_t lines = 8 + n % 60;
  for (size_t i = 0; i < lines; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    out += "    let value_" + std::to_string(i) + " = compute(" + std::to_string(x >> 20) + ", \"line\");\n";
  }
  return out;
}

void make_repository() {
  g_root = bench::make_temp_dir("vornelith-seed-bench");
  g_bare = g_root / "store.git";
  environment::git2_init();
  git_repository* repo = nullptr;
  if (git_repository_init(&repo, g_bare.c_str(), 1) < 0) fail("init");
  git_index* index = nullptr;
  if (git_index_new(&index) < 0) fail("index");
  size_t n = 0;
  for (int t = 0; t < kTop; ++t)
    for (int s = 0; s < kSub; ++s)
      for (int f = 0; f < kFiles; ++f, ++n) {
        std::string path = "src" + std::to_string(t) + "/mod" + std::to_string(s) + "/file" + std::to_string(f);
        uint32_t mode = GIT_FILEMODE_BLOB;
        std::string bytes = content_of(n);
        if (n % 50 == 7) {
          mode = GIT_FILEMODE_LINK;
          bytes = "file" + std::to_string((f + 1) % kFiles);
        } else if (n % 20 == 3) {
          mode = GIT_FILEMODE_BLOB_EXECUTABLE;
          path += ".sh";
        } else {
          path += ".rs";
        }
        git_index_entry e{};
        e.path = path.c_str();
        e.mode = mode;
        if (git_blob_create_from_buffer(&e.id, repo, bytes.data(), bytes.size()) < 0) fail("blob");
        if (git_index_add(index, &e) < 0) fail("index add");
      }
  if (git_index_write_tree_to(&g_tree, index, repo) < 0) fail("write tree");
  git_index_free(index);
  git_tree* tree = nullptr;
  git_tree_lookup(&tree, repo, &g_tree);
  git_signature* sig = nullptr;
  git_signature_new(&sig, "b", "b@example.invalid", 1700000000, 0);
  if (git_commit_create(&g_commit, repo, "refs/heads/main", sig, sig, nullptr, "base", tree, 0, nullptr) < 0)
    fail("commit");
  git_signature_free(sig);
  git_tree_free(tree);
  git_repository_free(repo);
  g_commit_hex = environment::oid_to_hex(g_commit);
  // A store's objects arrive packed (fetched); both sides read the same pack.
  const bench::Git git;
  must(git({"--git-dir=" + g_bare.string(), "repack", "-a", "-d", "-q"}), "git repack");
  must(git({"--git-dir=" + g_bare.string(), "prune-packed"}), "git prune-packed");
}

size_t count_entries(const stdfs::path& dir) {
  size_t n = 0;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it)
    if (!it->is_directory() || it->is_symlink()) ++n;
  return n;
}

void fresh_dir(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  stdfs::create_directories(dir);
}

// Each side prepared untimed, then timed; prints the medians' line and keeps them for the sum.
void compare(const char* what, const std::function<void()>& prepare_ours, const std::function<void()>& ours,
             const char* base_name, const std::function<void()>& prepare_base, const std::function<void()>& base,
             int rounds, std::vector<double>& ours_ms, std::vector<double>& base_ms) {
  const bench::Medians m = bench::paired_medians({ours, prepare_ours}, {base, prepare_base}, rounds);
  bench::print_ratio(what, m.ours, base_name, m.base, "1.5x");
  ours_ms.push_back(m.ours);
  base_ms.push_back(m.base);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 7);
  if (rounds == 0) return 2;
  make_repository();
  const stdfs::path ours_dir = g_root / "ours", git_dir = g_root / "git", index_file = g_root / "git.index";
  // git on the store with the seeded directory as its work tree, no system or user configuration.
  const bench::Git git{.cwd = git_dir,
                       .env = {{"GIT_DIR", g_bare.string()},
                               {"GIT_WORK_TREE", git_dir.string()},
                               {"GIT_INDEX_FILE", index_file.string()},
                               {"GIT_CONFIG_NOSYSTEM", "1"},
                               {"GIT_CONFIG_GLOBAL", "/dev/null"}}};
  std::vector<double> ours_ms, base_ms;

  compare(
      "seed 20,000 files", [&] { fresh_dir(ours_dir); },
      [&] { migrate::seed_from_oid(ours_dir, g_bare, g_commit_hex); }, "git read-tree + checkout-index -a",
      [&] {
        fresh_dir(git_dir);
        stdfs::remove(index_file);
      },
      [&] {
        must(git({"read-tree", g_commit_hex}), "git read-tree");
        must(git({"checkout-index", "-a"}), "git checkout-index");
      },
      rounds, ours_ms, base_ms);
  if (count_entries(ours_dir) != kEntries || count_entries(git_dir) != kEntries)
    fail("a seeded directory does not hold every file of the commit");

  git_repository* repo = nullptr;
  if (git_repository_open_bare(&repo, g_bare.c_str()) < 0) fail("open");
  git_oid snapshot{};
  compare(
      "snapshot 20,000 files", [] {},
      [&] {
        snapshot = migrate::snapshot_directory_to_tree(repo, ours_dir, g_commit);
        if (!git_oid_equal(&snapshot, &g_tree)) fail("the snapshot is not the commit's tree");
      },
      "git add -A + write-tree (fresh index)", [&] { stdfs::remove(index_file); },
      [&] {
        must(git({"add", "-A"}), "git add");
        must(git({"write-tree"}), "git write-tree");
      },
      rounds, ours_ms, base_ms);
  git_repository_free(repo);

  const double ours = ours_ms[0] + ours_ms[1], base = base_ms[0] + base_ms[1];
  bench::print_ratio("seed + snapshot", ours, "git, both steps", base, "1.5x");
  bench::remove_tree(g_root);
  return 0;
}
