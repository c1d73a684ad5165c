#include "environment/ref_lock_wait.hpp"

#include <git2/refdb.h>
#include <git2/sys/refdb_backend.h>
#include <git2/sys/repository.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <new>
#include <thread>

#include "common/log.hpp"
#include "environment/git2.hpp"
#include "environment/git_runs.hpp"

namespace vornelith::environment::ref_lock_wait {

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The files backend libgit2 made, behind one that waits out another git's lock on writes and
// records the locks each write may take (git_runs::LockRecord). The files backend's iterators find
// it through their `db`: it stays in a ref database of its own (`files_db`, which owns it), which
// the iterators it makes are given.
struct Waiting {
  git_refdb_backend backend;  // first: libgit2 hands this pointer back
  git_refdb_backend* files;
  git_refdb* files_db;
  stdfs::path git_dir, common_dir;
};

git_refdb_backend* files_of(git_refdb_backend* b) { return reinterpret_cast<Waiting*>(b)->files; }

// Where the files backend keeps `name`: a ref of the worktree's own (HEAD, what lies outside
// refs/, refs/bisect/) in its git directory, the rest in the common one.
bool worktrees_own(std::string_view name) { return !name.starts_with("refs/") || name.starts_with("refs/bisect/"); }

// The lock files a write of the refs `names` takes (libgit2's `<ref>.lock`), and, where it may
// remove a packed one (`packed`), packed-refs' (beside the file its link leads to, where libgit2
// takes it). A worktree's own ref of a linked worktree (a session's entry, its agent's to write)
// is left out.
std::vector<stdfs::path> locks_of(git_refdb_backend* b, std::initializer_list<const char*> names, bool packed) {
  const Waiting& w = *reinterpret_cast<Waiting*>(b);
  std::vector<stdfs::path> out;
  for (const char* name : names) {
    if (!name) continue;
    if (!worktrees_own(name)) out.push_back(w.common_dir / (std::string(name) + ".lock"));
    else if (w.git_dir == w.common_dir) out.push_back(w.git_dir / (std::string(name) + ".lock"));
  }
  if (packed) {
    stdfs::path file = w.common_dir / "packed-refs";
    for (int depth = 0; depth < 8; ++depth) {
      std::error_code ec;
      if (!stdfs::is_symlink(stdfs::symlink_status(file, ec))) break;
      const stdfs::path target = stdfs::read_symlink(file, ec);
      if (ec) break;
      file = target.is_absolute() ? target : file.parent_path() / target;
    }
    out.push_back(file.concat(".lock"));
  }
  return out;
}

// A transaction's lock of one ref, held until its unlock (which writes or removes it).
struct HeldLock {
  explicit HeldLock(const std::vector<stdfs::path>& locks) : record(locks) {}
  void* files = nullptr;
  git_runs::LockRecord record;
};

struct WaitingIterator {
  git_reference_iterator parent;  // first: libgit2 hands this pointer back
  git_reference_iterator* files;
};
int iterator_next(git_reference** ref, git_reference_iterator* it) {
  auto* w = reinterpret_cast<WaitingIterator*>(it);
  return w->files->next(ref, w->files);
}
int iterator_next_name(const char** name, git_reference_iterator* it) {
  auto* w = reinterpret_cast<WaitingIterator*>(it);
  return w->files->next_name(name, w->files);
}
void iterator_free(git_reference_iterator* it) {
  auto* w = reinterpret_cast<WaitingIterator*>(it);
  w->files->free(w->files);
  delete w;
}

int exists(int* out, git_refdb_backend* b, const char* name) { return files_of(b)->exists(out, files_of(b), name); }
int lookup(git_reference** out, git_refdb_backend* b, const char* name) {
  return files_of(b)->lookup(out, files_of(b), name);
}
int iterator(git_reference_iterator** out, git_refdb_backend* b, const char* glob) {
  auto* w = reinterpret_cast<Waiting*>(b);
  git_reference_iterator* files = nullptr;
  if (int rc = w->files->iterator(&files, w->files, glob); rc < 0) return rc;
  files->db = w->files_db;
  auto* it = new (std::nothrow) WaitingIterator{};
  if (!it) {
    files->free(files);
    return -1;
  }
  it->files = files;
  it->parent.next = iterator_next;
  it->parent.next_name = iterator_next_name;
  it->parent.free = iterator_free;
  *out = &it->parent;
  return 0;
}
// Each attempt recorded while it runs, not while it waits for another's lock.
int write(git_refdb_backend* b, const git_reference* ref, int force, const git_signature* who, const char* message,
          const git_oid* old, const char* old_target) {
  return retry_while_locked([&] {
    git_runs::LockRecord record(locks_of(b, {git_reference_name(ref)}, false));
    return files_of(b)->write(files_of(b), ref, force, who, message, old, old_target);
  });
}
int rename(git_reference** out, git_refdb_backend* b, const char* old_name, const char* new_name, int force,
           const git_signature* who, const char* message) {
  return retry_while_locked([&] {
    git_runs::LockRecord record(locks_of(b, {old_name, new_name}, true));
    return files_of(b)->rename(out, files_of(b), old_name, new_name, force, who, message);
  });
}
int del(git_refdb_backend* b, const char* name, const git_oid* old_id, const char* old_target) {
  return retry_while_locked([&] {
    git_runs::LockRecord record(locks_of(b, {name}, true));
    return files_of(b)->del(files_of(b), name, old_id, old_target);
  });
}
int compress(git_refdb_backend* b) { return files_of(b)->compress(files_of(b)); }
int has_log(git_refdb_backend* b, const char* name) { return files_of(b)->has_log(files_of(b), name); }
int ensure_log(git_refdb_backend* b, const char* name) {
  return retry_while_locked([&] { return files_of(b)->ensure_log(files_of(b), name); });
}
void free_backend(git_refdb_backend* b) {
  Waiting* w = reinterpret_cast<Waiting*>(b);
  git_refdb_free(w->files_db);  // and with it the files backend
  delete w;
}
int reflog_read(git_reflog** out, git_refdb_backend* b, const char* name) {
  return files_of(b)->reflog_read(out, files_of(b), name);
}
int reflog_write(git_refdb_backend* b, git_reflog* reflog) {
  return retry_while_locked([&] { return files_of(b)->reflog_write(files_of(b), reflog); });
}
int reflog_rename(git_refdb_backend* b, const char* old_name, const char* new_name) {
  return retry_while_locked([&] { return files_of(b)->reflog_rename(files_of(b), old_name, new_name); });
}
int reflog_delete(git_refdb_backend* b, const char* name) {
  return retry_while_locked([&] { return files_of(b)->reflog_delete(files_of(b), name); });
}
int lock(void** payload, git_refdb_backend* b, const char* name) {
  std::unique_ptr<HeldLock> held;
  const int rc = retry_while_locked([&] {
    held = std::make_unique<HeldLock>(locks_of(b, {name}, true));
    return files_of(b)->lock(&held->files, files_of(b), name);
  });
  if (rc < 0) return rc;
  *payload = held.release();
  return rc;
}
int unlock(git_refdb_backend* b, void* payload, int success, int update_reflog, const git_reference* ref,
           const git_signature* sig, const char* message) {
  std::unique_ptr<HeldLock> held(static_cast<HeldLock*>(payload));
  return files_of(b)->unlock(files_of(b), held->files, success, update_reflog, ref, sig, message);
}

}  // namespace

bool wait_before_retry(Clock::time_point started, int tries_so_far) {
  const auto left = kWaitLimit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (left <= std::chrono::milliseconds(0)) return false;
  const std::chrono::milliseconds step{std::min(200, 10 << std::min(tries_so_far, 5))};
  std::this_thread::sleep_for(std::min(step, left));
  return true;
}

int retry_while_locked(const std::function<int()>& attempt) {
  const auto started = Clock::now();
  for (int tries = 0;; ++tries) {
    const int rc = attempt();
    if (rc != GIT_ELOCKED || !wait_before_retry(started, tries)) return rc;
  }
}

bool git_met_a_lock(std::string_view err) {
  // "Unable to create '<path>.lock': File exists." alone or after "cannot lock ref '<ref>': "; a
  // ref that "is at <a> but expected <b>" is no lock to wait for.
  const bool lock_file = err.find("Unable to create '") != std::string_view::npos &&
                         err.find(".lock': File exists") != std::string_view::npos;
  const bool ref_lock = err.find("cannot lock ref") != std::string_view::npos &&
                        err.find("File exists") != std::string_view::npos;
  return lock_file || ref_lock;
}

void install(git_repository* repo) {
  git_refdb* raw_db = nullptr;
  if (int rc = git_repository_refdb(&raw_db, repo); rc < 0) {
    log::get("vornelith::environment::git")->warn("ref updates of {} will not wait out another git's locks: {}",
                                                  git_repository_path(repo), git2_message(rc));
    return;
  }
  auto fail = [&](int rc) {
    log::get("vornelith::environment::git")->warn("ref updates of {} will not wait out another git's locks: {}",
                                                  git_repository_path(repo), git2_message(rc));
  };
  git_refdb* files_db = nullptr;
  if (int rc = git_refdb_new(&files_db, repo); rc < 0) {
    git_refdb_free(raw_db);
    return fail(rc);
  }
  git_refdb_backend* files = nullptr;
  if (int rc = git_refdb_backend_fs(&files, repo); rc < 0) {
    git_refdb_free(files_db);
    git_refdb_free(raw_db);
    return fail(rc);
  }
  if (int rc = git_refdb_set_backend(files_db, files); rc < 0) {
    files->free(files);
    git_refdb_free(files_db);
    git_refdb_free(raw_db);
    return fail(rc);
  }
  auto* w = new Waiting{};
  w->files = files;
  w->files_db = files_db;
  w->git_dir = git_repository_path(repo);
  const char* common = git_repository_commondir(repo);
  w->common_dir = common ? common : git_repository_path(repo);
  w->backend.version = GIT_REFDB_BACKEND_VERSION;
  w->backend.exists = exists;
  w->backend.lookup = lookup;
  w->backend.iterator = iterator;
  w->backend.write = write;
  w->backend.rename = rename;
  w->backend.del = del;
  w->backend.compress = compress;
  w->backend.has_log = has_log;
  w->backend.ensure_log = ensure_log;
  w->backend.free = free_backend;
  w->backend.reflog_read = reflog_read;
  w->backend.reflog_write = reflog_write;
  w->backend.reflog_rename = reflog_rename;
  w->backend.reflog_delete = reflog_delete;
  w->backend.lock = lock;
  w->backend.unlock = unlock;
  if (int rc = git_refdb_set_backend(raw_db, &w->backend); rc < 0) {
    free_backend(&w->backend);
    fail(rc);
  }
  git_refdb_free(raw_db);
}

}  // namespace vornelith::environment::ref_lock_wait
