#include "environment/store_objects.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <cctype>
#include <set>
#include <string>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <functional>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>

#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/file_stamp.hpp"
#include "common/fs.hpp"
#include "common/helper_threads.hpp"
#include "common/log.hpp"
#include "common/store_refs.hpp"
#include "environment/git_cli.hpp"
#include "environment/object_dirs.hpp"
#include "environment/sessions_view.hpp"
#include "environment/store_lock_wait.hpp"

namespace vornelith::environment::store_objects {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::environment::store_objects"); }

constexpr std::string_view kTipsFile = "tips";
constexpr std::string_view kLockFile = "vornelith-objects.lock";
// Beside it: held by a repack of the store's own objects while it runs (RepackRun).
constexpr std::string_view kRepackLockFile = "vornelith-objects.repack";
// In a session's directory that left the store, when it did (seconds since the epoch).
constexpr std::string_view kForgottenMark = "vornelith-forgotten";
// In a session's directory: its tips as the start's check last found them whole, one id a line.
constexpr std::string_view kWholeTips = "vornelith-whole";
constexpr auto kDefaultPruneExpire = std::chrono::hours(24 * 14);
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

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> read_lines(const stdfs::path& file) {
  try {
    return lines_of(fs::read_file(file));
  } catch (const fs::FsError&) {
    return {};
  }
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

git_odb_backend* pack_backend(const stdfs::path& dir) {
  git_odb_backend* pack = nullptr;
  if (int rc = git_odb_backend_pack(&pack, dir.c_str()); rc < 0) fail("Failed to open " + dir.string(), rc);
  return pack;
}

git_odb_backend* loose_backend(const stdfs::path& dir, bool fsync = false) {
  git_odb_backend* loose = nullptr;
  if (int rc = git_odb_backend_loose(&loose, dir.c_str(), -1, fsync ? 1 : 0, 0, 0); rc < 0)
    fail("Failed to open " + dir.string(), rc);
  return loose;
}

void add_dir(git_odb* odb, const stdfs::path& dir, bool alternate, bool fsync = false) {
  add_backend(odb, pack_backend(dir), 2, alternate);
  add_backend(odb, loose_backend(dir, fsync), 1, alternate);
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

// Calls `visit` with each ref `glob` takes (libgit2's glob: `*` takes slashes too) until it says
// stop; a glob that cannot be listed takes none.
void visit_refs(git_repository* store, const std::string& glob, const std::function<bool(git_reference*)>& visit) {
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_glob_new(&raw, store, glob.c_str()) < 0) return;
  ReferenceIteratorPtr it(raw);
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, it.get()) == 0) {
    ReferencePtr owned(ref);
    if (!visit(ref)) return;
  }
}

// The targets of the refs `glob` takes (tags as they are).
void add_targets(git_repository* store, const std::string& glob, std::vector<git_oid>& out) {
  visit_refs(store, glob, [&](git_reference* ref) {
    if (const git_oid* id = git_reference_target(ref)) out.push_back(*id);
    return true;
  });
}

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
    if (int rc = write_pack(pb.get(), pack.parent_path()); rc < 0) fail("Failed to rewrite " + pack.string(), rc);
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

// The delta search's threads of a pack made in the background.
constexpr unsigned kBackgroundPackThreads = 2;

// One pack in `to` of the objects `ids` of the object directory `dir`, read from it alone; the
// pack's name (`pack-<hash>`).
std::string pack_of(const stdfs::path& dir, const std::vector<git_oid>& ids, const stdfs::path& to) {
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
  // Every core for the delta search, but in the background (the maintenance's packing of a
  // session): there it took every core for seconds beside the steps someone waits for.
  git_packbuilder_set_threads(pb.get(), helper_threads::in_background() ? kBackgroundPackThreads : 0);
  for (const auto& id : ids)
    if (int rc = git_packbuilder_insert(pb.get(), &id, nullptr); rc < 0) fail("Failed to pack " + dir.string(), rc);
  std::error_code ec;
  stdfs::create_directories(to, ec);
  std::string name;
  if (int rc = write_pack(pb.get(), to, &name); rc < 0) fail("Failed to write " + to.string(), rc);
  return name;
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

// Reads the store's own objects for a session's work, found there as the store's handles find
// them, but never taken for a copy a write may skip: libgit2 skips writing an object one of its
// backends freshens, and an object the session writes must lie in its directory (its agent reads
// no other), whatever the user's git put there.
struct ReadOnlyLocal {
  git_odb_backend parent;
  std::vector<git_odb_backend*> inner;
  bool listed = false;  // whether a walk of every object lists these
};

ReadOnlyLocal* read_only_local(git_odb_backend* b) { return reinterpret_cast<ReadOnlyLocal*>(b); }

template <class Call>
int first_found(git_odb_backend* b, Call&& call) {
  for (git_odb_backend* in : read_only_local(b)->inner) {
    in->odb = b->odb;
    int rc = call(in);
    if (rc != GIT_ENOTFOUND) return rc;
  }
  return GIT_ENOTFOUND;
}

git_odb_backend* make_read_only_local(const stdfs::path& objects, bool listed = false) {
  auto* self = new ReadOnlyLocal{};
  self->listed = listed;
  git_odb_init_backend(&self->parent, GIT_ODB_BACKEND_VERSION);
  auto release = [](git_odb_backend* b) {
    for (git_odb_backend* in : read_only_local(b)->inner) in->free(in);
    delete read_only_local(b);
  };
  git_odb_backend* pack = nullptr;
  git_odb_backend* loose = nullptr;
  if (git_odb_backend_pack(&pack, objects.c_str()) == 0) self->inner.push_back(pack);
  if (git_odb_backend_loose(&loose, objects.c_str(), -1, 0, 0, 0) == 0) self->inner.push_back(loose);
  self->parent.read = [](void** data, size_t* len, git_object_t* type, git_odb_backend* b, const git_oid* id) {
    return first_found(b, [&](git_odb_backend* in) -> int {
      return in->read ? in->read(data, len, type, in, id) : GIT_ENOTFOUND;
    });
  };
  self->parent.read_header = [](size_t* len, git_object_t* type, git_odb_backend* b, const git_oid* id) {
    return first_found(b, [&](git_odb_backend* in) -> int {
      if (in->read_header) return in->read_header(len, type, in, id);
      void* data = nullptr;
      if (!in->read) return GIT_ENOTFOUND;
      int rc = in->read(&data, len, type, in, id);
      if (rc == 0) git_odb_backend_data_free(in, data);
      return rc;
    });
  };
  self->parent.exists = [](git_odb_backend* b, const git_oid* id) {
    for (git_odb_backend* in : read_only_local(b)->inner) {
      in->odb = b->odb;
      if (in->exists && in->exists(in, id)) return 1;
    }
    return 0;
  };
  // An abbreviated id resolves here as in any directory: one object, or ambiguous when the pack
  // and the loose objects hold two of that prefix.
  self->parent.read_prefix = [](git_oid* out, void** data, size_t* len, git_object_t* type, git_odb_backend* b,
                                const git_oid* short_id, size_t n) -> int {
    bool found = false;
    for (git_odb_backend* in : read_only_local(b)->inner) {
      in->odb = b->odb;
      if (!in->read_prefix) continue;
      git_oid id{};
      void* bytes = nullptr;
      size_t size = 0;
      git_object_t kind{};
      const int rc = in->read_prefix(&id, &bytes, &size, &kind, in, short_id, n);
      if (rc == GIT_ENOTFOUND) continue;
      if (rc < 0) {
        if (found) git_odb_backend_data_free(b, *data);
        return rc;
      }
      if (found) {
        git_odb_backend_data_free(in, bytes);
        if (git_oid_equal(&id, out)) continue;
        git_odb_backend_data_free(b, *data);
        return GIT_EAMBIGUOUS;
      }
      found = true;
      *out = id;
      *data = bytes;
      *len = size;
      *type = kind;
    }
    return found ? 0 : GIT_ENOTFOUND;
  };
  self->parent.exists_prefix = [](git_oid* out, git_odb_backend* b, const git_oid* short_id, size_t n) -> int {
    bool found = false;
    for (git_odb_backend* in : read_only_local(b)->inner) {
      in->odb = b->odb;
      if (!in->exists_prefix) continue;
      git_oid id{};
      const int rc = in->exists_prefix(&id, in, short_id, n);
      if (rc == GIT_ENOTFOUND) continue;
      if (rc < 0) return rc;
      if (found && !git_oid_equal(&id, out)) return GIT_EAMBIGUOUS;
      found = true;
      *out = id;
    }
    return found ? 0 : GIT_ENOTFOUND;
  };
  self->parent.freshen = [](git_odb_backend*, const git_oid*) -> int { return GIT_ENOTFOUND; };
  self->parent.refresh = [](git_odb_backend* b) {
    for (git_odb_backend* in : read_only_local(b)->inner)
      if (in->refresh) in->refresh(in);
    return 0;
  };
  self->parent.foreach = [](git_odb_backend* b, git_odb_foreach_cb cb, void* payload) {
    if (!read_only_local(b)->listed) return 0;
    for (git_odb_backend* in : read_only_local(b)->inner) {
      in->odb = b->odb;
      if (!in->foreach) continue;
      if (int rc = in->foreach(in, cb, payload); rc != 0) return rc;
    }
    return 0;
  };
  self->parent.free = release;
  return &self->parent;
}

// A session's own loose objects, each one written also linked into the view of a repack running
// on the store (sessions_view.hpp): a ref may come to name it before that run ends. Every call
// but the writes goes to libgit2's own backend.
struct LinkingLoose {
  git_odb_backend parent;
  git_odb_backend* inner;
  stdfs::path dir;
};

LinkingLoose* linking_loose(git_odb_backend* b) { return reinterpret_cast<LinkingLoose*>(b); }
git_odb_backend* inner_of(git_odb_backend* b) {
  git_odb_backend* in = linking_loose(b)->inner;
  in->odb = b->odb;
  return in;
}

// The loose backend a stream of it writes through, and the directory it stands for: a stream's
// end is told where its backend's directory is.
struct LinkedStreams {
  std::mutex mutex;
  std::map<const git_odb_backend*, stdfs::path> dirs;  // by the inner backend
  int (*finalize)(git_odb_stream*, const git_oid*) = nullptr;
};
LinkedStreams& linked_streams() {
  static auto* l = new LinkedStreams;  // backends may outlive every static
  return *l;
}

// A stream's end: written by libgit2's own, then linked where its backend's directory is.
int finalize_linked(git_odb_stream* stream, const git_oid* id) {
  int (*finalize)(git_odb_stream*, const git_oid*) = nullptr;
  stdfs::path dir;
  {
    std::lock_guard lock(linked_streams().mutex);
    finalize = linked_streams().finalize;
    if (auto it = linked_streams().dirs.find(stream->backend); it != linked_streams().dirs.end()) dir = it->second;
  }
  const int rc = finalize(stream, id);
  if (rc == 0 && !dir.empty()) link_into_running_view(dir, {*id});
  return rc;
}

git_odb_backend* make_linking_loose(const stdfs::path& dir) {
  git_odb_backend* inner = loose_backend(dir);
  auto* self = new LinkingLoose{};
  git_odb_init_backend(&self->parent, GIT_ODB_BACKEND_VERSION);
  self->inner = inner;
  self->dir = dir;
  {
    std::lock_guard lock(linked_streams().mutex);
    linked_streams().dirs[self->inner] = dir;
  }
  const git_odb_backend& in = *self->inner;
  git_odb_backend& p = self->parent;
  p.read = [](void** data, size_t* len, git_object_t* type, git_odb_backend* b, const git_oid* id) {
    return inner_of(b)->read(data, len, type, inner_of(b), id);
  };
  if (in.read_prefix)
    p.read_prefix = [](git_oid* out, void** data, size_t* len, git_object_t* type, git_odb_backend* b,
                       const git_oid* short_id, size_t n) {
      return inner_of(b)->read_prefix(out, data, len, type, inner_of(b), short_id, n);
    };
  if (in.read_header)
    p.read_header = [](size_t* len, git_object_t* type, git_odb_backend* b, const git_oid* id) {
      return inner_of(b)->read_header(len, type, inner_of(b), id);
    };
  p.write = [](git_odb_backend* b, const git_oid* id, const void* data, size_t len, git_object_t type) {
    const int rc = inner_of(b)->write(inner_of(b), id, data, len, type);
    if (rc == 0) link_into_running_view(linking_loose(b)->dir, {*id});
    return rc;
  };
  if (in.writestream)
    p.writestream = [](git_odb_stream** out, git_odb_backend* b, git_object_size_t size, git_object_t type) {
      const int rc = inner_of(b)->writestream(out, inner_of(b), size, type);
      if (rc == 0 && *out) {
        std::lock_guard lock(linked_streams().mutex);
        linked_streams().finalize = (*out)->finalize_write;  // libgit2's one for every loose stream
        (*out)->finalize_write = finalize_linked;
      }
      return rc;
    };
  if (in.readstream)
    p.readstream = [](git_odb_stream** out, size_t* len, git_object_t* type, git_odb_backend* b, const git_oid* id) {
      return inner_of(b)->readstream(out, len, type, inner_of(b), id);
    };
  p.exists = [](git_odb_backend* b, const git_oid* id) { return inner_of(b)->exists(inner_of(b), id); };
  if (in.exists_prefix)
    p.exists_prefix = [](git_oid* out, git_odb_backend* b, const git_oid* short_id, size_t n) {
      return inner_of(b)->exists_prefix(out, inner_of(b), short_id, n);
    };
  if (in.foreach)
    p.foreach = [](git_odb_backend* b, git_odb_foreach_cb cb, void* payload) {
      return inner_of(b)->foreach(inner_of(b), cb, payload);
    };
  if (in.freshen)
    p.freshen = [](git_odb_backend* b, const git_oid* id) { return inner_of(b)->freshen(inner_of(b), id); };
  p.free = [](git_odb_backend* b) {
    LinkingLoose* self = linking_loose(b);
    {
      std::lock_guard lock(linked_streams().mutex);
      linked_streams().dirs.erase(self->inner);
    }
    self->inner->free(self->inner);
    delete self;
  };
  return &self->parent;
}

// Every object directory the store's alternates name but the shared history, opened at the first
// look-up that needs one: a store-wide handle opened for a write (a record, a marker) then costs
// nothing per session, where libgit2's own reads every session's directory at its opening and
// looks in each for every object it writes. A write's freshening finds nothing here (the object
// is written to the program's own directory again, a second copy), so that a write never opens it.
// The program's session directories are read alone; another line (the user's) as git reads it,
// with its own alternates.
struct LazyAlternates {
  git_odb_backend parent;
  stdfs::path git_dir;
  std::mutex mutex;
  git_odb* inner = nullptr;
  bool failed = false;
};

LazyAlternates* lazy_alternates(git_odb_backend* b) { return reinterpret_cast<LazyAlternates*>(b); }

git_odb* opened_alternates(git_odb_backend* b) {
  LazyAlternates* self = lazy_alternates(b);
  std::lock_guard lock(self->mutex);
  if (self->inner || self->failed) return self->inner;
  git_odb* raw = nullptr;
  if (git_odb_new(&raw) < 0) {
    self->failed = true;
    return nullptr;
  }
  OdbPtr odb(raw);
  const stdfs::path objects = self->git_dir / "objects";
  const stdfs::path shared = store_refs::shared_objects_view(self->git_dir).lexically_normal();
  const stdfs::path mine = store_refs::program_objects_place(self->git_dir).lexically_normal();
  const stdfs::path home = store_refs::session_objects_home(self->git_dir);
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const auto& line : read_lines(objects / "info" / "alternates")) {
    if (line.empty() || line[0] == '#') continue;
    const stdfs::path dir = line[0] == '.' ? (objects / line).lexically_normal() : stdfs::path(line);
    struct stat st {};
    if (dir == shared || dir == mine || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    try {
      if (dir.parent_path() == home) {
        add_dir(odb.get(), dir, true);
      } else if (git_odb_add_disk_alternate(odb.get(), dir.c_str()) < 0) {
        logger()->warn("The objects of {} are not read: {}", dir.string(), git_error_last() ? git_error_last()->message : "");
      }
    } catch (const Error& e) {
      logger()->warn("{}", e.message());
    }
  }
  self->inner = odb.release();
  return self->inner;
}

git_odb_backend* make_lazy_alternates(const stdfs::path& git_dir) {
  auto* self = new LazyAlternates{};
  git_odb_init_backend(&self->parent, GIT_ODB_BACKEND_VERSION);
  self->git_dir = git_dir;
  self->parent.read = [](void** data, size_t* len, git_object_t* type, git_odb_backend* b, const git_oid* id) -> int {
    git_odb* odb = opened_alternates(b);
    git_odb_object* obj = nullptr;
    if (!odb || git_odb_read(&obj, odb, id) != 0) return GIT_ENOTFOUND;
    *len = git_odb_object_size(obj);
    *type = git_odb_object_type(obj);
    *data = git_odb_backend_data_alloc(b, *len);
    if (!*data) {
      git_odb_object_free(obj);
      return GIT_ERROR;
    }
    std::memcpy(*data, git_odb_object_data(obj), *len);
    git_odb_object_free(obj);
    return 0;
  };
  self->parent.read_prefix = [](git_oid* out, void** data, size_t* len, git_object_t* type, git_odb_backend* b,
                                const git_oid* short_id, size_t n) -> int {
    git_odb* odb = opened_alternates(b);
    git_odb_object* obj = nullptr;
    if (!odb) return GIT_ENOTFOUND;
    if (int rc = git_odb_read_prefix(&obj, odb, short_id, n); rc != 0) return rc == GIT_EAMBIGUOUS ? rc : GIT_ENOTFOUND;
    git_oid_cpy(out, git_odb_object_id(obj));
    *len = git_odb_object_size(obj);
    *type = git_odb_object_type(obj);
    *data = git_odb_backend_data_alloc(b, *len);
    if (!*data) {
      git_odb_object_free(obj);
      return GIT_ERROR;
    }
    std::memcpy(*data, git_odb_object_data(obj), *len);
    git_odb_object_free(obj);
    return 0;
  };
  self->parent.read_header = [](size_t* len, git_object_t* type, git_odb_backend* b, const git_oid* id) -> int {
    git_odb* odb = opened_alternates(b);
    if (!odb || git_odb_read_header(len, type, odb, id) != 0) return GIT_ENOTFOUND;
    return 0;
  };
  self->parent.exists = [](git_odb_backend* b, const git_oid* id) -> int {
    git_odb* odb = opened_alternates(b);
    return odb ? git_odb_exists_ext(odb, id, GIT_ODB_LOOKUP_NO_REFRESH) : 0;
  };
  self->parent.exists_prefix = [](git_oid* out, git_odb_backend* b, const git_oid* short_id, size_t n) -> int {
    git_odb* odb = opened_alternates(b);
    if (!odb) return GIT_ENOTFOUND;
    int rc = git_odb_exists_prefix(out, odb, short_id, n);
    return rc == 0 || rc == GIT_EAMBIGUOUS ? rc : GIT_ENOTFOUND;
  };
  self->parent.freshen = [](git_odb_backend*, const git_oid*) -> int { return GIT_ENOTFOUND; };
  self->parent.refresh = [](git_odb_backend* b) -> int {
    LazyAlternates* self = lazy_alternates(b);
    std::lock_guard lock(self->mutex);
    return self->inner ? git_odb_refresh(self->inner) : 0;
  };
  self->parent.foreach = [](git_odb_backend* b, git_odb_foreach_cb cb, void* payload) -> int {
    git_odb* odb = opened_alternates(b);
    return odb ? git_odb_foreach(odb, cb, payload) : 0;
  };
  self->parent.free = [](git_odb_backend* b) {
    LazyAlternates* self = lazy_alternates(b);
    git_odb_free(self->inner);
    delete self;
  };
  return &self->parent;
}

// The hook a test sets, called at each named step.
struct StepHook {
  std::mutex mutex;
  std::function<void(std::string_view, const stdfs::path&)> hook;
};
StepHook& step_hook() {
  static StepHook h;
  return h;
}

// The stores whose lock this thread holds, and how many times it took each.
thread_local std::map<std::string, int> held_locks;
// The stores whose repack lock this thread holds (shared, by a StoreLock that waits for a repack,
// or the repack's own), and how many times.
thread_local std::map<std::string, int> held_repack_locks;

// How long a wait for the store's lock is before the log tells of it.
constexpr std::chrono::milliseconds kToldWait{1000};

stdfs::path view_of(const stdfs::path& git_dir) { return store_refs::shared_objects_view(git_dir); }

// The directories `pack` and `00`..`ff` of the store's own objects where they are missing (git
// makes one when it first writes there, and its prune removes an empty one), each as the
// store's objects directory itself is (its mode: a shared repository's group bits): git writes
// nothing through a link to a directory that is not there.
void make_fan_out(const stdfs::path& git_dir) {
  const stdfs::path objects = git_dir / "objects";
  struct stat top {};
  if (::stat(objects.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return;
  auto make = [&](const std::string& name) {
    const stdfs::path dir = objects / name;
    if (::mkdir(dir.c_str(), 0777) != 0) return;  // there already (or not to be made: git's run says why)
    struct stat made {};
    if (::stat(dir.c_str(), &made) == 0 && (made.st_mode & 07777) != (top.st_mode & 07777))
      ::chmod(dir.c_str(), top.st_mode & 07777);
  };
  make("pack");
  for (int i = 0; i < 256; ++i) make(std::string{kHex[i >> 4], kHex[i & 15]});
}

// The store's own objects without their alternates, for a git run: links `pack` and `00`..`ff`.
void ensure_local_view(const stdfs::path& git_dir) {
  const stdfs::path view = store_refs::local_objects_view(git_dir);
  struct stat st {};
  if (::lstat((view / "ff").c_str(), &st) == 0) return;
  static std::atomic<unsigned> counter{0};
  const stdfs::path made = git_dir / fmt::format("vornelith-local.{}.{}", ::getpid(), counter++);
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
  if (::rename(made.c_str(), view.c_str()) != 0) stdfs::remove_all(made, ec);  // another made it first
}

// The alternates line of the shared history first: the objects most reads find.
void name_first(const stdfs::path& git_dir, const stdfs::path& dir) {
  const std::string line = alternate_line(git_dir, dir);
  edit_alternates(git_dir, [&](std::vector<std::string>& lines) {
    if (!lines.empty() && lines.front() == line) return false;
    lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
    lines.insert(lines.begin(), line);
    return true;
  });
}

void write_tips(const stdfs::path& file, const std::vector<git_oid>& tips) {
  std::string text;
  std::set<std::string> written;
  for (const auto& id : tips)
    if (written.insert(hex(id)).second) text += hex(id) + "\n";
  try {
    fs::atomic_write(file, text, 0644);
  } catch (const fs::FsError& e) {
    throw Error::git(e.what());
  }
}

// A new, empty shared history beside the view, to be renamed into its place.
stdfs::path new_history_dir(const stdfs::path& git_dir) {
  static std::atomic<unsigned> counter{0};
  const stdfs::path made = git_dir / fmt::format("vornelith-shared.{}.{}", ::getpid(), counter++);
  std::error_code ec;
  stdfs::create_directories(made / "pack", ec);
  if (!ec) stdfs::create_directories(made / "info", ec);
  if (ec) throw Error::git(fmt::format("Failed to make {}: {}", made.string(), ec.message()));
  return made;
}

std::vector<git_oid> objects_of_packs(const stdfs::path& pack_dir, const std::vector<std::string>& names) {
  std::vector<git_oid> out;
  for (const auto& name : names)
    for (const auto& id : object_dirs::pack_objects(pack_dir / name)) out.push_back(id);
  object_dirs::sort_unique(out);
  return out;
}

// What a store's `gc.pruneExpire` says, as an age; none for "never".
std::optional<std::chrono::seconds> prune_expire(const stdfs::path& git_dir) {
  std::string value;
  git_repository* raw = nullptr;
  if (git_repository_open_bare(&raw, git_dir.c_str()) == 0) {
    RepoPtr repo(raw);
    git_config* cfg = nullptr;
    if (git_repository_config_snapshot(&cfg, repo.get()) == 0) {
      const char* v = nullptr;
      if (git_config_get_string(&v, cfg, "gc.pruneExpire") == 0 && v) value = v;
      git_config_free(cfg);
    }
  }
  for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value.empty()) return kDefaultPruneExpire;
  if (value == "now") return std::chrono::seconds(0);
  if (value == "never" || value == "false") return std::nullopt;
  // "<n>.<unit>.ago" or "<n> <unit> ago", units singular or plural.
  for (auto& c : value)
    if (c == '.') c = ' ';
  char unit[16] = {};
  long long n = 0;
  if (std::sscanf(value.c_str(), "%lld %15s", &n, unit) != 2 || n < 0) return kDefaultPruneExpire;
  std::string u(unit);
  if (u.size() > 1 && u.back() == 's') u.pop_back();
  static const std::map<std::string, long long> kSeconds = {{"second", 1},      {"minute", 60},        {"hour", 3600},
                                                            {"day", 86400},     {"week", 7 * 86400},   {"month", 30 * 86400},
                                                            {"year", 365 * 86400}};
  auto it = kSeconds.find(u);
  if (it == kSeconds.end()) return kDefaultPruneExpire;
  return std::chrono::seconds(n * it->second);
}

// The sessions' directories out of the alternates and forgotten longer ago than `expire`.
std::vector<stdfs::path> expired_dirs(const stdfs::path& git_dir, std::chrono::seconds expire) {
  const std::vector<stdfs::path> named_dirs = named_session_dirs(git_dir);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(store_refs::session_objects_home(git_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path dir = it->path();
    if (!is_session_name(dir.filename().string())) continue;
    if (std::find(named_dirs.begin(), named_dirs.end(), dir) != named_dirs.end()) continue;  // made again since
    std::string when;
    try {
      when = fs::read_file(dir / std::string(kForgottenMark));
    } catch (const fs::FsError&) {
      continue;
    }
    if (now.count() - std::atoll(when.c_str()) >= expire.count()) out.push_back(dir);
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

namespace {

// Opens the lock file `name` of the store `key`; -1 and errno when it cannot be.
int open_lock_file(const std::string& key, std::string_view name) {
  return ::open((stdfs::path(key) / std::string(name)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

int flock_waiting(int fd, int how) {
  while (::flock(fd, how) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

std::string repack_lock_failure(const std::string& key, int err) {
  return fmt::format("Failed to lock {}: {}", (stdfs::path(key) / std::string(kRepackLockFile)).string(),
                     std::strerror(err));
}

// Waits for the repack lock of the store `key` on `fd`, shared: a repack of the store's objects
// runs. One that lasts past a few seconds is told, as a wait for the store's lock is: to the
// foreground step's user, else in the log. 0 or errno.
int wait_out_repack(int fd, const std::string& key, std::string_view step) {
  using clock = std::chrono::steady_clock;
  auto* foreground = ForegroundLockWait::current();
  const auto say_after = foreground ? foreground->say_after() : ForegroundLockWait::kSayAfter;
  const auto began = clock::now();
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (clock::now() - began >= say_after) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string line = "Waiting for the project's store: the maintenance repacks its objects";
  if (foreground)
    foreground->tell(line);
  else
    logger()->info("{}: {} ({})", step.empty() ? "A step" : std::string(step), line, key);
  const int err = flock_waiting(fd, LOCK_SH);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - began);
  logger()->info("{} waited {} ms for the repack of the objects of {}", step.empty() ? "A step" : std::string(step),
                 waited.count(), key);
  return err;
}

// One hold of `key` fewer in a thread's count.
void count_down(std::map<std::string, int>& held, const std::string& key) {
  if (auto it = held.find(key); it != held.end() && --it->second == 0) held.erase(it);
}

}  // namespace

StoreLock::StoreLock(const stdfs::path& git_dir, std::string_view step, BesideRepack beside)
    : key_(canonical_or_self(git_dir).string()) {
  // A step that may not run beside a repack holds the repack lock shared under the store's lock,
  // where no repack can begin. While one runs it lets the store's lock go and waits for the run's
  // end without it, so that the steps that may go on are not held up behind it; only one nested in
  // a step of this thread that holds the store's lock already waits under it.
  const bool wait_for_repack = beside != BesideRepack::goes && held_repack_locks.count(key_) == 0;
  const bool nested = held_locks.count(key_) != 0;
  auto fail_with = [&](const std::string& text) {
    if (repack_fd_ >= 0) ::close(repack_fd_);
    repack_fd_ = -1;
    release();
    throw Error::git(text);
  };
  for (;;) {
    if (held_locks[key_]++ == 0) take(step);
    if (!wait_for_repack) return;
    repack_fd_ = open_lock_file(key_, kRepackLockFile);
    if (repack_fd_ < 0) fail_with(repack_lock_failure(key_, errno));
    int err = ::flock(repack_fd_, LOCK_SH | LOCK_NB) == 0 ? 0 : errno;
    if (err == EWOULDBLOCK && beside == BesideRepack::fails) fail_with("The store's objects are being repacked");
    if (err == EWOULDBLOCK && !nested) {
      ::close(repack_fd_);
      repack_fd_ = -1;
      release();
      const int fd = open_lock_file(key_, kRepackLockFile);
      if (fd >= 0) {
        (void)wait_out_repack(fd, key_, step);
        ::close(fd);
      }
      continue;
    }
    if (err == EWOULDBLOCK) err = wait_out_repack(repack_fd_, key_, step);
    if (err != 0) fail_with(repack_lock_failure(key_, err));
    ++held_repack_locks[key_];
    return;
  }
}

void StoreLock::take(std::string_view step) {
  const stdfs::path file = stdfs::path(key_) / std::string(kLockFile);
  auto let_go = [&] {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (--held_locks[key_] == 0) held_locks.erase(key_);
  };
  auto give_up = [&](int err) {
    let_go();
    throw Error::git(fmt::format("Failed to lock {}: {}", file.string(), std::strerror(err)));
  };
  fd_ = open_lock_file(key_, kLockFile);
  if (fd_ < 0) give_up(errno);
  if (auto* foreground = ForegroundLockWait::current()) {
    int err = 0;
    try {
      err = foreground->take(fd_, key_);
    } catch (...) {
      let_go();
      throw;
    }
    if (err != 0) give_up(err);
  } else if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) give_up(errno);
    // A step that waits long for another is told in the log, with whom it waited for: what a user
    // finds slow names its cause there.
    const std::string holder = lock_holder::describe(key_).text;
    const auto began = std::chrono::steady_clock::now();
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) give_up(errno);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (waited >= kToldWait)
      logger()->info("{} waited {} ms for the store's lock of {}: {}", step.empty() ? "A step" : std::string(step),
                     waited.count(), key_, holder);
  }
  lock_holder::record(key_, step);
}

StoreLock::~StoreLock() { release(); }

void StoreLock::release() {
  if (repack_fd_ >= 0) {
    ::close(repack_fd_);
    repack_fd_ = -1;
    count_down(held_repack_locks, key_);
  }
  if (fd_ >= 0) {
    lock_holder::forget(key_);
    ::close(fd_);
    fd_ = -1;
  }
  count_down(held_locks, key_);
}

RepackRun::RepackRun(const stdfs::path& git_dir) : key_(canonical_or_self(git_dir).string()) {
  if (held_locks.count(key_) == 0) throw std::logic_error("a repack run begins under the store's lock");
  // A step of this thread holding it shared would wait for itself.
  if (held_repack_locks.count(key_) != 0) throw std::logic_error("a repack run begins inside a step that waits for one");
  fd_ = open_lock_file(key_, kRepackLockFile);
  // Another process's run: this one is not waited for under the store's lock, which every step
  // would wait for as long.
  const int err = fd_ < 0 ? errno : ::flock(fd_, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  if (err != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw Error::git(err == EWOULDBLOCK ? std::string("Another repack of the store's objects runs")
                                        : repack_lock_failure(key_, err));
  }
  ++held_repack_locks[key_];
}

RepackRun::~RepackRun() {
  ::close(fd_);
  count_down(held_repack_locks, key_);
}

namespace {

struct Foreground {
  std::mutex mutex;
  std::condition_variable ended;
  std::map<std::string, size_t> steps;  // by the store's canonical git directory
};
Foreground& foreground() {
  static auto* f = new Foreground;  // maintenance threads may outlive every static
  return *f;
}

}  // namespace

ForegroundStep::ForegroundStep(const stdfs::path& git_dir) : key_(canonical_or_self(git_dir).string()) {
  std::lock_guard lock(foreground().mutex);
  ++foreground().steps[key_];
}

ForegroundStep::~ForegroundStep() {
  {
    std::lock_guard lock(foreground().mutex);
    auto it = foreground().steps.find(key_);
    if (it == foreground().steps.end() || --it->second > 0) return;
    foreground().steps.erase(it);
  }
  foreground().ended.notify_all();
}

bool wait_for_foreground(const stdfs::path& git_dir, std::chrono::milliseconds most,
                         const std::function<bool()>& give_up) {
  const std::string key = canonical_or_self(git_dir).string();
  const auto until = std::chrono::steady_clock::now() + most;
  std::unique_lock lock(foreground().mutex);
  for (;;) {
    if (!foreground().steps.count(key)) return false;
    if ((give_up && give_up()) || std::chrono::steady_clock::now() >= until) return true;
    // In slices: `give_up` is asked again.
    foreground().ended.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void set_step_hook(std::function<void(std::string_view, const stdfs::path&)> hook) {
  std::lock_guard lock(step_hook().mutex);
  step_hook().hook = std::move(hook);
}

void step_reached(std::string_view step, const stdfs::path& git_dir) {
  std::function<void(std::string_view, const stdfs::path&)> hook;
  {
    std::lock_guard lock(step_hook().mutex);
    hook = step_hook().hook;
  }
  if (hook) hook(step, git_dir);
  const char* dir = std::getenv("VORNELITH_TEST_HOLD_OBJECT_STEPS");
  if (!dir || !*dir) return;
  const stdfs::path hold = stdfs::path(dir) / ("hold-" + std::string(step));
  if (::access(hold.c_str(), F_OK) != 0) return;
  try {
    fs::atomic_write(stdfs::path(dir) / (std::string(step) + ".reached"), git_dir.string() + "\n", 0644);
  } catch (const fs::FsError&) {
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (::access(hold.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool has_shared_history(const stdfs::path& git_dir) {
  struct stat st {};
  return ::lstat((view_of(git_dir) / "pack").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ensure_shared_view(const stdfs::path& git_dir) {
  struct stat st {};
  if (::lstat((view_of(git_dir) / "pack").c_str(), &st) == 0) return;  // either kind
  // Made holding what the shared refs reach now, so that a session's first reads find it there.
  git2_init();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_bare(&raw, git_dir.c_str()); rc < 0) fail("Failed to open " + git_dir.string(), rc);
  RepoPtr repo(raw);
  share(repo.get());
}

std::vector<std::string> pack_with_git(const stdfs::path& git_dir, const stdfs::path& pack_dir,
                                       const std::vector<std::string>& options, const std::string& input) {
  const stdfs::path root = git_dir.filename() == ".git" ? git_dir.parent_path() : git_dir;
  std::vector<std::string> args = {"-c", "gc.auto=0", "pack-objects", "-q", "--delta-base-offset"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back((pack_dir / "pack").string());
  std::error_code ec;
  stdfs::create_directories(pack_dir, ec);
  std::string out;
  try {
    // Its temporary files where it writes, which no gc of the user's cleans away meanwhile (they
    // would lie in the store's own objects otherwise); every object read through the store's.
    out = git_cli::run_git_input(root, args, input,
                                 {{"GIT_OBJECT_DIRECTORY", pack_dir.parent_path().string()},
                                  {"GIT_ALTERNATE_OBJECT_DIRECTORIES", (git_dir / "objects").string()}});
  } catch (const git_cli::GitCliError& e) {
    throw Error::git(fmt::format("Failed to pack into {}: {}", pack_dir.string(), e.what()));
  }
  std::vector<std::string> names;
  for (const auto& line : lines_of(out)) {
    if (line.size() != GIT_OID_HEXSZ) continue;
    const stdfs::path pack = pack_dir / ("pack-" + line);
    if (object_dirs::pack_objects(pack).empty())
      object_dirs::remove_pack(pack);
    else
      names.push_back("pack-" + line);
  }
  return names;
}

std::vector<git_oid> make_shared_history(const stdfs::path& git_dir, const std::vector<git_oid>& tips,
                                         const std::vector<git_oid>& shared) {
  StoreLock lock(git_dir, "making the shared history");
  ensure_local_view(git_dir);
  const stdfs::path view = view_of(git_dir);
  std::string input;
  for (const auto& id : tips) input += hex(id) + "\n";
  if (has_shared_history(git_dir)) {
    // Already its own: what the tips reach is packed into it.
    std::vector<git_oid> ids;
    if (!input.empty()) ids = objects_of_packs(view / "pack", pack_with_git(git_dir, view / "pack", {"--revs"}, input));
    std::vector<git_oid> known = shared;
    for (const auto& line : read_lines(view / std::string(kTipsFile))) {
      git_oid id{};
      if (git_oid_fromstrn(&id, line.data(), line.size()) == 0) known.push_back(id);
    }
    write_tips(view / std::string(kTipsFile), known);
    name_first(git_dir, view);
    return ids;
  }
  // Filled beside the view, then put in its place at once: readers of the view see the links of
  // before or the whole shared history, never an empty one.
  const stdfs::path made = new_history_dir(git_dir);
  std::error_code ec;
  std::vector<git_oid> ids;
  try {
    if (!input.empty()) ids = objects_of_packs(made / "pack", pack_with_git(git_dir, made / "pack", {"--revs"}, input));
    write_tips(made / std::string(kTipsFile), shared);
    for (const char* keep : {"split"})
      if (stdfs::is_regular_file(stdfs::symlink_status(view / keep, ec)))
        stdfs::copy_file(view / keep, made / keep, stdfs::copy_options::overwrite_existing, ec);
  } catch (...) {
    stdfs::remove_all(made, ec);
    throw;
  }
  struct stat st {};
  const bool old = ::lstat(view.c_str(), &st) == 0;
  const int rc = old ? ::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, view.c_str(), RENAME_EXCHANGE)
                     : ::rename(made.c_str(), view.c_str());
  if (rc != 0) {
    const int err = errno;
    stdfs::remove_all(made, ec);
    throw Error::git(fmt::format("Failed to make {}: {}", view.string(), std::strerror(err)));
  }
  if (old) stdfs::remove_all(made, ec);  // the links of before: links removed, never followed
  name_first(git_dir, view);
  logger()->info("Gave {} a shared history of its own: {} objects", git_dir.string(), ids.size());
  return ids;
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
    // A session forgotten here and made again (fetched back) keeps its directory from now on:
    // taken back under the store's lock, which its removal after the grace period holds (so that
    // one under way ends first, and the directory is made again).
    struct stat mark {};
    std::optional<StoreLock> held;
    if (::lstat((dir / std::string(kForgottenMark)).c_str(), &mark) == 0) {
      // It only joins the alternates, which a repack's view does not read.
      held.emplace(git_dir, "taking a forgotten session's objects back", BesideRepack::goes);
      stdfs::create_directories(dir / "pack", ec);
      if (!ec) stdfs::create_directories(dir / "info", ec);
      if (ec) throw Error::git(fmt::format("Failed to make {}: {}", dir.string(), ec.message()));
    }
    if (::unlink((dir / std::string(kForgottenMark)).c_str()) == 0)
      logger()->info("The objects of session {} in {} are named again after it was forgotten", short_sid,
                     git_dir.string());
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
  const stdfs::path shared = view_of(git_dir);
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) fail("Failed to open the store's objects", rc);
  OdbPtr odb(raw);
  // Written into the session's directory: libgit2 writes to the first of its own databases that
  // can, never to an alternate. Read from the shared packs first, which hold nearly everything a
  // session reads (a look-up in a loose directory costs a system call): that backend is one of
  // its own, which writes nothing (no pack is written through it either).
  git_odb_backend* shared_pack = pack_backend(shared);
  shared_pack->writepack = nullptr;
  shared_pack->writemidx = nullptr;
  add_backend(odb.get(), shared_pack, 3, false);
  add_backend(odb.get(), pack_backend(own), 2, false);
  add_backend(odb.get(), make_linking_loose(own), 1, false);
  add_backend(odb.get(), loose_backend(shared), 1, true);
  // Last, never written to nor skipped for: what the user's git wrote and no share has copied yet
  // (a commit of theirs a base ref names since), and what the store's handles wrote.
  add_backend(odb.get(), make_read_only_local(git_dir / "objects"), 0, true);
  add_backend(odb.get(), make_read_only_local(store_refs::program_objects_place(git_dir)), 0, true);
  return odb;
}

OdbPtr session_packs_odb(const stdfs::path& git_dir, std::string_view short_sid) {
  const stdfs::path own = ensure_session(git_dir, short_sid);
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) fail("Failed to open the store's objects", rc);
  OdbPtr odb(raw);
  // What the session holds, in the order its database reads it; none of them is written through.
  // The store's own objects and the program's are no copy of the session's: the user's gc removes
  // from the one what another session's directory holds too.
  const stdfs::path dirs[] = {view_of(git_dir), own};
  int priority = 4;
  for (const auto& dir : dirs) {
    git_odb_backend* pack = nullptr;
    if (git_odb_backend_pack(&pack, dir.c_str()) < 0) {
      git_error_clear();
      continue;  // none there yet
    }
    pack->writepack = nullptr;
    pack->writemidx = nullptr;
    add_backend(odb.get(), pack, priority--, true);
  }
  return odb;
}

// The program's own object directory of the store, made and named in the alternates where it is
// not yet; none where it cannot be (a step under a session's walls, which writes nothing of the
// store's).
std::optional<stdfs::path> program_objects(const stdfs::path& git_dir) {
  const stdfs::path dir = store_refs::program_objects_place(git_dir);
  const std::string line = alternate_line(git_dir, dir);
  struct stat st {};
  const auto named_here = [&] {
    const auto lines = read_lines(git_dir / "objects" / "info" / "alternates");
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  if (::lstat((dir / "pack").c_str(), &st) == 0 && S_ISDIR(st.st_mode) && named_here()) return dir;
  std::error_code ec;
  stdfs::create_directories(dir / "pack", ec);
  if (ec) return std::nullopt;
  try {
    name_alternate(git_dir, dir);
  } catch (const Error& e) {
    logger()->debug("The store's writes stay in its own objects: {}", e.message());
    return std::nullopt;
  }
  return dir;
}

OdbPtr store_odb(const stdfs::path& git_dir, bool fsync) {
  const stdfs::path objects = git_dir / "objects";
  const stdfs::path shared = view_of(git_dir);
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) fail("Failed to open the store's objects", rc);
  OdbPtr odb(raw);
  // Written into the program's own directory, never into the store's own, read first (most of an
  // older store's objects lie there) but never taken for a copy a write may skip; the shared
  // history read first of the alternates, as its line comes first; every other directory when a
  // look-up gets there.
  if (auto mine = program_objects(git_dir)) {
    add_backend(odb.get(), make_read_only_local(objects, true), 3, false);
    add_dir(odb.get(), *mine, false, fsync);
  } else {
    add_dir(odb.get(), objects, false, fsync);
  }
  add_dir(odb.get(), shared, true);
  add_backend(odb.get(), make_lazy_alternates(git_dir), 0, true);
  return odb;
}

void scope_to_store(git_repository* repo) {
  const stdfs::path git_dir = store_dir(repo);
  if (!has_shared_history(git_dir)) return;
  OdbPtr odb = store_odb(git_dir, fsyncs_object_files(repo));
  if (int rc = git_repository_set_odb(repo, odb.get()); rc < 0) fail("Failed to open the store's objects", rc);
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

OdbPtr sandbox_odb(const stdfs::path& git_dir, std::string_view short_sid) {
  OdbPtr odb = shared_odb(git_dir);
  const stdfs::path own = store_refs::session_objects_place(git_dir, short_sid);
  std::error_code ec;
  if (is_session_name(short_sid) && stdfs::is_directory(own / "pack", ec)) add_dir(odb.get(), own, true);
  return odb;
}

OdbPtr shared_odb(const stdfs::path& git_dir) {
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) fail("Failed to open the store's objects", rc);
  OdbPtr odb(raw);
  add_dir(odb.get(), view_of(git_dir), false);
  return odb;
}

stdfs::path local_view(const stdfs::path& git_dir, bool written) {
  ensure_local_view(git_dir);
  if (written) make_fan_out(git_dir);
  return store_refs::local_objects_view(git_dir);
}

OdbPtr local_odb(const stdfs::path& git_dir) {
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
    if (git_dir.parent_path() == common / "worktrees" && names_session(common, name)) return ensure_session(common, name);
  }
  return common / "objects";
}

OdbPtr held_odb(git_repository* repo) {
  if (git_repository_is_worktree(repo) != 1) return nullptr;
  const stdfs::path common = store_dir(repo);
  const stdfs::path git_dir = canonical_or_self(git_repository_path(repo));
  const std::string name = git_dir.filename().string();
  if (git_dir.parent_path() != common / "worktrees" || !names_session(common, name)) return nullptr;
  return sandbox_odb(common, name);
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
  if (int rc = write_pack(pb.get(), pack_dir, nullptr, from); rc < 0) fail("Failed to write " + pack_dir.string(), rc);
  return n;
}

size_t copy_to_session(git_repository* from, std::string_view short_sid, const std::vector<git_oid>& tips) {
  const stdfs::path git_dir = store_dir(from);
  StoreLock lock(git_dir, "copying objects into a session", BesideRepack::goes);
  // What the shared refs reach is left out below: it has to be in the shared history first.
  share(from);
  const stdfs::path own = ensure_session(git_dir, short_sid);
  const size_t n = copy_reachable(from, own / "pack", tips, shared_tips(from));
  if (n == 0) return 0;
  link_into_running_view(own);
  keep_out_shared(git_dir, short_sid);
  return n;
}

size_t keep_out_shared(const stdfs::path& git_dir, std::string_view short_sid) {
  StoreLock lock(git_dir, "moving the shared history's objects out of a session", BesideRepack::goes);
  // A walk copies what older shared history holds too: taken out again, one copy being enough
  // where nothing but a rewrite that keeps every object ever removes one.
  OdbPtr shared = shared_odb(git_dir);
  const size_t n = drop_held(store_refs::session_objects_place(git_dir, short_sid),
                             [&](const git_oid& id) {
                               // Opened under the lock, it holds every shared pack there is: a
                               // miss reads no pack directory again (once per object before).
                               return git_odb_exists_ext(shared.get(), &id, GIT_ODB_LOOKUP_NO_REFRESH) != 0;
                             },
                             nullptr);
  step_reached("keep-out", git_dir);
  return n;
}

std::vector<git_oid> shared_tips(git_repository* store) {
  std::vector<git_oid> out;
  for (auto dir : store_refs::kSharedRefDirs) add_targets(store, std::string(dir) + "/*", out);
  return out;
}

size_t share(git_repository* store, const std::vector<git_oid>& tips) {
  const stdfs::path git_dir = store_dir(store);
  StoreLock lock(git_dir, "sharing the history", BesideRepack::goes);
  std::vector<git_oid> now = shared_tips(store);
  now.insert(now.end(), tips.begin(), tips.end());
  // Every object of the store, whatever database the handle was given (a session's reads the
  // store's own objects without counting them present). Opened only for a tip not shared yet:
  // its opening reads every session's directory the alternates name.
  OdbPtr whole;
  auto present = [&](const git_oid& id) {
    if (!whole) {
      git_odb* raw = nullptr;
      if (int rc = git_odb_open(&raw, (git_dir / "objects").c_str()); rc < 0) fail("Failed to open the store's objects", rc);
      whole.reset(raw);
    }
    return git_odb_exists(whole.get(), &id) != 0;
  };
  if (!has_shared_history(git_dir)) {
    // Made here, or a store made before whose view held links into its own objects.
    std::vector<git_oid> found;
    for (const auto& id : now)
      if (present(id)) found.push_back(id);
    return make_shared_history(git_dir, found, now).size();
  }
  const stdfs::path view = view_of(git_dir);
  name_first(git_dir, view);
  ensure_local_view(git_dir);
  const stdfs::path tips_file = view / std::string(kTipsFile);
  std::set<std::string> seen;
  for (const auto& line : read_lines(tips_file)) seen.insert(line);
  std::string input;
  std::set<std::string> wanted;
  // What is remembered as shared: a tip shared before, or one shared now. A ref naming what the
  // store lacks yet (objects still on their way) is shared once they are there.
  std::vector<git_oid> recorded;
  for (const auto& id : now) {
    std::string h = hex(id);
    if (seen.count(h)) {
      recorded.push_back(id);
    } else if (present(id)) {
      recorded.push_back(id);
      if (wanted.insert(h).second) input += h + "\n";
    }
  }
  if (input.empty()) return 0;
  // What the tips shared before reach is in the shared history already, which keeps it.
  OdbPtr shared = shared_odb(git_dir);
  for (const auto& h : seen) {
    git_oid id{};
    if (git_oid_fromstrn(&id, h.data(), h.size()) == 0 && h.size() == GIT_OID_HEXSZ && git_odb_exists(shared.get(), &id))
      input += "^" + h + "\n";
  }
  // An object the store lost already is passed over, not a reason to share nothing.
  const std::vector<git_oid> now_shared =
      objects_of_packs(view / "pack", pack_with_git(git_dir, view / "pack", {"--revs"}, input));
  // The sessions' copies stay until their next packing (`pack_session`): a handle of the session
  // opened before reads them where it found them.
  step_reached("share-copied", git_dir);
  write_tips(tips_file, recorded);
  if (!now_shared.empty()) logger()->info("Shared {} objects in {}", now_shared.size(), git_dir.string());
  return now_shared.size();
}

size_t share_fetched(const stdfs::path& git_dir) {
  std::error_code ec;
  if (!stdfs::exists(store_refs::shared_objects_view(git_dir), ec)) return 0;
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_bare(&raw, git_dir.c_str()); rc < 0) fail("Failed to open " + git_dir.string(), rc);
  RepoPtr store(raw);
  return share(store.get());
}

namespace {

// In the store's own pack directory beside a pack handed over, while the directory it came from
// may still be named in the alternates: the directory's alternate line follows.
constexpr std::string_view kHandOverKeep = "vornelith hand-over of ";

// What the store's refs and reflogs beyond the shared refs' tips reach (the shared history holds
// what those tips reach): the user's own refs and stashes, the program's records of other
// sessions; `missing` what no directory the store names holds (any more).
struct Reach {
  OidSet present, missing;
  bool takes(const git_oid& id) const { return present.count(id) || missing.count(id); }
};

// Object ids listed one a line, `?` before one rev-list found missing.
void read_listed(const std::string& out, Reach& into) {
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const bool missing = out[at] == '?';
    const size_t from = at + (missing ? 1 : 0);
    git_oid id{};
    if (end - from >= GIT_OID_HEXSZ && git_oid_fromstrn(&id, out.data() + from, GIT_OID_HEXSZ) == 0)
      (missing ? into.missing : into.present).insert(id);
    at = end + 1;
  }
}

// What `input` (rev-list's standard input: tips, `^` tips) reaches through every directory the
// store names. None when git cannot tell.
std::optional<Reach> reach_of(const stdfs::path& git_dir, const std::string& input, bool reflogs = false) {
  const stdfs::path root = git_dir.filename() == ".git" ? git_dir.parent_path() : git_dir;
  // A tip git cannot find is passed over, not the end of the walk: a ref naming what only a
  // directory that left the alternates held is what a check after the fact is for.
  std::vector<std::string> args = {"-c",          "gc.auto=0",         "rev-list",       "--objects",
                                   "--no-object-names", "--missing=print", "--ignore-missing"};
  if (reflogs) args.push_back("--reflog");
  args.push_back("--stdin");
  std::string out;
  try {
    out = git_cli::run_git_input(root, args, input);
  } catch (const git_cli::GitCliError& e) {
    logger()->warn("What the refs of {} reach is not known: {}", git_dir.string(), e.what());
    return std::nullopt;
  }
  Reach reach;
  read_listed(out, reach);
  // A tip it did not list is one a `^` tip hides, or one missing.
  const std::vector<std::string> lines = lines_of(input);
  std::set<std::string_view> hidden;
  for (const auto& line : lines)
    if (line.starts_with('^')) hidden.insert(std::string_view(line).substr(1));
  OdbPtr whole;
  for (const auto& line : lines) {
    git_oid id{};
    if (line.size() != GIT_OID_HEXSZ || hidden.count(line) || git_oid_fromstrn(&id, line.data(), line.size()) != 0 ||
        reach.takes(id))
      continue;
    if (!whole) {
      git_odb* raw = nullptr;
      if (int rc = git_odb_open(&raw, (git_dir / "objects").c_str()); rc < 0) fail("Failed to open the store's objects", rc);
      whole.reset(raw);
    }
    if (!git_odb_exists(whole.get(), &id)) reach.missing.insert(id);
  }
  return reach;
}

// The tips of what the user's own checkouts of the store stand on, kept as git's gc keeps them:
// the commit each one's HEAD holds detached and the blobs its index names (what the user staged
// from a session's commit). The main checkout's, and each worktree's that is no session's: a
// session's own (one with refs, or a directory of objects: one deleted, its entry not yet
// pruned) is its agent's to write, and names what its refs and directory hold.
void add_checkouts(const stdfs::path& git_dir, std::string& input) {
  std::vector<stdfs::path> entries = {git_dir};
  std::error_code ec;
  for (stdfs::directory_iterator it(git_dir / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code st;
    if (!stdfs::is_directory(it->symlink_status(st))) continue;
    if (is_session_name(name) && stdfs::is_directory(stdfs::symlink_status(store_refs::session_objects_place(git_dir, name), st)))
      continue;
    if (!names_session(git_dir, name)) entries.push_back(it->path());
  }
  auto regular = [](const stdfs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  for (const auto& entry : entries) {
    if (regular(entry / "HEAD")) {
      try {
        const std::string head = fs::read_file(entry / "HEAD");
        git_oid id{};
        if (head.size() >= GIT_OID_HEXSZ && git_oid_fromstrn(&id, head.data(), GIT_OID_HEXSZ) == 0)
          input += hex(id) + "\n";
      } catch (const fs::FsError&) {
      }
    }
    if (!regular(entry / "index")) continue;
    git_index* raw = nullptr;
    if (git_index_open(&raw, (entry / "index").c_str()) != 0) {
      logger()->warn("The index {} is not read: {}", (entry / "index").string(),
                     git_error_last() ? git_error_last()->message : "");
      continue;
    }
    IndexPtr index(raw);
    for (size_t i = 0, n = git_index_entrycount(raw); i < n; ++i)
      if (const git_index_entry* e = git_index_get_byindex(raw, i); e && e->mode != GIT_FILEMODE_COMMIT)
        input += hex(e->id) + "\n";
  }
}

std::optional<Reach> reached_beyond_shared(git_repository* store, const stdfs::path& git_dir) {
  std::string input;
  // Only a shared tip the shared history holds hides what it reaches: a shared ref made since the
  // last share (a branch of the user's on a session's commit) is walked as any other.
  OdbPtr shared = shared_odb(git_dir);
  for (const auto& id : shared_tips(store))
    if (git_odb_exists(shared.get(), &id)) input += "^" + hex(id) + "\n";
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_new(&raw, store) < 0) return std::nullopt;
  ReferenceIteratorPtr it(raw);
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, it.get()) == 0) {
    ReferencePtr owned(ref);
    if (const git_oid* id = git_reference_target(ref)) input += hex(*id) + "\n";
  }
  add_checkouts(git_dir, input);
  // The reflogs too: a stash of the user's but the last lives in one (`stash@{1}`).
  return reach_of(git_dir, input, true);
}

// Every object the object directory `dir` holds itself, sorted.
std::vector<git_oid> objects_held(const stdfs::path& dir) {
  std::vector<git_oid> ids;
  for (const auto& pack : object_dirs::packs(dir))
    for (const auto& id : object_dirs::pack_objects(pack)) ids.push_back(id);
  for (const auto& [id, file] : object_dirs::loose_objects(dir)) ids.push_back(id);
  object_dirs::sort_unique(ids);
  return ids;
}

// The directory's objects that `wanted` takes and neither the shared history nor another
// session's directory holds, packed into the store's own objects (one new pack, stamped now), its
// `.keep` made first: until the keep goes, no repack of the user's leaves them out of its pack
// (`-l` leaves out what an alternate holds, and the directory may still be one) nor removes the
// pack. The pack's name; none when there was nothing to hand over.
std::optional<std::string> hand_over_objects(const stdfs::path& git_dir, const stdfs::path& dir,
                                             const std::function<bool(const git_oid&)>& wanted) {
  OdbPtr elsewhere = shared_odb(git_dir);
  for (const auto& other : named_session_dirs(git_dir))
    if (other != dir) add_dir(elsewhere.get(), other, true);
  std::vector<git_oid> ids = objects_held(dir);
  // A miss reads no pack directory again: at worst an object is copied once more.
  std::erase_if(ids, [&](const git_oid& id) {
    return !wanted(id) || git_odb_exists_ext(elsewhere.get(), &id, GIT_ODB_LOOKUP_NO_REFRESH);
  });
  if (ids.empty()) return std::nullopt;
  // Written beside the directory's own objects, then renamed in, the index last: a gc of the
  // user's removes a pack's temporary files it finds in the store's own objects.
  const stdfs::path made = dir / "vornelith-handover";
  const stdfs::path pack_dir = git_dir / "objects" / "pack";
  std::error_code ec;
  stdfs::remove_all(made, ec);
  stdfs::create_directories(pack_dir, ec);
  const std::string name = pack_of(dir, ids, made);
  try {
    fs::atomic_write(pack_dir / (name + ".keep"), std::string(kHandOverKeep) + alternate_line(git_dir, dir) + "\n",
                     0644);
  } catch (const fs::FsError& e) {
    throw Error::git(fmt::format("Failed to hand {} over: {}", dir.string(), e.what()));
  }
  for (const char* ext : {".pack", ".rev", ".idx"}) {
    const stdfs::path from = made / (name + ext);
    if (::access(from.c_str(), F_OK) != 0) continue;
    if (::rename(from.c_str(), (pack_dir / (name + ext)).c_str()) != 0)
      throw Error::git(fmt::format("Failed to hand {} over: {}", from.string(), std::strerror(errno)));
  }
  stdfs::remove_all(made, ec);
  logger()->info("Handed {} objects of {} to the store's own", ids.size(), dir.string());
  return name;
}

// The hand-overs' keeps in the store's own objects: each pack (no extension) and the directory
// whose objects it took.
std::vector<std::pair<stdfs::path, stdfs::path>> hand_over_keeps(const stdfs::path& git_dir) {
  std::vector<std::pair<stdfs::path, stdfs::path>> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(git_dir / "objects" / "pack", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".keep") continue;
    std::string text;
    try {
      text = fs::read_file(it->path());
    } catch (const fs::FsError&) {
      continue;
    }
    if (!text.starts_with(kHandOverKeep)) continue;  // the user's own
    const std::vector<std::string> lines = lines_of(text.substr(kHandOverKeep.size()));
    if (lines.empty()) continue;
    stdfs::path pack = it->path();
    pack.replace_extension();
    out.emplace_back(pack, (git_dir / "objects" / lines.front()).lexically_normal());
  }
  return out;
}

void drop_keep(const stdfs::path& git_dir, const std::string& pack) {
  const stdfs::path keep = git_dir / "objects" / "pack" / (pack + ".keep");
  if (::unlink(keep.c_str()) != 0 && errno != ENOENT)
    logger()->warn("The hand-over {} stays kept: {}", keep.string(), std::strerror(errno));
}

bool is_named(const stdfs::path& git_dir, const stdfs::path& dir) {
  const std::vector<std::string> lines = read_lines(git_dir / "objects" / "info" / "alternates");
  return std::find(lines.begin(), lines.end(), alternate_line(git_dir, dir)) != lines.end();
}

// What a ref made since `dir` was handed over reaches and only `dir` held (out of the alternates
// now, git finds it missing in `after`; or `after` is not known, as git stops at a commit it
// cannot read, which a commit of the user's on the session's would be) is handed over after the
// fact: the directory named again, what the refs reach read through it (what a missing commit
// reaches lay there too; everything it holds when that is still not known), handed over, then it
// leaves again. The new pack's name, kept; none when nothing it holds was missing.
std::optional<std::string> hand_over_late(git_repository* store, const stdfs::path& git_dir, const stdfs::path& dir,
                                          const std::optional<Reach>& after) {
  if (after) {
    if (after->missing.empty()) return std::nullopt;
    const std::vector<git_oid> held = objects_held(dir);
    if (std::none_of(after->missing.begin(), after->missing.end(),
                     [&](const git_oid& id) { return object_dirs::holds(held, id); }))
      return std::nullopt;
  }
  logger()->warn("{}: a ref made as it left the store may name its objects; handed over", dir.string());
  name_alternate(git_dir, dir);
  const std::optional<Reach> again = reached_beyond_shared(store, git_dir);
  auto name = hand_over_objects(git_dir, dir, [&](const git_oid& id) { return !again || again->takes(id); });
  drop_alternate(git_dir, dir);
  return name;
}

// The directory `dir` leaving the store, under the store's lock, each step safe at a kill: what
// `wanted` takes of its objects is handed to the store's own, kept, while it is still named;
// then it leaves the alternates; then the keeps go. With `store`, what a ref made meanwhile
// reaches is handed over after the fact (`hand_over_late`). The steps a test holds:
// "<step>-handed", "<step>-dropped", then "<step>" once it is done.
void leave_store(git_repository* store, const stdfs::path& git_dir, const stdfs::path& dir,
                 const std::function<bool(const git_oid&)>& wanted, const std::string& step) {
  std::vector<std::string> handed;
  if (auto name = hand_over_objects(git_dir, dir, wanted)) handed.push_back(*name);
  step_reached(step + "-handed", git_dir);
  drop_alternate(git_dir, dir);
  step_reached(step + "-dropped", git_dir);
  if (store)
    if (auto name = hand_over_late(store, git_dir, dir, reached_beyond_shared(store, git_dir))) handed.push_back(*name);
  for (const auto& name : handed) drop_keep(git_dir, name);
  step_reached(step, git_dir);
}

std::chrono::seconds now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
}

void mark_forgotten(const stdfs::path& dir) {
  try {
    fs::atomic_write(dir / std::string(kForgottenMark), std::to_string(now_seconds().count()) + "\n", 0644);
  } catch (const fs::FsError& e) {
    throw Error::git(fmt::format("Failed to mark {} forgotten: {}", dir.string(), e.what()));
  }
}

bool is_marked(const stdfs::path& dir) {
  struct stat st {};
  return ::lstat((dir / std::string(kForgottenMark)).c_str(), &st) == 0;
}

// The mark of a directory that left, once what a ref came to reach of it meanwhile is known to be
// handed over (`hand_over_late`): the same time, " checked" after it. One that left unchecked (a
// kill between the two) is checked at the next start.
constexpr std::string_view kCheckedMark = " checked";

bool is_checked(const stdfs::path& dir) {
  try {
    return fs::read_file(dir / std::string(kForgottenMark)).find(kCheckedMark) != std::string::npos;
  } catch (const fs::FsError&) {
    return false;
  }
}

void mark_checked(const stdfs::path& dir) {
  try {
    const std::string when = fs::read_file(dir / std::string(kForgottenMark));
    fs::atomic_write(dir / std::string(kForgottenMark),
                     fmt::format("{}{}\n", std::atoll(when.c_str()), kCheckedMark), 0644);
  } catch (const fs::FsError& e) {
    logger()->warn("{} is checked again at the next start: {}", dir.string(), e.what());
  }
}

// The rest of a forget, the directory marked: what a ref still reaches of it goes to the store's
// own objects, then it leaves the store.
void forget_marked(git_repository* store, const stdfs::path& git_dir, const stdfs::path& dir) {
  // A gc of the user's that starts later keeps what the store's own objects hold, and one that
  // began before, which may have left out of its pack what the directory held, removes only the
  // packs it listed then. The rest, the session's own work, stays out of every agent's reach.
  const std::optional<Reach> reached = reached_beyond_shared(store, git_dir);
  leave_store(store, git_dir, dir, [&](const git_oid& id) { return !reached || reached->takes(id); }, "forget");
  mark_checked(dir);
}

}  // namespace

bool has_own_refs(git_repository* store, std::string_view short_sid) {
  bool found = false;
  for (const auto& dir : store_refs::session_ref_dirs(short_sid))
    if (!found) visit_refs(store, dir + "/*", [&](git_reference*) { return !(found = true); });
  return found;
}

void retire_directory(const stdfs::path& git_dir, const stdfs::path& dir, BesideRepack beside) {
  StoreLock lock(git_dir, "retiring an object directory", beside);
  // Everything it holds goes, so nothing a ref reaches can be left behind in it.
  leave_store(nullptr, git_dir, dir, [](const git_oid&) { return true; }, "retire");
}

void forget_session(git_repository* store, std::string_view short_sid) {
  if (!is_session_name(short_sid)) throw Error::git(fmt::format("Not a session id: {}", short_sid));
  const stdfs::path git_dir = store_dir(store);
  StoreLock lock(git_dir, "handing a deleted session's objects over");
  const stdfs::path dir = store_refs::session_objects_place(git_dir, short_sid);
  std::error_code ec;
  // Forgotten before (its agent's place went then): its grace period runs.
  if (stdfs::is_directory(dir, ec) && !is_named(git_dir, dir) && is_marked(dir)) return;
  {
    // What its agent's git wrote that the program never kept goes, as its entry went with its
    // worktree: no ref reaches it. Its agent wrote there: no link in it is followed.
    const stdfs::path place = store_refs::session_entries_home(git_dir) / std::string(short_sid);
    try {
      fs::beneath::remove_tree(place);
    } catch (const fs::beneath::Error& e) {
      logger()->warn("What the agent of session {} wrote stays in {}: {}", short_sid, place.string(), e.what());
    }
  }
  {
    std::lock_guard guard(named().mutex);
    if (auto it = named().by_store.find(git_dir.string()); it != named().by_store.end())
      it->second.sids.erase(std::string(short_sid));
  }
  if (!stdfs::is_directory(dir, ec)) {
    drop_alternate(git_dir, dir);
    return;
  }
  share(store);
  // Marked first, while still named: a kill at any later step leaves a directory the next start
  // knows to finish forgetting (`recover`).
  mark_forgotten(dir);
  step_reached("forget-marked", git_dir);
  forget_marked(store, git_dir, dir);
}

size_t recover(const stdfs::path& git_dir) {
  git2_init();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_bare(&raw, git_dir.c_str()); rc < 0) fail("Failed to open " + git_dir.string(), rc);
  RepoPtr store(raw);
  StoreLock lock(git_dir, "finishing interrupted object steps");
  const std::vector<stdfs::path> named_dirs = named_session_dirs(git_dir);
  size_t done = 0;
  bool shared = false;
  std::vector<stdfs::path> unchecked;
  std::error_code ec;
  for (stdfs::directory_iterator it(store_refs::session_objects_home(git_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path dir = it->path();
    const std::string sid = dir.filename().string();
    std::error_code st;
    if (!is_session_name(sid) || !stdfs::is_directory(it->symlink_status(st)) || st) continue;
    const bool named_here = std::find(named_dirs.begin(), named_dirs.end(), dir) != named_dirs.end();
    const bool marked = is_marked(dir);
    if (!named_here && marked && !is_checked(dir)) unchecked.push_back(dir);
    if (named_here != marked) continue;  // a session's own, or one forgotten whose grace period runs
    if (has_own_refs(store.get(), sid)) {
      // Its session came back (made again, fetched back) before it left: it stays.
      if (marked && ::unlink((dir / std::string(kForgottenMark)).c_str()) == 0)
        logger()->info("The objects of session {} in {} stay: the session has refs again", sid, git_dir.string());
      if (!named_here) name_alternate(git_dir, dir);
      continue;
    }
    // A forget a kill cut off (marked, still named), or a directory that left the alternates
    // unmarked: finished, whatever a ref still reaches of it handed over first.
    logger()->warn("The objects of session {} in {}: an interrupted forget is finished", sid, git_dir.string());
    if (!shared) share(store.get());
    shared = true;
    if (!marked) mark_forgotten(dir);
    forget_marked(store.get(), git_dir, dir);
    ++done;
  }
  // Directories a kill cut off after they left, before the check after the fact: checked now.
  if (!unchecked.empty()) {
    const std::optional<Reach> after = reached_beyond_shared(store.get(), git_dir);
    for (const auto& dir : unchecked) {
      if (auto name = hand_over_late(store.get(), git_dir, dir, after)) drop_keep(git_dir, *name);
      mark_checked(dir);
    }
  }
  // Keeps of hand-overs a kill left: the directory gone from the alternates (its hand-over whole)
  // or named as a session's again. A fetch's quarantine still named finishes at its run's
  // clean-up (ruzorivuv/run_lease.hpp), which hands it over again.
  const std::vector<std::string> lines = read_lines(git_dir / "objects" / "info" / "alternates");
  for (const auto& [pack, dir] : hand_over_keeps(git_dir)) {
    const bool named_here = std::find(lines.begin(), lines.end(), alternate_line(git_dir, dir)) != lines.end();
    if (named_here && !is_session_name(dir.filename().string())) continue;
    drop_keep(git_dir, pack.filename().string());
  }
  return done;
}

size_t remove_expired(const stdfs::path& git_dir) {
  const auto expire = prune_expire(git_dir);
  if (!expire) return 0;
  StoreLock lock(git_dir, "removing expired objects");
  const std::vector<stdfs::path> dirs = expired_dirs(git_dir, *expire);
  if (dirs.empty()) return 0;
  // The last copy of what each holds goes: what a ref came to reach there since it left (made by
  // a git that read the alternates before) is handed over first.
  git2_init();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_bare(&raw, git_dir.c_str()); rc < 0) fail("Failed to open " + git_dir.string(), rc);
  RepoPtr store(raw);
  const std::optional<Reach> after = reached_beyond_shared(store.get(), git_dir);
  step_reached("remove-expired", git_dir);
  size_t removed = 0;
  for (const auto& dir : dirs) {
    try {
      if (auto name = hand_over_late(store.get(), git_dir, dir, after)) drop_keep(git_dir, *name);
    } catch (const Error& e) {
      logger()->warn("The forgotten objects {} stay: {}", dir.string(), e.message());
      continue;
    }
    try {
      fs::beneath::remove_tree(dir);
      ++removed;
    } catch (const fs::beneath::Error& e) {
      logger()->warn("The forgotten objects {} stay: {}", dir.string(), e.what());
    }
  }
  return removed;
}

bool has_expired(const stdfs::path& git_dir) {
  // Most stores have none forgotten: their configuration is not read then.
  if (expired_dirs(git_dir, std::chrono::seconds(0)).empty()) return false;
  const auto expire = prune_expire(git_dir);
  return expire && !expired_dirs(git_dir, *expire).empty();
}

namespace {

// The targets of the session's refs whose objects its directory holds: its lines and records, its
// WIP captures (a review ref names what the project's history holds).
std::vector<git_oid> own_tips(git_repository* store, std::string_view short_sid) {
  std::vector<git_oid> out;
  for (std::string_view kind : {store_refs::kSessionRefDirs[0], store_refs::kSessionRefDirs[1]})
    add_targets(store, fmt::format("{}/{}/*", kind, short_sid), out);
  return out;
}


// Beside the sessions' directories, which no sandbox lists: the records name sessions.
stdfs::path checks_dir(const stdfs::path& git_dir) { return store_refs::session_objects_home(git_dir) / ".checks"; }

// Whether what `tips` reach lies whole in what `repo` reads (a session's directory and the shared
// history), walking only what the shared history does not hold: a commit there stands for all it
// reaches (a share copies whole). Each commit's tree is looked at against its first parent's, which
// is whole (shared, or a commit of the walk, checked itself), so that what it changed is looked up
// alone.
class WholeWalk {
 public:
  // `known`: commits known to reach only what `held` reads, which stand for it as the shared
  // history's do.
  WholeWalk(git_repository* repo, git_odb* held, git_odb* shared, const OidSet& known)
      : repo_(repo), held_(held), shared_(shared), known_(known) {}

  bool whole(const std::vector<git_oid>& tips) {
    for (const auto& tip : tips)
      if (!tip_whole(tip)) return false;
    while (!pending_.empty()) {
      const git_oid id = pending_.back();
      pending_.pop_back();
      if (!commit_whole(id)) return false;
    }
    return true;
  }

 private:
  bool tip_whole(git_oid id) {
    for (int depth = 0; depth < 16; ++depth) {
      size_t size = 0;
      git_object_t type = GIT_OBJECT_INVALID;
      if (git_odb_read_header(&size, &type, held_, &id) != 0) return false;
      if (type == GIT_OBJECT_COMMIT) {
        push(id);
        return true;
      }
      if (type == GIT_OBJECT_TREE) return tree_whole(id, nullptr);
      if (type != GIT_OBJECT_TAG) return true;
      git_tag* raw = nullptr;
      if (git_tag_lookup(&raw, repo_, &id) != 0) return false;
      id = *git_tag_target_id(raw);
      git_tag_free(raw);
    }
    return true;
  }
  void push(const git_oid& id) {
    if (seen_.insert(id).second && !known_.count(id) && !git_odb_exists_ext(shared_, &id, GIT_ODB_LOOKUP_NO_REFRESH))
      pending_.push_back(id);
  }
  bool commit_whole(const git_oid& id) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo_, &id) != 0) return false;
    CommitPtr commit(raw);
    TreePtr before;
    for (unsigned i = 0, n = git_commit_parentcount(raw); i < n; ++i) {
      const git_oid* parent = git_commit_parent_id(raw, i);
      push(*parent);
      if (i != 0) continue;
      git_commit* p = nullptr;
      if (git_commit_lookup(&p, repo_, parent) != 0) return false;
      CommitPtr first(p);
      git_tree* t = nullptr;
      if (git_commit_tree(&t, p) != 0) return false;
      before.reset(t);
    }
    return tree_whole(*git_commit_tree_id(raw), before.get());
  }
  // `tree` against `whole_tree`, the tree at the same path known whole (or none).
  bool tree_whole(const git_oid& id, const git_tree* whole_tree) {
    if (whole_tree && git_oid_equal(git_tree_id(whole_tree), &id)) return true;
    if (!checked_.insert(id).second) return true;
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repo_, &id) != 0) return false;
    TreePtr tree(raw);
    for (size_t i = 0, n = git_tree_entrycount(raw); i < n; ++i) {
      const git_tree_entry* e = git_tree_entry_byindex(raw, i);
      const git_object_t type = git_tree_entry_type(e);
      if (type != GIT_OBJECT_BLOB && type != GIT_OBJECT_TREE) continue;  // a submodule's commit
      const git_oid* entry_id = git_tree_entry_id(e);
      const git_tree_entry* had = whole_tree ? git_tree_entry_byname(whole_tree, git_tree_entry_name(e)) : nullptr;
      if (had && git_tree_entry_type(had) == type && git_oid_equal(git_tree_entry_id(had), entry_id)) continue;
      if (type == GIT_OBJECT_BLOB) {
        if (!git_odb_exists(held_, entry_id)) return false;
        continue;
      }
      TreePtr had_tree;
      if (had && git_tree_entry_type(had) == GIT_OBJECT_TREE) {
        git_tree* t = nullptr;
        if (git_tree_lookup(&t, repo_, git_tree_entry_id(had)) != 0) return false;
        had_tree.reset(t);
      }
      if (!tree_whole(*entry_id, had_tree.get())) return false;
    }
    return true;
  }

  git_repository* repo_;
  git_odb* held_;
  git_odb* shared_;
  const OidSet& known_;
  OidSet seen_, checked_;
  std::vector<git_oid> pending_;
};

// The tips recorded in a session's directory as found whole (none where there is no record).
OidSet whole_tips_of(const stdfs::path& dir) {
  OidSet out;
  std::string text;
  try {
    text = fs::read_file(dir / std::string(kWholeTips));
  } catch (const fs::FsError&) {
    return out;
  }
  for (const auto& line : lines_of(text)) {
    git_oid id;
    if (line.size() == GIT_OID_HEXSZ && git_oid_fromstrn(&id, line.data(), line.size()) == 0) out.insert(id);
  }
  return out;
}

// Whether the session `sid`'s tips reach nothing outside its directory and the shared history.
// The walk stops at the tips a walk before found whole, as at the shared history: nothing leaves
// a session's directory but for the shared history, and its agent only reads it, so what they
// reached stays whole. Without that a start walked every commit of every session again, tens of
// seconds of a core on a store of long lines. Found whole, the tips are recorded in their stead.
bool whole_in_view(const stdfs::path& git_dir, const std::string& sid, const std::vector<git_oid>& tips) {
  const stdfs::path dir = store_refs::session_objects_place(git_dir, sid);
  const OidSet known = whole_tips_of(dir);
  OdbPtr held = sandbox_odb(git_dir, sid);
  OdbPtr shared = shared_odb(git_dir);
  git_repository* raw = nullptr;
  if (git_repository_wrap_odb(&raw, held.get()) != 0) return false;
  RepoPtr repo(raw);
  if (!WholeWalk(repo.get(), held.get(), shared.get(), known).whole(tips)) return false;
  const OidSet now(tips.begin(), tips.end());
  std::error_code ec;
  const bool same = now.size() == known.size() &&
                    std::equal(now.begin(), now.end(), known.begin(), [](const git_oid& a, const git_oid& b) {
                      return git_oid_equal(&a, &b);
                    });
  if (!same && stdfs::is_directory(stdfs::symlink_status(dir / "pack", ec))) {
    std::string text;
    for (const auto& id : now) text += hex(id) + "\n";
    try {
      fs::atomic_write(dir / std::string(kWholeTips), text, 0644);
    } catch (const fs::FsError& e) {
      logger()->debug("Session {}: its tips found whole go unrecorded: {}", sid, e.what());
    }
  }
  return true;
}

}  // namespace

size_t complete_session(git_repository* store, std::string_view short_sid) {
  if (!is_session_name(short_sid)) return 0;
  const stdfs::path git_dir = store_dir(store);
  const std::vector<git_oid> tips = own_tips(store, short_sid);
  if (tips.empty()) return 0;
  // A store none of whose sessions was made here yet (its refs came in by git) gets its shared
  // history now; one of before keeps its links until its split.
  ensure_shared_view(git_dir);
  if (!has_shared_history(git_dir)) return 0;
  OdbPtr shared = shared_odb(git_dir);
  std::string input;
  for (const auto& id : tips) input += hex(id) + "\n";
  for (const auto& id : shared_tips(store))
    if (git_odb_exists(shared.get(), &id)) input += "^" + hex(id) + "\n";
  const std::optional<Reach> reach = reach_of(git_dir, input);
  if (!reach) return 0;
  const stdfs::path own = ensure_session(git_dir, short_sid);
  OdbPtr held = sandbox_odb(git_dir, short_sid);
  std::string wanted;
  size_t n = 0;
  for (const auto& id : reach->present) {
    if (git_odb_exists_ext(held.get(), &id, GIT_ODB_LOOKUP_NO_REFRESH)) continue;
    wanted += hex(id) + "\n";
    ++n;
  }
  if (!reach->missing.empty())
    logger()->warn("Session {} of {}: {} objects its refs reach are in no directory of the store", short_sid,
                   git_dir.string(), reach->missing.size());
  if (n == 0) return 0;
  // Read through every directory the store names, the store's own objects among them.
  pack_with_git(git_dir, own / "pack", {}, wanted);
  link_into_running_view(own);
  logger()->warn("Session {} of {}: {} objects its refs reach lay outside its own directory and the shared history; "
                 "copied there",
                 short_sid, git_dir.string(), n);
  return n;
}

std::vector<std::string> sessions_to_complete(git_repository* store, const std::function<void()>& before_each) {
  const stdfs::path git_dir = store_dir(store);
  std::vector<std::string> out;
  // Each session's tips, by the short id in their names.
  std::map<std::string, std::vector<git_oid>> tips;
  for (std::string_view kind : {store_refs::kSessionRefDirs[0], store_refs::kSessionRefDirs[1]}) {
    visit_refs(store, std::string(kind) + "/*", [&](git_reference* ref) {
      const std::string_view rest = std::string_view(git_reference_name(ref)).substr(kind.size() + 1);
      const std::string sid(rest.substr(0, rest.find('/')));
      const git_oid* id = git_reference_target(ref);
      if (id && rest.find('/') != std::string_view::npos && is_session_name(sid)) tips[sid].push_back(*id);
      return true;
    });
  }
  if (tips.empty()) return out;
  ensure_shared_view(git_dir);
  if (!has_shared_history(git_dir)) return out;
  for (const auto& [sid, ids] : tips) {
    if (before_each) before_each();
    if (!whole_in_view(git_dir, sid, ids)) out.push_back(sid);
  }
  return out;
}

SessionCheck::SessionCheck(const stdfs::path& git_dir, const std::vector<std::string>& sids) {
  if (sids.empty()) return;
  const stdfs::path dir = checks_dir(git_dir);
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  static std::atomic<unsigned> counter{0};
  std::string text;
  for (const auto& sid : sids) text += sid + "\n";
  // Locked under a temporary name, then renamed: a record under its final name is locked while
  // its step lives.
  const std::string name = fmt::format("{}.{}.{}", ::getpid(), counter++, now_seconds().count());
  const stdfs::path tmp = dir / (name + ".tmp");
  fd_ = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0 &&
      ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd_) == 0 &&
      ::rename(tmp.c_str(), (dir / name).c_str()) == 0) {
    file_ = dir / name;
    return;
  }
  logger()->warn("The check of sessions' objects in {} goes unrecorded: {}", git_dir.string(), std::strerror(errno));
  ::unlink(tmp.c_str());
}

SessionCheck::~SessionCheck() {
  if (!file_.empty()) {
    ::unlink(file_.c_str());
    ::rmdir(file_.parent_path().c_str());  // when no other record is there
  }
  if (fd_ >= 0) ::close(fd_);
}

size_t finish_session_checks(git_repository* store) {
  const stdfs::path dir = checks_dir(store_dir(store));
  size_t checked = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    fs::UniqueFd held(::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    // Held: its step still runs and checks them itself.
    if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::string text;
    try {
      text = fs::read_file(it->path());
    } catch (const fs::FsError&) {
      continue;
    }
    for (const auto& sid : lines_of(text)) {
      try {
        complete_session(store, sid);
        ++checked;
      } catch (const Error& e) {
        logger()->warn("The objects of session {} were not checked: {}", sid, e.message());
      }
    }
    std::error_code removed;
    stdfs::remove(it->path(), removed);
  }
  ::rmdir(dir.c_str());
  return checked;
}

bool names_session(const stdfs::path& git_dir, std::string_view name) {
  if (!is_session_name(name)) return false;
  // A session's ref directory (a link once split), else any ref of it (packed).
  struct stat st {};
  for (const auto& dir : store_refs::session_ref_dirs(name))
    if (::lstat((git_dir / dir).c_str(), &st) == 0) return true;
  git2_init();
  git_repository* raw = nullptr;
  if (git_repository_open_bare(&raw, git_dir.c_str()) != 0) return false;
  RepoPtr store(raw);
  return has_own_refs(store.get(), name);
}

size_t pack_shared(const stdfs::path& git_dir, size_t max_packs) {
  if (!has_shared_history(git_dir)) return 0;
  StoreLock lock(git_dir, "packing the shared history");
  const stdfs::path pack_dir = view_of(git_dir) / "pack";
  const auto packs = object_dirs::packs(view_of(git_dir));
  if (packs.size() <= max_packs) return 0;
  std::vector<git_oid> ids;
  for (const auto& pack : packs)
    for (const auto& id : object_dirs::pack_objects(pack)) ids.push_back(id);
  object_dirs::sort_unique(ids);
  std::string input;
  for (const auto& id : ids) input += hex(id) + "\n";
  const std::vector<std::string> made = pack_with_git(git_dir, pack_dir, {}, input);
  // Every object is in the new pack before an old one goes.
  const std::vector<git_oid> packed = objects_of_packs(pack_dir, made);
  for (const auto& id : ids)
    if (!object_dirs::holds(packed, id)) throw Error::git(fmt::format("Failed to pack {}: {} left out", pack_dir.string(), hex(id)));
  step_reached("pack-shared", git_dir);
  for (const auto& pack : packs)
    if (std::find(made.begin(), made.end(), pack.filename().string()) == made.end()) object_dirs::remove_pack(pack);
  logger()->info("Packed the shared history of {}: {} objects", git_dir.string(), ids.size());
  return ids.size();
}

namespace {

// What the shared history's packs hold, read from their indexes once for each set of them (a
// pack's name is its contents' checksum), for the packing's look-ups. Asked of libgit2 object by
// object, the look-ups held the lock of the pack every step of the program reads the project's
// files from: millions of them for a session of a first checkpoint of many files, at the
// maintenance's lower priority, and a diff or a base update beside it waited on that lock.
struct SharedPackObjects {
  std::string key;  // the packs' names
  std::shared_ptr<const std::vector<git_oid>> ids;
};
struct SharedPackCache {
  std::mutex mutex;
  std::map<stdfs::path, SharedPackObjects> by_store;
  // A pack's objects, split by whether the shared history of `key` holds them: counts alone.
  struct Split {
    std::string key;
    size_t own = 0, shared = 0;
  };
  std::map<stdfs::path, Split> splits;
};
SharedPackCache& shared_pack_cache() {
  static auto* cache = new SharedPackCache;  // never destroyed: a packing may run as the program ends
  return *cache;
}
constexpr size_t kMostSplitsKept = 4096;

// The names of the shared history's packs, one per line: what SharedPackObjects is keyed by.
std::string shared_packs_key(const std::vector<stdfs::path>& packs) {
  std::string key;
  for (const auto& pack : packs) key += pack.filename().string() + "\n";
  return key;
}

SharedPackObjects shared_pack_objects(const stdfs::path& git_dir) {
  const auto packs = object_dirs::packs(view_of(git_dir));
  const std::string key = shared_packs_key(packs);
  auto& cache = shared_pack_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.by_store.find(git_dir);
    if (it != cache.by_store.end() && it->second.key == key) return it->second;
  }
  auto ids = std::make_shared<std::vector<git_oid>>();
  for (const auto& pack : packs)
    for (const auto& id : object_dirs::pack_objects(pack)) ids->push_back(id);
  object_dirs::sort_unique(*ids);
  SharedPackObjects made{key, std::move(ids)};
  std::lock_guard lock(cache.mutex);
  cache.by_store[git_dir] = made;
  return made;
}

// A directory a packing found nothing to do in, by the stamps of its directories then (its own,
// `pack`, each fan-out directory: a loose object or a pack added or removed changes one of them)
// and the shared history's packs: looked at again only once one of those changed. Most of a
// store's sessions are idle, and their directories keep the fan-out directories earlier packings
// emptied, each a listing at every pass. Settled stamps only: a change within the clock's tick of
// the stat would leave it as it was.
using DirStamps = std::vector<std::pair<std::string, fs::FileStamp>>;
struct IdleDirs {
  std::mutex mutex;
  std::map<stdfs::path, std::pair<std::string, DirStamps>> by_dir;  // dir -> shared packs' key, stamps
};
IdleDirs& idle_dirs() {
  static auto* dirs = new IdleDirs;  // never destroyed: a packing may run as the program ends
  return *dirs;
}

std::optional<DirStamps> settled_stamps(const stdfs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return std::nullopt;
  }
  DirStamps stamps;
  bool settled = true;
  auto add = [&](const char* name) {
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    const fs::FileStamp stamp = fs::file_stamp(st);
    settled = settled && stamp.settled;
    stamps.emplace_back(name, stamp);
  };
  add(".");
  while (const struct dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "pack" || object_dirs::is_fan_out(name)) add(e->d_name);
  }
  ::closedir(listing);
  if (!settled) return std::nullopt;
  std::sort(stamps.begin(), stamps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return stamps;
}

bool left_idle(const stdfs::path& dir, const std::string& shared_key, const std::optional<DirStamps>& stamps) {
  if (!stamps) return false;
  std::lock_guard lock(idle_dirs().mutex);
  auto it = idle_dirs().by_dir.find(dir);
  return it != idle_dirs().by_dir.end() && it->second.first == shared_key && it->second.second == *stamps;
}

// The packing of one of the program's object directories (a session's, the program's own): every
// object there but what the shared history holds, in one new pack in the same directory.
size_t pack_directory(const stdfs::path& git_dir, const stdfs::path& dir, std::string_view step,
                      std::string_view whose) {
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return 0;
  struct stat before {};
  if (::stat(dir.c_str(), &before) != 0) return 0;
  // An idle directory, as the last packing that found nothing to do left it.
  const SharedPackObjects shared = shared_pack_objects(git_dir);
  const std::optional<DirStamps> stamps = settled_stamps(dir);
  if (left_idle(dir, shared.key, stamps)) return 0;
  // The new pack is written without the store's lock, which a foreground step (a base update's
  // share) waits for: packing a first checkpoint of many files takes long, and it removes
  // nothing. What was loose or packed here is then either in the shared history, which never
  // loses an object, or in the new pack.
  const auto loose = object_dirs::loose_objects(dir);
  const auto all_packs = object_dirs::packs(dir);
  // Each pack's objects, split by whether the shared history holds them. Looked for in the shared
  // history's packs alone (a loose directory costs a system call for each): an object shared
  // meanwhile, or loose there, is only kept here once more. A pack's split is kept while the
  // shared history's packs stay the same, so that a large pack kept as it is (below) is not read
  // again at every packing; its objects are read when it is packed again.
  auto in_shared = [&](const git_oid& id) { return object_dirs::holds(*shared.ids, id); };
  struct Listed {
    stdfs::path pack;
    size_t own_count = 0, shared_count = 0;
    std::optional<std::vector<git_oid>> own, shared;  // when read by this packing
  };
  auto read = [&](Listed& l) {
    l.own.emplace();
    l.shared.emplace();
    for (const auto& id : object_dirs::pack_objects(l.pack)) (in_shared(id) ? *l.shared : *l.own).push_back(id);
    l.own_count = l.own->size();
    l.shared_count = l.shared->size();
  };
  std::vector<Listed> listed;
  std::vector<git_oid> keep, shared_ids;
  auto& cache = shared_pack_cache();
  for (const auto& pack : all_packs) {
    Listed l{pack, 0, 0, std::nullopt, std::nullopt};
    {
      std::lock_guard lock(cache.mutex);
      auto it = cache.splits.find(pack);
      if (it != cache.splits.end() && it->second.key == shared.key) {
        l.own_count = it->second.own;
        l.shared_count = it->second.shared;
      }
    }
    if (l.own_count + l.shared_count == 0) {
      read(l);
      std::lock_guard lock(cache.mutex);
      if (cache.splits.size() >= kMostSplitsKept) cache.splits.clear();
      cache.splits[pack] = {shared.key, l.own_count, l.shared_count};
    }
    listed.push_back(std::move(l));
  }
  for (const auto& [id, file] : loose) (in_shared(id) ? shared_ids : keep).push_back(id);
  // A large pack stays as it is (a first checkpoint of many files is not written again at every
  // packing): from the largest down, a pack that holds nothing shared and at least twice what all
  // the smaller ones and the loose objects hold together is left out; the rest go into the new
  // pack. So the packs' sizes grow geometrically, and their count stays small.
  std::sort(listed.begin(), listed.end(),
            [](const Listed& a, const Listed& b) { return a.own_count > b.own_count; });
  size_t rest = keep.size();
  for (const auto& l : listed) rest += l.own_count;
  size_t kept_whole = 0;
  for (const auto& l : listed) {
    rest -= l.own_count;
    if (l.shared_count != 0 || l.own_count < 2 * rest) break;
    ++kept_whole;
  }
  std::vector<stdfs::path> packs;  // those packed again
  bool shared_in_pack = false;
  for (size_t i = kept_whole; i < listed.size(); ++i) {
    Listed& l = listed[i];
    packs.push_back(l.pack);
    shared_in_pack = shared_in_pack || l.shared_count != 0;
  }
  if (loose.empty() && !shared_in_pack && packs.size() <= 1) {
    if (stamps) {
      std::lock_guard lock(idle_dirs().mutex);
      if (idle_dirs().by_dir.size() >= kMostSplitsKept) idle_dirs().by_dir.clear();
      idle_dirs().by_dir[dir] = {shared.key, *stamps};
    }
    return 0;
  }
  for (size_t i = kept_whole; i < listed.size(); ++i) {
    Listed& l = listed[i];
    if (!l.own) read(l);
    keep.insert(keep.end(), l.own->begin(), l.own->end());
    shared_ids.insert(shared_ids.end(), l.shared->begin(), l.shared->end());
  }
  object_dirs::sort_unique(keep);
  std::string made;
  // Read from the directory alone: every object kept is there.
  if (!keep.empty()) made = pack_of(dir, keep, dir / "pack");
  step_reached(step, git_dir);
  // The removal under the lock, as every step that removes objects of the program's directories:
  // only while the new pack stands, in the same directory (not retired or made again meanwhile).
  StoreLock lock(git_dir, fmt::format("packing the objects of {}", whose), BesideRepack::goes);
  struct stat now {};
  if (::stat(dir.c_str(), &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino) return keep.size();
  if (!made.empty()) {
    const stdfs::path pack = dir / "pack" / made;
    if (!stdfs::exists(pack.string() + ".pack", ec) || !stdfs::exists(pack.string() + ".idx", ec)) return keep.size();
  }
  // What was found in the shared history before the lock is looked for there again under it:
  // the copy here goes only while that one stands.
  {
    OdbPtr shared = shared_odb(git_dir);
    for (const auto& id : shared_ids)
      if (!git_odb_exists(shared.get(), &id)) return keep.size();
  }
  for (const auto& pack : packs)
    if (pack.filename() != made) object_dirs::remove_pack(pack);
  for (const auto& [id, file] : loose) stdfs::remove(file, ec);
  logger()->info("Packed {} objects of {} in {}", keep.size(), whose, git_dir.string());
  return keep.size();
}

}  // namespace

size_t pack_session(const stdfs::path& git_dir, std::string_view short_sid) {
  if (!is_session_name(short_sid)) throw Error::git(fmt::format("Not a session id: {}", short_sid));
  return pack_directory(git_dir, store_refs::session_objects_place(git_dir, short_sid), "pack-session",
                        fmt::format("session {}", short_sid));
}

bool session_idle(const stdfs::path& git_dir, std::string_view short_sid) {
  if (!is_session_name(short_sid)) return false;
  const stdfs::path dir = store_refs::session_objects_place(git_dir, short_sid);
  // The key alone: the shared history's objects are read by the packing that needs them.
  return left_idle(dir, shared_packs_key(object_dirs::packs(view_of(git_dir))), settled_stamps(dir));
}

size_t pack_program_objects(const stdfs::path& git_dir) {
  return pack_directory(git_dir, store_refs::program_objects_place(git_dir), "pack-program",
                        "the program's own writes");
}

}  // namespace vornelith::environment::store_objects
