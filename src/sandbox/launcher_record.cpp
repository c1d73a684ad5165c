#include "sandbox/launcher_record.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "common/fs.hpp"
#include "common/process_table.hpp"
#include "sandbox/supervision.hpp"

namespace vornelith::sandbox::launcher_record {

namespace stdfs = std::filesystem;

std::string boot_id() { return proc::boot_id(); }

std::optional<Record> of_self(pid_t parent, const std::string& worktree) {
  auto stat = proc::read_stat(::getpid());
  if (!stat || stat->start_time == 0) return std::nullopt;
  return Record{::getpid(), stat->start_time, boot_id(), parent, worktree};
}

stdfs::path file_of(const stdfs::path& dir, pid_t pid) { return dir / (std::to_string(pid) + ".json"); }

void write(const stdfs::path& dir, const Record& record) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  fs::atomic_write(file_of(dir, static_cast<pid_t>(record.pid)), codec::to_json_text(record), 0600);
}

bool still_running(const Record& record) {
  if (record.pid <= 1 || record.boot_id.empty() || record.boot_id != boot_id()) return false;
  auto stat = proc::read_stat(static_cast<pid_t>(record.pid));
  if (!stat || stat->start_time != record.start_time || stat->state == 'Z' || stat->state == 'X') return false;
  std::error_code ec;
  const stdfs::path exe = stdfs::read_symlink("/proc/" + std::to_string(record.pid) + "/exe", ec);
  // By either name the program finds it under (SandboxManager::bundled_launcher).
  return !ec && (exe.filename() == "vornelith-sandbox" || exe.filename() == "vornelith_sandbox");
}

namespace {

// The launcher held still first, so that what it runs stays below it (it is their subreaper)
// while they are ended; then itself. Its namespace's init, where it has one, dies with it.
void end_tree(pid_t launcher) {
  ::kill(launcher, SIGSTOP);
  supervision::end_tree(launcher);
  ::kill(launcher, SIGKILL);
}

}  // namespace

std::vector<Record> end_leftovers(const stdfs::path& dir, pid_t self) {
  std::vector<Record> ended;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path file = it->path();
    std::optional<Record> record;
    try {
      record = codec::from_json_text<Record>(fs::read_file(file));
    } catch (const std::exception&) {
    }
    if (record && record->parent == self) continue;  // this run's own
    if (record && still_running(*record)) {
      end_tree(static_cast<pid_t>(record->pid));
      ended.push_back(*record);
    }
    std::error_code removed;
    stdfs::remove(file, removed);
  }
  return ended;
}

}  // namespace vornelith::sandbox::launcher_record
