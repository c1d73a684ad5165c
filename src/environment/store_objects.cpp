#include "environment/store_objects.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <functional>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/store_refs.hpp"
#include "environment/object_dirs.hpp"

namespace vornelith::environment::store_objects {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::environment::store_objects"); }

constexpr std::string_view kTipsFile = "tips";
constexpr const char kHex[] = "0123456789abcdef";

[[noreturn]] void fail(const std::string& what, int rc) {
  throw Error::git(fmt::format("{}: {}", what, git2_message(rc)));
}

stdfs::path canonical_or_self(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// The sessions whose directory this process has seen named in a store's alternates.
// Kept with the alternates file's stamp as it was then: a store made again (a re-clone, a test's
// fresh one) or an alternates file rewritten elsewhere is looked at again.
struct Named {
  struct Store {
    std::tuple<ino_t, off_t, int64_t, int64_t> stamp{};
    std::set<std::string> sids;
  };
  std::mutex mutex;
  std::map<std::string, Store> by_store;
};

std::tuple<ino_t, off_t, int64_t, int64_t> alternates_stamp(const stdfs::path& git_dir) {
  struct stat st {};
  if (::stat((git_dir / "objects" / "info" / "alternates").c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}
Named& named() {
  static Named n;
  return n;
}

// The store's alternates file held against every other writer of it, this process's and others'.
class AlternatesLock {
 public:
  explicit AlternatesLock(const stdfs::path& git_dir)
      : file_(git_dir / "objects" / "info" / "alternates"), fd_(open_lock(file_.parent_path())) {
    const stdfs::path lock = file_.parent_path() / "vornelith-alternates.lock";
    if (!fd_) throw Error::git(fmt::format("Failed to lock {}: {}", lock.string(), std::strerror(errno)));
    while (::flock(fd_.get(), LOCK_EX) != 0)
      if (errno != EINTR) throw Error::git(fmt::format("Failed to lock {}: {}", lock.string(), std::strerror(errno)));
  }
  const stdfs::path& file() const { return file_; }

 private:
  static int open_lock(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    return ::open((dir / "vornelith-alternates.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  }

  stdfs::path file_;
  fs::UniqueFd fd_;
};

std::vector<std::string> read_lines(const stdfs::path& file) {
  std::vector<std::string> out;
  std::string text;
  try {
    text = fs::read_file(file);
  } catch (const fs::FsError&) {
    return out;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The line naming a directory beside the store's, relative to the store's object directory (as
// git and libgit2 both read a line that begins with a dot), so that the store can be moved whole.
std::string alternate_line(const stdfs::path& git_dir, const stdfs::path& dir) {
  return dir.lexically_relative(git_dir / "objects").string();
}

// Rewrites the store's alternates whole under its lock, by rename, when `edit` changed its lines.
template <class Edit>
void edit_alternates(const stdfs::path& git_dir, Edit&& edit) {
  AlternatesLock lock(git_dir);
  std::vector<std::string> lines = read_lines(lock.file());
  if (!edit(lines)) return;
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  try {
    fs::atomic_write(lock.file(), text, 0644);
  } catch (const fs::FsError& e) {
    throw Error::git(e.what());
  }
}

void add_backend(git_odb* odb, git_odb_backend* backend, int priority, bool alternate) {
  int rc = alternate ? git_odb_add_alternate(odb, backend, priority) : git_odb_add_backend(odb, backend, priority);
  if (rc < 0) {
    backend->free(backend);
    fail("Failed to open the store's objects", rc);
  }
}

void add_dir(git_odb* odb, const stdfs::path& dir, bool alternate) {
  git_odb_backend* pack = nullptr;
  if (int rc = git_odb_backend_pack(&pack, dir.c_str()); rc < 0) fail("Failed to open " + dir.string(), rc);
  add_backend(odb, pack, 2, alternate);
  git_odb_backend* loose = nullptr;
  if (int rc = git_odb_backend_loose(&loose, dir.c_str(), -1, 0, 0, 0); rc < 0) fail("Failed to open " + dir.string(), rc);
  add_backend(odb, loose, 1, alternate);
}

std::string hex(const git_oid& id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

struct OidLess {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
};
using OidSet = std::set<git_oid, OidLess>;

// The objects of the pack `pack` (object_dirs.hpp), in a database of that pack alone.
OdbPtr one_pack(const stdfs::path& pack) {
  const std::string idx = pack.string() + ".idx";
  git_odb_backend* backend = nullptr;
  if (int rc = git_odb_backend_one_pack(&backend, idx.c_str()); rc < 0) fail("Failed to open " + idx, rc);
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) {
    backend->free(backend);
    fail("Failed to open " + idx, rc);
  }
  OdbPtr odb(raw);
  add_backend(odb.get(), backend, 1, false);
  return odb;
}

// Rewrites the pack `pack` with only the objects `drop` does not name (none left: no pack), the
// new one written before the old goes, so that every object stays readable throughout.
void rewrite_pack(const stdfs::path& pack, const std::vector<git_oid>& ids,
                  const std::function<bool(const git_oid&)>& drop) {
  OdbPtr odb = one_pack(pack);
  git_repository* raw = nullptr;
  if (int rc = git_repository_wrap_odb(&raw, odb.get()); rc < 0) fail("Failed to rewrite " + pack.string(), rc);
  RepoPtr repo(raw);
  git_packbuilder* pb_raw = nullptr;
  if (int rc = git_packbuilder_new(&pb_raw, repo.get()); rc < 0) fail("Failed to rewrite " + pack.string(), rc);
  std::unique_ptr<git_packbuilder, decltype(&git_packbuilder_free)> pb(pb_raw, &git_packbuilder_free);
  size_t kept = 0;
  for (const auto& id : ids) {
    if (drop(id)) continue;
    if (int rc = git_packbuilder_insert(pb.get(), &id, nullptr); rc < 0) fail("Failed to rewrite " + pack.string(), rc);
    ++kept;
  }
  if (kept)
    if (int rc = git_packbuilder_write(pb.get(), pack.parent_path().c_str(), 0, nullptr, nullptr); rc < 0)
      fail("Failed to rewrite " + pack.string(), rc);
  object_dirs::remove_pack(pack);
}

// Takes out of the object directory `dir` every object `held` says another place holds; with
// `among`, only those of its objects (a loose look-up each, and the packs holding any).
size_t drop_held(const stdfs::path& dir, const std::function<bool(const git_oid&)>& held, const OidSet* among) {
  size_t dropped = 0;
  auto drops = [&](const git_oid& id) { return (!among || among->count(id)) && held(id); };
  for (const auto& pack : object_dirs::packs(dir)) {
    const std::vector<git_oid> ids = object_dirs::pack_objects(pack);
    const size_t n = static_cast<size_t>(std::count_if(ids.begin(), ids.end(), drops));
    if (n == 0) continue;
    rewrite_pack(pack, ids, drops);
    dropped += n;
  }
  auto loose = [&](const git_oid& id, const stdfs::path& file) {
    if (held(id) && ::unlink(file.c_str()) == 0) ++dropped;
  };
  if (!among) {
    for (const auto& [id, file] : object_dirs::loose_objects(dir)) loose(id, file);
    return dropped;
  }
  for (const auto& id : *among) {
    const std::string h = hex(id);
    const stdfs::path file = dir / h.substr(0, 2) / h.substr(2);
    if (::access(file.c_str(), F_OK) == 0) loose(id, file);
  }
  return dropped;
}

// The session directories the store's alternates name.
std::vector<stdfs::path> named_session_dirs(const stdfs::path& git_dir) {
  std::vector<stdfs::path> out;
  const stdfs::path home = store_refs::session_objects_home(git_dir);
  for (const auto& line : read_lines(git_dir / "objects" / "info" / "alternates")) {
    const stdfs::path dir = (git_dir / "objects" / line).lexically_normal();
    if (dir.parent_path() == home) out.push_back(dir);
  }
  return out;
}

}  // namespace

bool is_session_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

stdfs::path store_dir(git_repository* repo) { return canonical_or_self(git_repository_commondir(repo)); }

void name_alternate(const stdfs::path& git_dir, const stdfs::path& dir) {
  const std::string line = alternate_line(git_dir, dir);
  edit_alternates(git_dir, [&](std::vector<std::string>& lines) {
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return false;
    lines.push_back(line);
    return true;
  });
}

void drop_alternate(const stdfs::path& git_dir, const stdfs::path& dir) {
  const std::string line = alternate_line(git_dir, dir);
  edit_alternates(git_dir, [&](std::vector<std::string>& lines) {
    auto end = std::remove(lines.begin(), lines.end(), line);
    if (end == lines.end()) return false;
    lines.erase(end, lines.end());
    return true;
  });
}

void ensure_shared_view(const stdfs::path& git_dir) {
  const stdfs::path view = store_refs::shared_objects_view(git_dir);
  struct stat st {};
  if (::lstat((view / "ff").c_str(), &st) == 0) return;
  static std::atomic<unsigned> counter{0};
  const stdfs::path made = git_dir / fmt::format("vornelith-shared.{}.{}", ::getpid(), counter++);
  std::error_code ec;
  stdfs::create_directory(made, ec);
  if (ec) throw Error::git(fmt::format("Failed to make {}: {}", made.string(), ec.message()));
  auto link = [&](const std::string& name) {
    if (::symlink(("../objects/" + name).c_str(), (made / name).c_str()) != 0) {
      const int err = errno;
      stdfs::remove_all(made, ec);
      throw Error::git(fmt::format("Failed to make {}: {}", (made / name).string(), std::strerror(err)));
    }
  };
  link("pack");
  for (int i = 0; i < 256; ++i) link(std::string{kHex[i >> 4], kHex[i & 15]});
  // Made before any session's directory: the store's own objects hold everything its shared refs
  // reach now, so a first share has nothing to copy for them.
  std::string tips;
  {
    git_repository* raw = nullptr;
    if (git_repository_open_bare(&raw, git_dir.c_str()) == 0) {
      RepoPtr repo(raw);
      for (const auto& id : shared_tips(repo.get())) tips += hex(id) + "\n";
    }
  }
  try {
    fs::atomic_write(made / std::string(kTipsFile), tips, 0644);
  } catch (const fs::FsError& e) {
    stdfs::remove_all(made, ec);
    throw Error::git(e.what());
  }
  if (::rename(made.c_str(), view.c_str()) != 0) {
    const int err = errno;
    stdfs::remove_all(made, ec);
    // Another opener made it first.
    if (::lstat((view / "ff").c_str(), &st) == 0) return;
    throw Error::git(fmt::format("Failed to make {}: {}", view.string(), std::strerror(err)));
  }
}

stdfs::path ensure_session(const stdfs::path& git_dir, std::string_view short_sid) {
  if (!is_session_name(short_sid)) throw Error::git(fmt::format("Not a session id: {}", short_sid));
  const stdfs::path dir = store_refs::session_objects_place(git_dir, short_sid);
  const std::string key = git_dir.string();
  {
    const auto stamp = alternates_stamp(git_dir);
    struct stat st {};
    std::lock_guard lock(named().mutex);
    if (auto it = named().by_store.find(key); it != named().by_store.end() && it->second.stamp == stamp &&
                                              it->second.sids.count(std::string(short_sid)) &&
                                              ::stat(dir.c_str(), &st) == 0)
      return dir;
  }
  std::error_code ec;
  stdfs::create_directories(dir / "pack", ec);
  if (!ec) stdfs::create_directories(dir / "info", ec);
  if (ec) throw Error::git(fmt::format("Failed to make {}: {}", dir.string(), ec.message()));
  ensure_shared_view(git_dir);
  // Named there already (the file rewritten since for another session's line): read, not locked,
  // as every write of it is a rename. A step under a session's walls may not take the lock.
  auto stamp = alternates_stamp(git_dir);
  const std::vector<std::string> lines = read_lines(git_dir / "objects" / "info" / "alternates");
  if (std::find(lines.begin(), lines.end(), alternate_line(git_dir, dir)) == lines.end()) {
    name_alternate(git_dir, dir);
    stamp = alternates_stamp(git_dir);
  }
  std::lock_guard lock(named().mutex);
  auto& store = named().by_store[key];
  if (store.stamp != stamp) store = {stamp, {}};
  store.sids.insert(std::string(short_sid));
  return dir;
}

OdbPtr session_odb(const stdfs::path& git_dir, std::string_view short_sid) {
  const stdfs::path own = ensure_session(git_dir, short_sid);
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) fail("Failed to open the store's objects", rc);
  OdbPtr odb(raw);
  // Written into the session's directory: libgit2 writes to the first of its own databases that
  // can, never to an alternate. Read from the shared packs first, which hold nearly everything a
  // session reads (a look-up in a loose directory costs a system call): that backend is one of
  // its own, which writes nothing (no pack is written through it either).
  git_odb_backend* shared_pack = nullptr;
  if (int rc = git_odb_backend_pack(&shared_pack, (git_dir / "objects").c_str()); rc < 0)
    fail("Failed to open " + (git_dir / "objects").string(), rc);
  shared_pack->writepack = nullptr;
  shared_pack->writemidx = nullptr;
  add_backend(odb.get(), shared_pack, 3, false);
  add_dir(odb.get(), own, false);
  git_odb_backend* shared_loose = nullptr;
  if (int rc = git_odb_backend_loose(&shared_loose, (git_dir / "objects").c_str(), -1, 0, 0, 0); rc < 0)
    fail("Failed to open " + (git_dir / "objects").string(), rc);
  add_backend(odb.get(), shared_loose, 1, true);
  return odb;
}

RepoPtr own_objects(const stdfs::path& git_dir, std::string_view short_sid) {
  if (!is_session_name(short_sid)) return nullptr;
  const stdfs::path own = store_refs::session_objects_place(git_dir, short_sid);
  std::error_code ec;
  if (!stdfs::is_directory(own, ec)) return nullptr;
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) fail("Failed to open the session's objects", rc);
  OdbPtr odb(raw);
  add_dir(odb.get(), own, false);
  git_repository* repo = nullptr;
  if (int rc = git_repository_wrap_odb(&repo, odb.get()); rc < 0) fail("Failed to open the session's objects", rc);
  return RepoPtr(repo);
}

OdbPtr quarantine_odb(const stdfs::path& git_dir, const stdfs::path& quarantine) {
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) fail("Failed to open the store's objects", rc);
  OdbPtr odb(raw);
  add_dir(odb.get(), quarantine, false);
  // Every object of the store, its alternates followed as the store's own handles follow them.
  if (int rc = git_odb_add_disk_alternate(odb.get(), (git_dir / "objects").c_str()); rc < 0)
    fail("Failed to open the store's objects", rc);
  return odb;
}

OdbPtr shared_odb(const stdfs::path& git_dir) {
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) fail("Failed to open the store's objects", rc);
  OdbPtr odb(raw);
  add_dir(odb.get(), git_dir / "objects", false);
  return odb;
}

stdfs::path write_dir(git_repository* repo) {
  const stdfs::path common = store_dir(repo);
  if (git_repository_is_worktree(repo) == 1) {
    const stdfs::path git_dir = canonical_or_self(git_repository_path(repo));
    const std::string name = git_dir.filename().string();
    if (git_dir.parent_path() == common / "worktrees" && is_session_name(name)) return ensure_session(common, name);
  }
  return common / "objects";
}

void scope_to_session(git_repository* repo, std::string_view short_sid) {
  OdbPtr odb = session_odb(store_dir(repo), short_sid);
  if (int rc = git_repository_set_odb(repo, odb.get()); rc < 0) fail("Failed to open the session's objects", rc);
}

size_t copy_reachable(git_repository* from, const stdfs::path& pack_dir, const std::vector<git_oid>& tips,
                      const std::vector<git_oid>& complete) {
  if (tips.empty()) return 0;
  git_odb* odb_raw = nullptr;
  if (int rc = git_repository_odb(&odb_raw, from); rc < 0) fail("Failed to open the store's objects", rc);
  OdbPtr odb(odb_raw);
  git_packbuilder* pb_raw = nullptr;
  if (int rc = git_packbuilder_new(&pb_raw, from); rc < 0) fail("Failed to copy objects", rc);
  std::unique_ptr<git_packbuilder, decltype(&git_packbuilder_free)> pb(pb_raw, &git_packbuilder_free);
  git_packbuilder_set_threads(pb.get(), 0);
  git_revwalk* walk_raw = nullptr;
  if (int rc = git_revwalk_new(&walk_raw, from); rc < 0) fail("Failed to copy objects", rc);
  RevwalkPtr walk(walk_raw);
  // Each tip peeled: a tag goes in itself, what it names by its kind.
  auto peel = [&](const git_oid& tip, bool hide) -> int {
    git_oid id = tip;
    for (int depth = 0; depth < 16; ++depth) {
      size_t size = 0;
      git_object_t type = GIT_OBJECT_INVALID;
      if (git_odb_read_header(&size, &type, odb.get(), &id) != 0) return 0;  // nothing to copy or hide
      if (type == GIT_OBJECT_COMMIT) return hide ? git_revwalk_hide(walk.get(), &id) : git_revwalk_push(walk.get(), &id);
      if (hide) return 0;
      if (type == GIT_OBJECT_TREE) return git_packbuilder_insert_tree(pb.get(), &id);
      if (type == GIT_OBJECT_BLOB) return git_packbuilder_insert(pb.get(), &id, nullptr);
      if (type != GIT_OBJECT_TAG) return 0;
      if (int rc = git_packbuilder_insert(pb.get(), &id, nullptr); rc < 0) return rc;
      git_tag* tag = nullptr;
      if (int rc = git_tag_lookup(&tag, from, &id); rc < 0) return rc;
      id = *git_tag_target_id(tag);
      git_tag_free(tag);
    }
    return 0;
  };
  for (const auto& c : complete)
    if (int rc = peel(c, true); rc < 0) fail("Failed to copy objects", rc);
  for (const auto& t : tips)
    if (int rc = peel(t, false); rc < 0) fail("Failed to copy objects", rc);
  if (int rc = git_packbuilder_insert_walk(pb.get(), walk.get()); rc < 0) fail("Failed to copy objects", rc);
  const size_t n = git_packbuilder_object_count(pb.get());
  if (n == 0) return 0;
  std::error_code ec;
  stdfs::create_directories(pack_dir, ec);
  if (int rc = git_packbuilder_write(pb.get(), pack_dir.c_str(), 0, nullptr, nullptr); rc < 0)
    fail("Failed to write " + pack_dir.string(), rc);
  return n;
}

size_t copy_to_session(git_repository* from, std::string_view short_sid, const std::vector<git_oid>& tips) {
  const stdfs::path git_dir = store_dir(from);
  const stdfs::path own = ensure_session(git_dir, short_sid);
  const size_t n = copy_reachable(from, own / "pack", tips, shared_tips(from));
  if (n == 0) return 0;
  keep_out_shared(git_dir, short_sid);
  return n;
}

size_t keep_out_shared(const stdfs::path& git_dir, std::string_view short_sid) {
  // A walk copies what older shared history holds too: an object in both places would be taken
  // out of the shared ones by the next `git gc` (which leaves out what an alternate holds).
  OdbPtr shared = shared_odb(git_dir);
  return drop_held(store_refs::session_objects_place(git_dir, short_sid),
                   [&](const git_oid& id) { return git_odb_exists(shared.get(), &id) != 0; }, nullptr);
}

std::vector<git_oid> shared_tips(git_repository* store) {
  std::vector<git_oid> out;
  for (auto dir : store_refs::kSharedRefDirs) {
    git_reference_iterator* raw = nullptr;
    const std::string glob = std::string(dir) + "/*";
    if (git_reference_iterator_glob_new(&raw, store, glob.c_str()) < 0) continue;
    ReferenceIteratorPtr it(raw);
    git_reference* ref = nullptr;
    while (git_reference_next(&ref, it.get()) == 0) {
      ReferencePtr owned(ref);
      if (const git_oid* id = git_reference_target(ref)) out.push_back(*id);
    }
  }
  return out;
}

size_t share(git_repository* store, const std::vector<git_oid>& tips) {
  const stdfs::path git_dir = store_dir(store);
  ensure_shared_view(git_dir);
  std::vector<git_oid> now = shared_tips(store);
  now.insert(now.end(), tips.begin(), tips.end());
  const stdfs::path tips_file = store_refs::shared_objects_view(git_dir) / std::string(kTipsFile);
  std::set<std::string> seen;
  for (const auto& line : read_lines(tips_file)) seen.insert(line);
  std::vector<git_oid> fresh;
  std::set<std::string> wanted;
  for (const auto& id : now) {
    std::string h = hex(id);
    if (!seen.count(h) && wanted.insert(h).second) fresh.push_back(id);
  }
  if (fresh.empty()) return 0;
  // What the tips shared before reach is in the shared objects already (a tip since pruned
  // there is no longer one).
  OdbPtr shared = shared_odb(git_dir);
  std::vector<git_oid> complete;
  for (const auto& h : seen) {
    git_oid id{};
    if (git_oid_fromstrn(&id, h.data(), h.size()) == 0 && git_odb_exists(shared.get(), &id)) complete.push_back(id);
  }
  const std::vector<stdfs::path> before = object_dirs::packs(git_dir / "objects");
  const size_t copied = copy_reachable(store, git_dir / "objects" / "pack", fresh, complete);
  if (copied) {
    // Each object is in one place: what is shared now leaves the sessions' directories (`git gc`
    // would otherwise take it out of the shared objects, an alternate holding it).
    OidSet now_shared;
    for (const auto& pack : object_dirs::packs(git_dir / "objects"))
      if (std::find(before.begin(), before.end(), pack) == before.end())
        for (const auto& id : object_dirs::pack_objects(pack)) now_shared.insert(id);
    for (const auto& dir : named_session_dirs(git_dir))
      drop_held(dir, [&](const git_oid& id) { return now_shared.count(id) > 0; }, &now_shared);
  }
  std::string text;
  std::set<std::string> written;
  for (const auto& id : now)
    if (written.insert(hex(id)).second) text += hex(id) + "\n";
  try {
    fs::atomic_write(tips_file, text, 0644);
  } catch (const fs::FsError& e) {
    throw Error::git(e.what());
  }
  if (copied) logger()->info("Shared {} objects in {}", copied, git_dir.string());
  return copied;
}

size_t share_fetched(const stdfs::path& git_dir) {
  std::error_code ec;
  if (!stdfs::exists(store_refs::shared_objects_view(git_dir), ec)) return 0;
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_bare(&raw, git_dir.c_str()); rc < 0) fail("Failed to open " + git_dir.string(), rc);
  RepoPtr store(raw);
  return share(store.get());
}

void forget_session(git_repository* store, std::string_view short_sid) {
  if (!is_session_name(short_sid)) throw Error::git(fmt::format("Not a session id: {}", short_sid));
  const stdfs::path git_dir = store_dir(store);
  share(store);
  drop_alternate(git_dir, store_refs::session_objects_place(git_dir, short_sid));
  {
    std::lock_guard lock(named().mutex);
    if (auto it = named().by_store.find(git_dir.string()); it != named().by_store.end())
      it->second.sids.erase(std::string(short_sid));
  }
  std::error_code ec;
  stdfs::remove_all(store_refs::session_objects_place(git_dir, short_sid), ec);
  if (ec) logger()->warn("The objects of session {} stay in {}: {}", short_sid, git_dir.string(), ec.message());
}

size_t pack_session(const stdfs::path& git_dir, std::string_view short_sid) {
  if (!is_session_name(short_sid)) throw Error::git(fmt::format("Not a session id: {}", short_sid));
  const stdfs::path dir = store_refs::session_objects_place(git_dir, short_sid);
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return 0;
  const auto loose = object_dirs::loose_objects(dir);
  const auto packs = object_dirs::packs(dir);
  OdbPtr own = shared_odb(git_dir);
  std::vector<git_oid> keep;
  bool shared_in_pack = false;
  for (const auto& pack : packs)
    for (const auto& id : object_dirs::pack_objects(pack)) {
      if (git_odb_exists(own.get(), &id))
        shared_in_pack = true;
      else
        keep.push_back(id);
    }
  for (const auto& [id, file] : loose)
    if (!git_odb_exists(own.get(), &id)) keep.push_back(id);
  if (loose.empty() && !shared_in_pack && packs.size() <= 1) return 0;
  object_dirs::sort_unique(keep);
  std::string made;
  if (!keep.empty()) {
    // Read from the directory alone: every object kept is there.
    git_odb* raw = nullptr;
    if (int rc = git_odb_new(&raw); rc < 0) fail("Failed to open " + dir.string(), rc);
    OdbPtr odb(raw);
    add_dir(odb.get(), dir, false);
    git_repository* repo_raw = nullptr;
    if (int rc = git_repository_wrap_odb(&repo_raw, odb.get()); rc < 0) fail("Failed to open " + dir.string(), rc);
    RepoPtr repo(repo_raw);
    git_packbuilder* pb_raw = nullptr;
    if (int rc = git_packbuilder_new(&pb_raw, repo.get()); rc < 0) fail("Failed to pack " + dir.string(), rc);
    std::unique_ptr<git_packbuilder, decltype(&git_packbuilder_free)> pb(pb_raw, &git_packbuilder_free);
    git_packbuilder_set_threads(pb.get(), 0);
    for (const auto& id : keep)
      if (int rc = git_packbuilder_insert(pb.get(), &id, nullptr); rc < 0) fail("Failed to pack " + dir.string(), rc);
    if (int rc = git_packbuilder_write(pb.get(), (dir / "pack").c_str(), 0, nullptr, nullptr); rc < 0)
      fail("Failed to pack " + dir.string(), rc);
    made = std::string("pack-") + git_packbuilder_name(pb.get());
  }
  for (const auto& pack : packs)
    if (pack.filename() != made) object_dirs::remove_pack(pack);
  for (const auto& [id, file] : loose) stdfs::remove(file, ec);
  logger()->info("Packed {} objects of session {} in {}", keep.size(), short_sid, git_dir.string());
  return keep.size();
}

}  // namespace vornelith::environment::store_objects
