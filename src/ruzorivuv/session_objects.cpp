/*
 * Moves a worktree session's git objects into the shared store, copying each through libgit2 and
 * deleting the source only after the copy succeeds. keep() locates the directory with dir_of(),
 * rules out the store's own directories, opens the store's database and hands it to keep_packs()
 * and then keep_loose(). Both read through a database that has one session backend alone, and both
 * add to the same Kept counts. Listing and deletion go through open directory descriptors, so a
 * path renamed midway does not redirect a removal.
 */
#include "ruzorivuv/session_objects.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <system_error>
#include <vector>

#include <git2/sys/odb_backend.h>

#include "common/log.hpp"
#include "environment/git2.hpp"

namespace vornelith::ruzorivuv::session_objects {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::session_objects"); }

using OdbPtr = environment::Git2Ptr<git_odb, git_odb_free>;
using OdbObjectPtr = environment::Git2Ptr<git_odb_object, git_odb_object_free>;

// Owns one descriptor, negative after a failed open, so callers test it before use. Copying is
// deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A directory below `parent` by that very name: a link there is not followed.
int open_dir_at(int parent, const std::string& name) {
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Returns a snapshot, so callers can unlink entries while they loop over it. A directory that
// cannot be opened gives the same empty list as an empty one.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> out;
  // Opening "." yields a separate descriptor for closedir() to close; `dir` stays open for the
  // caller.
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

bool is_regular_at(int dir, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Compares device and inode, so two spellings of one directory match, links on the path side
// included. A failed lookup counts as different.
bool same_file(int fd, const stdfs::path& path) {
  struct stat a{}, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Lower case only. An empty string passes, so callers check the length as well.
bool is_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// The object is read from the session's database and written into the store's, which names it by
// its content: true when that name is the one it was read under.
bool copy_object(git_odb* from, git_odb* store, const git_oid& id) {
  git_odb_object* raw = nullptr;
  if (git_odb_read(&raw, from, &id) < 0) return false;
  OdbObjectPtr object(raw);
  git_oid written{};
  if (git_odb_write(&written, store, git_odb_object_data(raw), git_odb_object_size(raw), git_odb_object_type(raw)) < 0)
    return false;
  return git_oid_equal(&written, &id) != 0;
}

// Takes over `backend` on every path: the returned database frees it, and on failure it is freed
// here because no database owns it yet. Having just this backend, the database cannot answer a
// read with the store's copy of an object.
OdbPtr database_of(git_odb_backend* backend) {
  git_odb* raw = nullptr;
  if (git_odb_new(&raw) < 0) {
    backend->free(backend);
    return nullptr;
  }
  OdbPtr odb(raw);
  if (git_odb_add_backend(raw, backend, 1) < 0) {
    backend->free(backend);
    return nullptr;
  }
  return odb;
}

void keep_loose(int dir, const stdfs::path& path, git_odb* store, Kept& kept) {
  git_odb_backend* backend = nullptr;
  if (git_odb_backend_loose(&backend, path.c_str(), -1, 0, 0, 0) < 0) return;
  OdbPtr loose = database_of(backend);
  if (!loose) return;
  for (const auto& fan : names_in(dir)) {
    // A loose object's name is split after two digits (ab/ followed by the rest), so directories
    // such as "pack" and "info" are passed over here.
    if (fan.size() != 2 || !is_hex(fan)) continue;
    Fd sub(open_dir_at(dir, fan));
    if (!sub) continue;
    for (const auto& rest : names_in(sub.get())) {
      if (rest.size() != GIT_OID_HEXSZ - 2 || !is_hex(rest) || !is_regular_at(sub.get(), rest)) continue;
      git_oid id{};
      if (git_oid_fromstr(&id, (fan + rest).c_str()) < 0) continue;
      // The order of the two operands matters: the unlink runs only after a good copy. If the
      // unlink fails, the object counts as refused although the store now has it.
      if (copy_object(loose.get(), store, id) && ::unlinkat(sub.get(), rest.c_str(), 0) == 0) {
        ++kept.objects;
      } else {
        ++kept.refused;
        logger()->warn("Session object {}{} in {} was not kept", fan, rest, path.string());
      }
    }
    ::unlinkat(dir, fan.c_str(), AT_REMOVEDIR);  // when empty
  }
}

void keep_packs(int dir, const stdfs::path& path, git_odb* store, Kept& kept) {
  Fd packs(open_dir_at(dir, "pack"));
  if (!packs) return;
  for (const auto& name : names_in(packs.get())) {
    if (!name.starts_with("pack-") || !name.ends_with(".idx") || !is_regular_at(packs.get(), name)) continue;
    // The stem names the pack's sibling files: "pack-1.idx" gives "pack-1", from which
    // "pack-1.pack" and the others are built below.
    const std::string stem = name.substr(0, name.size() - 4);
    git_odb_backend* backend = nullptr;
    if (git_odb_backend_one_pack(&backend, (path / "pack" / name).c_str()) < 0) continue;
    OdbPtr pack = database_of(backend);
    if (!pack) continue;
    std::vector<git_oid> ids;
    auto collect = [](const git_oid* id, void* out) {
      static_cast<std::vector<git_oid>*>(out)->push_back(*id);
      return 0;
    };
    if (git_odb_foreach(pack.get(), collect, &ids) < 0) continue;
    size_t refused = 0;
    for (const auto& id : ids) refused += copy_object(pack.get(), store, id) ? 0 : 1;
    // Releases the pack's handle before its files are unlinked.
    pack.reset();
    // A pack's files go together or stay together. If 1 object of 10 is refused, `refused` grows
    // by 1, the 9 copies remain in the store without being counted, and the pack is left whole.
    if (refused) {
      kept.refused += refused;
      logger()->warn("Session pack {} in {}: {} objects were not kept", name, path.string(), refused);
      continue;
    }
    kept.objects += ids.size();
    // Results are ignored because most packs lack some of these companion files.
    for (const char* ext : {".keep", ".pack", ".idx", ".rev", ".bitmap", ".promisor", ".mtimes"})
      ::unlinkat(packs.get(), (stem + ext).c_str(), 0);
  }
}

}  // namespace

std::optional<stdfs::path> dir_of(git_repository* repo) {
  if (!git_repository_is_worktree(repo)) return std::nullopt;
  std::error_code ec;
  // Besides resolving links, canonical() drops the trailing slash of libgit2's path; with it,
  // parent_path() would return the same directory. For a common directory /s, /s/worktrees/a
  // passes the test below and gives /s/worktrees/a/objects.
  const stdfs::path git_dir = stdfs::canonical(git_repository_path(repo), ec);
  if (ec) return std::nullopt;
  const stdfs::path common = stdfs::canonical(git_repository_commondir(repo), ec);
  if (ec || git_dir.parent_path().filename() != "worktrees" || git_dir.parent_path().parent_path() != common)
    return std::nullopt;
  return git_dir / "objects";
}

Kept keep(git_repository* repo) {
  Kept kept;
  auto path = dir_of(repo);
  if (!path) return kept;
  Fd dir(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return kept;
  std::error_code ec;
  const stdfs::path store_objects = stdfs::canonical(git_repository_commondir(repo), ec) / "objects";
  // Copying the store into itself would find each object already present and then delete its
  // source, which here is the store's own file. An error resolving the common directory stops the
  // pass too.
  if (ec || same_file(dir.get(), store_objects) || same_file(dir.get(), store_objects / "pack")) {
    logger()->warn("The session object directory {} is the store's own: nothing is kept", path->string());
    return kept;
  }
  git_odb* raw = nullptr;
  if (int rc = git_odb_open(&raw, store_objects.c_str()); rc < 0) {
    logger()->warn("The store's objects at {} cannot be opened: {}", store_objects.string(),
                   environment::git2_message(rc));
    return kept;
  }
  OdbPtr store(raw);
  keep_packs(dir.get(), *path, store.get(), kept);
  keep_loose(dir.get(), *path, store.get(), kept);
  if (kept.objects || kept.refused)
    logger()->info("Kept {} session objects from {} in the store ({} left)", kept.objects, path->string(),
                   kept.refused);
  return kept;
}

}  // namespace vornelith::ruzorivuv::session_objects
