// The git service's status and working-tree diff over a checkout whose index file the agent's
// side writes, as the tool server reads it (the index file held), in a working tree holding what
// an agent can leave there: a repository nested in it with a monitor in its own configuration, a
// fifo, a symlink loop. Any bytes as the index (a gitlink to the nested repository or to a commit
// that exists nowhere among them) never crash either, never escape as anything but the service's
// Error, and never enter the nested repository (its monitor leaves a file when it runs).

#include <git2.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "common/error.hpp"
#include "environment/git_service.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace stdfs = std::filesystem;

namespace {

void write_file(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void must(int rc, const char* step) {
  if (rc < 0) vornelith::fuzz::fail(__FILE__, __LINE__, step, git_error_last() ? git_error_last()->message : "");
}

// Commits the files of `root` named in `paths` to its repository.
void commit(const stdfs::path& root, std::initializer_list<const char*> paths) {
  git_repository* raw = nullptr;
  must(git_repository_init(&raw, root.c_str(), 0), "init");
  environment::RepoPtr owner(raw);
  git_index* index = nullptr;
  must(git_repository_index(&index, raw), "index");
  environment::IndexPtr index_owner(index);
  for (const char* p : paths) {
    write_file(root / p, p);
    must(git_index_add_bypath(index, p), "add");
  }
  must(git_index_write(index), "write index");
  git_oid tree_id, commit_id;
  must(git_index_write_tree(&tree_id, index), "write tree");
  git_tree* tree = nullptr;
  must(git_tree_lookup(&tree, raw, &tree_id), "tree");
  environment::TreePtr tree_owner(tree);
  git_signature* sig = nullptr;
  must(git_signature_new(&sig, "f", "f@example.com", 0, 0), "signature");
  must(git_commit_create_v(&commit_id, raw, "HEAD", sig, sig, nullptr, "base", tree, 0), "commit");
  git_signature_free(sig);
}

struct Worktree {
  fuzz::ScratchDir dir{"git-worktree"};
  stdfs::path root, ran;
};

// Made once and removed at exit.
const Worktree& worktree() {
  static Worktree w;
  static const bool made = [] {
    git_libgit2_init();
    w.root = w.dir.path() / "repo";
    w.ran = w.dir.path() / "ran";
    commit(w.root, {"a.txt", "d/b.txt", "d/e/c.txt"});
    commit(w.root / "sub", {"inner.txt"});
    write_file(w.root / "sub/.git/config", "[core]\n\tfsmonitor = touch '" + w.ran.string() + "'\n");
    write_file(w.root / "sub/inner.txt", "changed");
    ::mkfifo((w.root / "pipe").c_str(), 0600);
    stdfs::create_symlink("loop-b", w.root / "loop-a");
    stdfs::create_symlink("loop-a", w.root / "loop-b");
    return true;
  }();
  (void)made;
  return w;
}

}  // namespace

// libgit2 1.5.1's own index reader loses a few bytes on some damaged files: leaks inside libgit2
// are not this target's to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libgit2.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libgit2's reader reserves room for the header's entry count before it reads any.
  if (size >= 12) {
    const uint32_t count = (uint32_t(data[8]) << 24) | (uint32_t(data[9]) << 16) | (uint32_t(data[10]) << 8) | data[11];
    if (count > size / 62) return 0;
  }
  const Worktree& w = worktree();
  write_file(w.root / ".git/index", std::string(reinterpret_cast<const char*>(data), size));
  try {
    auto service = environment::GitService::open(w.root.string());
    service.hold_index_file();
    try {
      service.status_with_base(std::string("main"));
    } catch (const Error&) {
    }
    try {
      service.diff_with_context(std::nullopt, 3);
    } catch (const Error&) {
    }
    try {
      service.status_count();
    } catch (const Error&) {
    }
  } catch (const Error&) {
    // not opened, or the index file refused
  }
  std::error_code ec;
  FUZZ_CHECK(!stdfs::exists(w.ran, ec), "the nested repository's monitor ran");
  return 0;
}
