#include "environment/git_runs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/beneath.hpp"
#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/process_table.hpp"
#include "common/store_refs.hpp"
#include "environment/store_objects.hpp"

namespace vornelith::environment::git_runs {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::environment::git_runs"); }

constexpr const char* kMarkName = "VORNELITH_GIT_RUN";
// How long the runs of a program gone have, once told to end, to remove their lock and temporary
// files before they are killed.
constexpr auto kGrace = std::chrono::seconds(3);

struct Record {
  int64_t pid = 0;
  uint64_t start_time = 0;  // clock ticks since boot, as /proc/<pid>/stat field 22 says
  std::string boot_id;
  std::string mark;

  static constexpr std::string_view kRecordName = "GitRunsRecord";
  static constexpr auto fields() {
    using codec::field;
    using R = Record;
    return codec::field_list(field("pid", &R::pid), field("start_time", &R::start_time), field("boot_id", &R::boot_id),
                             field("mark", &R::mark));
  }
};

struct State {
  std::mutex mutex;
  stdfs::path dir;
  std::string mark;
  stdfs::path locks;  // this program's LockRecords; empty without a record
};
State& state() {
  static State s;
  return s;
}

stdfs::path record_file(const stdfs::path& dir, int64_t pid) { return dir / (std::to_string(pid) + ".json"); }

constexpr std::string_view kLocksPrefix = "locks-";
stdfs::path locks_dir(const stdfs::path& dir, const std::string& mark) { return dir / (std::string(kLocksPrefix) + mark); }

// Whether the program a record names still runs: the same boot, the same start time.
bool still_running(const Record& r) {
  if (r.pid <= 1 || r.boot_id.empty() || r.boot_id != proc::boot_id()) return false;
  auto stat = proc::read_stat(static_cast<pid_t>(r.pid));
  return stat && stat->start_time == r.start_time && stat->state != 'Z' && stat->state != 'X';
}

// The process ids of /proc, this one's too where `with_self`.
std::vector<pid_t> processes(bool with_self = false) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end && !*end && pid > 0 && (with_self || pid != self)) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

stdfs::path proc_of(pid_t pid) { return stdfs::path("/proc") / std::to_string(pid); }

// Whether the process runs as this user (the only ones whose files it could read, or be ours).
bool ours(pid_t pid) {
  struct stat st {};
  return ::stat(proc_of(pid).c_str(), &st) == 0 && st.st_uid == ::getuid();
}

// Whether the process runs git (its program's name: git itself, or one of git's own programs).
bool runs_git(pid_t pid) {
  std::error_code ec;
  const stdfs::path exe = stdfs::read_symlink(proc_of(pid) / "exe", ec);
  return !ec && exe.filename().string().starts_with("git");
}

// Whether the process's environment holds `entry` ("NAME=value") exactly.
bool environment_holds(pid_t pid, const std::string& entry) {
  std::string text;
  try {
    text = fs::read_file(proc_of(pid) / "environ");
  } catch (const std::exception&) {
    return false;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

struct Found {
  pid_t pid;
  uint64_t start_time;
};

// Whether a process found before is that one still (not gone, nor its pid taken since).
bool still_there(const Found& f) {
  auto stat = proc::read_stat(f.pid);
  return stat && stat->start_time == f.start_time && stat->state != 'Z' && stat->state != 'X';
}

// The processes of the runs of the programs `dead` names (their marks, each with the program's
// start time): this user's, started after that program, running git, carrying its mark.
std::vector<Found> leftovers_of(const std::vector<Record>& dead) {
  std::vector<Found> out;
  if (dead.empty()) return out;
  const std::string boot = proc::boot_id();
  for (pid_t pid : processes()) {
    auto stat = proc::read_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X' || !ours(pid)) continue;
    for (const Record& r : dead) {
      if (r.boot_id != boot || stat->start_time < r.start_time) continue;
      if (!runs_git(pid) || !environment_holds(pid, std::string(kMarkName) + "=" + r.mark)) continue;
      out.push_back({pid, stat->start_time});
      break;
    }
  }
  return out;
}

struct FileId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FileId&) const = default;
};

// Every file this user's processes (this one among them) hold open.
std::set<FileId> held_open() {
  std::set<FileId> out;
  for (pid_t pid : processes(true)) {
    if (!ours(pid)) continue;
    std::error_code ec;
    for (stdfs::directory_iterator it(proc_of(pid) / "fd", ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.insert({st.st_dev, st.st_ino});
    }
  }
  return out;
}

bool not_before(const statx_timestamp& t, const statx_timestamp& since) {
  return t.tv_sec != since.tv_sec ? t.tv_sec > since.tv_sec : t.tv_nsec >= since.tv_nsec;
}

// The lock files the LockRecords of the programs gone (every `locks-<mark>` but this one's and
// those of programs that still run) name, removed where each is a regular file made no earlier
// than its record (its birth, or where the file system keeps none its last change), reached with
// no link followed, that no process holds open; then those records.
void take_over_locks(const stdfs::path& dir, const std::set<std::string>& live) {
  std::string own;
  {
    std::lock_guard lock(state().mutex);
    own = state().mark;
  }
  struct Candidate {
    stdfs::path lock;
    std::shared_ptr<fs::UniqueFd> dir;  // its directory, reached by no link
    std::string name;
    FileId id;
  };
  const fs::beneath::Root top("/");
  std::vector<Candidate> candidates;
  std::vector<stdfs::path> gone;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kLocksPrefix)) continue;
    const std::string mark = name.substr(kLocksPrefix.size());
    if (mark == own || live.count(mark)) continue;
    gone.push_back(it->path());
    std::error_code list_ec;
    for (stdfs::directory_iterator r(it->path(), list_ec), rend; !list_ec && r != rend; r.increment(list_ec)) {
      struct statx recorded {};
      if (::statx(AT_FDCWD, r->path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_MTIME, &recorded) != 0 ||
          !S_ISREG(recorded.stx_mode) || recorded.stx_size > 64 * 1024)
        continue;
      std::string text;
      try {
        text = fs::read_file(r->path());
      } catch (const std::exception&) {
        continue;
      }
      for (size_t at = 0; at < text.size();) {
        size_t line_end = text.find('\n', at);
        if (line_end == std::string::npos) break;  // cut short: a write the kill stopped
        const stdfs::path lock = text.substr(at, line_end - at);
        at = line_end + 1;
        if (!lock.is_absolute() || lock.extension() != ".lock") continue;
        // Reached as it was recorded, no link followed: whatever came to stand on the way since
        // (an agent's link in a repository of its worktree) leads nowhere else.
        std::optional<fs::UniqueFd> parent;
        try {
          parent = top.open_dir(lock.parent_path().relative_path().string());
        } catch (const std::exception&) {
        }
        if (!parent) continue;
        const std::string name = lock.filename().string();
        struct statx st {};
        if (::statx(parent->get(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME | STATX_MTIME,
                    &st) != 0 ||
            !S_ISREG(st.stx_mode))
          continue;
        const statx_timestamp made = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
        if (!not_before(made, recorded.stx_mtime)) continue;  // there before the write began: another's
        candidates.push_back({lock, std::make_shared<fs::UniqueFd>(std::move(*parent)), name,
                              {::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino}});
      }
    }
  }
  if (!candidates.empty()) {
    const std::set<FileId> open = held_open();
    for (const auto& c : candidates) {
      if (open.count(c.id)) continue;
      // The same file still, just before it goes.
      struct statx now {};
      if (::statx(c.dir->get(), c.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &now) != 0 ||
          FileId{::makedev(now.stx_dev_major, now.stx_dev_minor), now.stx_ino} != c.id)
        continue;
      if (::unlinkat(c.dir->get(), c.name.c_str(), 0) == 0)
        logger()->warn("Removed {}, which a write of an earlier run of the program left when it was killed",
                       c.lock.string());
    }
  }
  for (const auto& record : gone) stdfs::remove_all(record, ec);
}

}  // namespace

void set_record_dir(stdfs::path dir) {
  std::lock_guard lock(state().mutex);
  state().dir = dir;
  state().mark.clear();
  auto stat = proc::read_stat(::getpid());
  const std::string boot = proc::boot_id();
  if (!stat || stat->start_time == 0 || boot.empty()) {
    logger()->warn("The program's git runs go unrecorded: /proc does not say when it started");
    return;
  }
  Record record{::getpid(), stat->start_time, boot, hex_encode(random_bytes(16))};
  try {
    fs::create_private_dirs(locks_dir(dir, record.mark));
    fs::atomic_write(record_file(dir, record.pid), codec::to_json_text(record), 0600);
  } catch (const std::exception& e) {
    logger()->warn("The program's git runs go unrecorded: {}", e.what());
    return;
  }
  state().mark = record.mark;
  state().locks = locks_dir(dir, record.mark);
}

std::optional<std::pair<std::string, std::string>> run_mark() {
  std::lock_guard lock(state().mutex);
  if (state().mark.empty()) return std::nullopt;
  return std::make_pair(std::string(kMarkName), state().mark);
}

void forget_record() {
  std::lock_guard lock(state().mutex);
  if (state().dir.empty()) return;
  std::error_code ec;
  stdfs::remove(record_file(state().dir, ::getpid()), ec);
  // Empty unless a write still runs, whose record the next start then reads as a dead program's.
  if (!state().locks.empty()) stdfs::remove(state().locks, ec);
}

LockRecord::LockRecord(const std::vector<stdfs::path>& locks) {
  static std::atomic<uint64_t> next{0};
  {
    std::lock_guard guard(state().mutex);
    if (state().locks.empty()) return;
    file_ = state().locks / std::to_string(++next);
  }
  std::string text;
  for (const auto& lock : locks) {
    // Where it lies, no link on the way (the start follows none); one a line, absolute.
    std::error_code ec;
    const stdfs::path at = stdfs::weakly_canonical(lock.parent_path(), ec) / lock.filename();
    if (ec || !at.is_absolute() || at.string().find('\n') != std::string::npos) continue;
    text += at.string() + "\n";
  }
  if (text.empty()) {
    file_.clear();
    return;
  }
  fs::UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    if (fd) ::unlink(file_.c_str());
    file_.clear();
  }
}

LockRecord::~LockRecord() {
  if (!file_.empty()) ::unlink(file_.c_str());
}

size_t end_leftovers() {
  stdfs::path dir;
  {
    std::lock_guard lock(state().mutex);
    dir = state().dir;
  }
  if (dir.empty()) return 0;
  std::vector<Record> dead;
  std::vector<stdfs::path> files;
  std::set<std::string> live;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::optional<Record> record;
    try {
      record = codec::from_json_text<Record>(fs::read_file(it->path()));
    } catch (const std::exception&) {
    }
    if (record && record->pid == ::getpid()) continue;  // this program's own
    if (record && still_running(*record)) {
      live.insert(record->mark);
      continue;
    }
    if (record) dead.push_back(*record);
    files.push_back(it->path());
  }
  std::vector<Found> found = leftovers_of(dead);
  // Continued where stopped, then told to end: git removes its lock and temporary files on it.
  for (const Found& f : found) {
    ::kill(f.pid, SIGCONT);
    ::kill(f.pid, SIGTERM);
  }
  const auto until = std::chrono::steady_clock::now() + kGrace;
  auto left = [&] {
    return std::count_if(found.begin(), found.end(), [](const Found& f) { return still_there(f); });
  };
  while (left() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const Found& f : found)
    if (still_there(f)) ::kill(f.pid, SIGKILL);
  if (!found.empty()) {
    std::string pids;
    for (const Found& f : found) pids += (pids.empty() ? "" : ", ") + std::to_string(f.pid);
    logger()->warn("Ended {} git process{} an earlier run of the program left running ({})", found.size(),
                   found.size() == 1 ? "" : "es", pids);
  }
  for (const auto& file : files) stdfs::remove(file, ec);
  try {
    take_over_locks(dir, live);
  } catch (const std::exception& e) {
    logger()->warn("The locks an earlier run of the program left stay: {}", e.what());
  }
  return found.size();
}

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pid in git repack's temporary name `.tmp-<pid>-pack-...`; none for another name.
std::optional<pid_t> repack_pid(const std::string& name) {
  if (!name.starts_with(".tmp-")) return std::nullopt;
  const size_t dash = name.find("-pack", 5);
  if (dash == std::string::npos) return std::nullopt;
  const std::string digits = name.substr(5, dash - 5);
  if (!is_digits(digits) || digits.size() > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(digits));
}

bool is_writers_temporary(const std::string& name) {
  for (const char* prefix : {"tmp_pack_", "tmp_idx_", "tmp_rev_", "tmp_bitmap_", "tmp_mtimes_"})
    if (name.starts_with(prefix)) return true;
  return false;
}

// The pack directories of the store's object directories.
std::vector<stdfs::path> pack_dirs(const stdfs::path& git_dir) {
  std::vector<stdfs::path> out = {git_dir / "objects" / "pack", store_refs::shared_objects_view(git_dir) / "pack",
                                  store_refs::program_objects_place(git_dir) / "pack"};
  std::error_code ec;
  for (stdfs::directory_iterator it(store_refs::session_objects_home(git_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code st;
    if (store_objects::is_session_name(it->path().filename().string()) && it->is_directory(st) && !it->is_symlink(st))
      out.push_back(it->path() / "pack");
  }
  return out;
}

// Whether a git of this user's works in the store (its working directory there).
bool git_works_in(const stdfs::path& root) {
  const std::string prefix = root.string();
  for (pid_t pid : processes()) {
    if (!ours(pid) || !runs_git(pid)) continue;
    std::error_code ec;
    const std::string cwd = stdfs::read_symlink(proc_of(pid) / "cwd", ec).string();
    if (!ec && (cwd == prefix || cwd.starts_with(prefix + "/") || cwd.starts_with(prefix + "."))) return true;
  }
  return false;
}

}  // namespace

size_t remove_left_packs(const stdfs::path& git_dir) {
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(git_dir, ec);
  if (ec) return 0;
  std::vector<stdfs::path> repacks, writers;
  for (const auto& dir : pack_dirs(canonical)) {
    std::error_code list_ec;
    for (stdfs::directory_iterator it(dir, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
      const std::string name = it->path().filename().string();
      std::error_code st;
      if (!it->is_regular_file(st) || it->is_symlink(st)) continue;
      if (repack_pid(name)) repacks.push_back(it->path());
      else if (is_writers_temporary(name)) writers.push_back(it->path());
    }
  }
  if (repacks.empty() && writers.empty()) return 0;
  // The store's root and the program's places beside it (`<root>.session-objects`...).
  const stdfs::path root = canonical.filename() == ".git" ? canonical.parent_path() : canonical;
  const std::set<FileId> open = held_open();
  auto held = [&](const stdfs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) != 0 || open.count({st.st_dev, st.st_ino}) > 0;
  };
  std::vector<stdfs::path> gone;
  for (const auto& file : repacks) {
    const pid_t pid = *repack_pid(file.filename().string());
    if (held(file) || runs_git(pid)) continue;
    gone.push_back(file);
  }
  if (!writers.empty() && !git_works_in(root))
    for (const auto& file : writers)
      if (!held(file)) gone.push_back(file);
  size_t removed = 0;
  for (const auto& file : gone) removed += stdfs::remove(file, ec) ? 1 : 0;
  if (removed)
    logger()->warn("Store {}: removed {} temporary pack file{} a killed run left", canonical.string(), removed,
                   removed == 1 ? "" : "s");
  return removed;
}

}  // namespace vornelith::environment::git_runs
