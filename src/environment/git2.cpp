/*
 * Shared libgit2 groundwork: opening a repository, turning failed calls into Error values,
 * converting object ids, writing packs and listing refs. open_repository and peel_to_commit throw
 * through git2_check, whose text comes from libgit2's last error, while write_pack and
 * branch_iterator return the code and leave that error for the caller to read. ref_dir_names goes
 * past libgit2 and merges the loose directory with the names packed_ref_names finds in
 * packed-refs.
 */
#include "environment/git2.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/fs.hpp"

#include "environment/git_door.hpp"

namespace vornelith::environment {

void git2_init() {
  // A thread arriving during the first call waits in call_once, so it does not go on to use a
  // library still being set up.
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

Error git2_error(std::string_view what, int rc) {
  // libgit2 keeps its last error per thread: this must run on the thread that failed, before
  // another libgit2 call there replaces the error. With none recorded the class is 0.
  const git_error* e = git_error_last();
  std::string message = git2_message(rc);
  int klass = e ? e->klass : 0;
  std::string text = what.empty() ? message : std::string(what) + ": " + message;
  return Error::libgit2(text, klass);
}

std::string oid_to_hex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

std::optional<git_oid> parse_full_oid(std::string_view hex) {
  // git_oid_fromstrn takes shorter strings and fills the rest with zeros, so without this test
  // "abc" would become a valid id.
  if (hex.size() != GIT_OID_HEXSZ) return std::nullopt;
  for (char c : hex) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return std::nullopt;
  }
  git_oid oid;
  if (git_oid_fromstrn(&oid, hex.data(), hex.size()) != 0) return std::nullopt;
  return oid;
}

RepoPtr open_repository(const std::string& path) {
  git2_init();
  git_repository* repo = nullptr;
  git2_check(git_door::open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr),
             "Failed to open repository " + path);
  return RepoPtr(repo);
}

// The entry's fields are 32 bits wide, so the casts drop higher bits: a size of 4294967301 is
// stored as 5. The size comes from the argument, not from st.st_size.
void set_entry_stat(git_index_entry& entry, const struct stat& st, uint64_t size) {
  entry.ctime.seconds = static_cast<int32_t>(st.st_ctim.tv_sec);
  entry.ctime.nanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  entry.mtime.seconds = static_cast<int32_t>(st.st_mtim.tv_sec);
  entry.mtime.nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  entry.dev = static_cast<uint32_t>(st.st_dev);
  entry.ino = static_cast<uint32_t>(st.st_ino);
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  entry.file_size = static_cast<uint32_t>(size);
}

bool fsyncs_object_files(git_repository* repo) {
  int fsync = 0;
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return false;
  ConfigPtr config(raw);
  // A key that is absent or not a boolean makes the lookup return nonzero, which counts as false.
  return git_config_get_bool(&fsync, config.get(), "core.fsyncObjectFiles") == 0 && fsync != 0;
}

int write_pack(git_packbuilder* pb, const std::filesystem::path& dir, std::string* name, git_repository* repo) {
  constexpr size_t kChunk = size_t{8} << 20;
  git_indexer_options options = GIT_INDEXER_OPTIONS_INIT;
  git_indexer* raw = nullptr;
  if (int rc = git_indexer_new(&raw, dir.c_str(), 0, nullptr, &options); rc < 0) return rc;
  std::unique_ptr<git_indexer, decltype(&git_indexer_free)> indexer(raw, &git_indexer_free);
  // Payload for the C callback. It borrows the indexer, and the same stats record has to serve
  // from the first append to the commit, because libgit2 keeps its running object counts there.
  struct Chunks {
    git_indexer* indexer;
    std::string buffer;
    git_indexer_progress stats{};
    int append() {
      const int rc = git_indexer_append(indexer, buffer.data(), buffer.size(), &stats);
      buffer.clear();
      return rc;
    }
  } chunks{indexer.get(), {}, {}};
  chunks.buffer.reserve(kChunk);
  int rc = git_packbuilder_foreach(
      pb,
      [](void* data, size_t size, void* payload) {
        auto& c = *static_cast<Chunks*>(payload);
        c.buffer.append(static_cast<const char*>(data), size);
        // A nonzero return stops git_packbuilder_foreach, which hands the code back as rc.
        return c.buffer.size() >= kChunk ? c.append() : 0;
      },
      &chunks);
  // Sends what stayed below the threshold: 20 MiB in small pieces goes as two chunks of about 8
  // MiB from the callback and about 4 MiB here.
  if (rc == 0 && !chunks.buffer.empty()) rc = chunks.append();
  if (rc == 0) rc = git_indexer_commit(indexer.get(), &chunks.stats);
  if (rc < 0) return rc;
  const std::string made = std::string("pack-") + git_indexer_name(indexer.get());
  // Filled in before the syncing, so callers must go by the return code: a failed sync gives -1
  // with the name already set.
  if (name) *name = made;
  if (repo && fsyncs_object_files(repo)) {
    // The directory comes last, so that the new names are made durable after the contents they
    // point to.
    for (const std::filesystem::path& file : {dir / (made + ".pack"), dir / (made + ".idx"), dir}) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      const bool synced = fd >= 0 && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      if (!synced) {
        // The failure is the system's, not libgit2's, so an error is recorded by hand for
        // git2_message to find.
        git_error_set_str(GIT_ERROR_OS, ("Failed to sync " + file.string()).c_str());
        return -1;
      }
    }
  }
  return 0;
}

std::string git2_message(int rc) {
  const git_error* e = git_error_last();
  if (e && e->message && *e->message) return e->message;
  return "libgit2 error " + std::to_string(rc);
}

StrArrayView::StrArrayView(const std::vector<std::string>& items) {
  ptrs_.reserve(items.size());
  // git_strarray wants non-const pointers, hence the cast. They point into the caller's strings,
  // so changing or resizing that vector invalidates the view too.
  for (const auto& s : items) ptrs_.push_back(const_cast<char*>(s.c_str()));
  arr_.strings = ptrs_.empty() ? nullptr : ptrs_.data();
  arr_.count = ptrs_.size();
}

CommitPtr peel_to_commit(git_reference* ref, std::string_view what) {
  git_object* obj = nullptr;
  git2_check(git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT), what);
  return CommitPtr(reinterpret_cast<git_commit*>(obj));
}

CommitPtr try_peel_to_commit(git_reference* ref) noexcept {
  git_object* obj = nullptr;
  if (git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT) < 0) return nullptr;
  return CommitPtr(reinterpret_cast<git_commit*>(obj));
}

// Any kind but GIT_BRANCH_REMOTE walks refs/heads, GIT_BRANCH_ALL included.
int branch_iterator(git_reference_iterator** out, git_repository* repo, git_branch_t kind) {
  // libgit2 walks the loose refs below the glob's part before its first wildcard; its "*" spans "/".
  return git_reference_iterator_glob_new(out, repo, kind == GIT_BRANCH_REMOTE ? "refs/remotes/*" : "refs/heads/*");
}

// The views returned point into the given text, which must outlive them.
std::vector<std::string_view> packed_ref_names(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 == line.size()) continue;
    out.push_back(line.substr(space + 1));
  }
  return out;
}

std::vector<std::string> ref_dir_names(git_repository* repo, std::string_view dir) {
  std::vector<std::string> out;
  // The common directory, because a linked worktree's own git directory does not hold the shared
  // refs.
  const char* common = git_repository_commondir(repo);
  if (!common) return out;
  const std::filesystem::path root(common);
  const std::filesystem::path loose = root / dir;
  if (DIR* d = ::opendir(loose.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") out.emplace_back(name);
    }
    ::closedir(d);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    throw Error::git("Failed to list " + loose.string() + ": " + std::strerror(errno));
  }
  // Read after the loose entries: git writes packed-refs before it removes a loose file, so a ref
  // packed between the two looks is still found here.
  std::string packed;
  try {
    packed = fs::read_file(root / "packed-refs");
  } catch (const fs::FsError& e) {
    if (e.code != std::errc::no_such_file_or_directory) throw Error::git(e.what());
  }
  // The slash keeps a sibling such as "refs/vornelith/sessions2" out. For
  // "refs/vornelith/sessions", the packed name "refs/vornelith/sessions/ab/head" yields "ab".
  const std::string prefix = std::string(dir) + "/";
  for (std::string_view name : packed_ref_names(packed)) {
    if (!name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    if (const size_t slash = name.find('/'); slash != std::string_view::npos) name = name.substr(0, slash);
    if (!name.empty()) out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vornelith::environment
