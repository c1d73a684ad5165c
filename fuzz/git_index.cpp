// The working-tree scan's reading of a repository's index file, which the agent's side writes:
// any bytes as `.git/index` of a small committed repository never crash the scan or make it
// read past the file, and whatever it names lies beneath the working directory; the same bytes
// with their gitlinks marked stay an index libgit2 reads, of as many entries.

#include <git2.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "environment/git_internal.hpp"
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

// A repository with one commit of a few files in nested directories, an untracked file and an
// untracked directory, made once and removed at exit.
const stdfs::path& repository() {
  static fuzz::ScratchDir dir{"git-index"};
  static const stdfs::path repo = [] {
    git_libgit2_init();
    const stdfs::path root = dir.path() / "repo";
    git_repository* raw = nullptr;
    must(git_repository_init(&raw, root.c_str(), 0), "init");
    environment::RepoPtr owner(raw);
    git_index* index = nullptr;
    must(git_repository_index(&index, raw), "index");
    environment::IndexPtr index_owner(index);
    for (const char* p : {"a.txt", "d/b.txt", "d/e/c.txt", "d/e/f/g.txt", "z.txt"}) {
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
    write_file(root / "new.txt", "n");
    write_file(root / "d/newdir/x.txt", "x");
    return root;
  }();
  return repo;
}

}  // namespace

// libgit2 1.5.1's own index reader, which the scan may start alongside, loses a few bytes on some
// damaged files: leaks inside libgit2 are not this target's to report (the handles it takes are
// freed by their owners).
extern "C" const char* __lsan_default_suppressions() { return "leak:libgit2.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libgit2's own reader, which the scan may start alongside, reserves room for the header's entry
  // count before it reads any (gigabytes for a large one); this scan refuses such counts itself.
  if (size >= 12) {
    const uint32_t count = (uint32_t(data[8]) << 24) | (uint32_t(data[9]) << 16) | (uint32_t(data[10]) << 8) | data[11];
    if (count > size / 62) return 0;
  }
  const stdfs::path& root = repository();
  write_file(root / ".git/index", std::string(reinterpret_cast<const char*>(data), size));
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, root.c_str()) < 0) return 0;
  environment::RepoPtr repo(raw);
  const auto check_paths = [](const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
      FUZZ_CHECK(!path.empty() && path[0] != '/', path);
      for (size_t at = 0; at <= path.size();) {
        const size_t slash = std::min(path.find('/', at), path.size());
        FUZZ_CHECK(path.compare(at, slash - at, "..") != 0, path);
        at = slash + 1;
      }
    }
  };
  if (const auto candidates = environment::detail::workdir_change_candidates(raw)) check_paths(*candidates);
  // The diff's scan, which also copies those paths' entries into an index of its own.
  if (auto changes = environment::detail::scan_workdir_changes(raw, true)) {
    check_paths(changes->paths);
    if (changes->index_accepted.valid() && changes->index_accepted.get()) {
      // Where the scan's own reading answered for libgit2's, libgit2's reader takes the file too.
      git_index* own = nullptr;
      FUZZ_CHECK(git_index_open(&own, (root / ".git/index").c_str()) == 0, std::string("an index libgit2 refuses"));
      git_index_free(own);
    }
  }
  // The same bytes with their gitlinks marked: as long, marked once and for all, and read by
  // libgit2 as an index of as many entries as the bytes it came from.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() >= 32) {  // its checksum made right, so that mutations reach the marking
    const auto digest = sha1(std::string_view(bytes).substr(0, bytes.size() - 20));
    bytes.replace(bytes.size() - 20, 20, reinterpret_cast<const char*>(digest.data()), 20);
  }
  write_file(root / ".git/index", bytes);
  if (auto marked = environment::detail::index_with_gitlinks_marked(bytes, 0); marked && !marked->empty()) {
    FUZZ_CHECK(marked->size() == bytes.size(), std::to_string(marked->size()));
    const auto again = environment::detail::index_with_gitlinks_marked(*marked, 0);
    FUZZ_CHECK(again && again->empty(), std::string("gitlinks left unmarked"));
    git_index* before = nullptr;
    git_index* after = nullptr;
    if (git_index_open(&before, (root / ".git/index").c_str()) == 0) {
      write_file(root / ".git/index", *marked);
      FUZZ_CHECK(git_index_open(&after, (root / ".git/index").c_str()) == 0, std::string("a marked index libgit2 refuses"));
      FUZZ_CHECK(git_index_entrycount(after) == git_index_entrycount(before), std::string("entries lost"));
    }
    git_index_free(before);
    git_index_free(after);
  }
  return 0;
}
