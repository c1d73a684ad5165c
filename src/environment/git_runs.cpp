#include "environment/git_runs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
};
State& state() {
  static State s;
  return s;
}

stdfs::path record_file(const stdfs::path& dir, int64_t pid) { return dir / (std::to_string(pid) + ".json"); }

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
    fs::create_private_dirs(dir);
    fs::atomic_write(record_file(dir, record.pid), codec::to_json_text(record), 0600);
  } catch (const std::exception& e) {
    logger()->warn("The program's git runs go unrecorded: {}", e.what());
    return;
  }
  state().mark = record.mark;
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
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::optional<Record> record;
    try {
      record = codec::from_json_text<Record>(fs::read_file(it->path()));
    } catch (const std::exception&) {
    }
    if (record && record->pid == ::getpid()) continue;  // this program's own
    if (record && still_running(*record)) continue;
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

// Every file this user's processes (this one among them) hold open below `under`, by the
// kernel's name of it.
std::set<stdfs::path> held_below(const stdfs::path& under) {
  std::set<stdfs::path> out;
  const std::string prefix = under.string();
  for (pid_t pid : processes(true)) {
    if (!ours(pid)) continue;
    std::error_code ec;
    for (stdfs::directory_iterator it(proc_of(pid) / "fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const stdfs::path target = stdfs::read_symlink(it->path(), link_ec);
      if (!link_ec && target.string().starts_with(prefix)) out.insert(target);
    }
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
  const std::set<stdfs::path> held = held_below(root);
  std::vector<stdfs::path> gone;
  for (const auto& file : repacks) {
    const pid_t pid = *repack_pid(file.filename().string());
    if (held.count(file) || runs_git(pid)) continue;
    gone.push_back(file);
  }
  if (!writers.empty() && !git_works_in(root))
    for (const auto& file : writers)
      if (!held.count(file)) gone.push_back(file);
  size_t removed = 0;
  for (const auto& file : gone) removed += stdfs::remove(file, ec) ? 1 : 0;
  if (removed)
    logger()->warn("Store {}: removed {} temporary pack file{} a killed run left", canonical.string(), removed,
                   removed == 1 ? "" : "s");
  return removed;
}

}  // namespace vornelith::environment::git_runs
