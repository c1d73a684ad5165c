#pragma once
// The record of the running sandbox launchers, one file each in a directory of the program's data
// directory that no agent reaches: each launcher writes its own before it makes the sandbox, and
// the program, at start, ends the tree of any launcher an earlier run of it left running. A
// launcher is known by its pid, its start time and the boot it started in, so no other process
// that took its pid over is ever mistaken for it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::sandbox::launcher_record {

// Below the data directory.
inline constexpr const char* kDirName = "sandbox-launchers";

struct Record {
  int64_t pid = 0;
  uint64_t start_time = 0;  // clock ticks since boot, as /proc/<pid>/stat field 22 says
  std::string boot_id;      // /proc/sys/kernel/random/boot_id
  int64_t parent = 0;       // the program that started it
  std::string worktree;     // the profile's worktree: whose session it runs

  static constexpr std::string_view kRecordName = "LauncherRecord";
  static constexpr auto fields() {
    using codec::field;
    using R = Record;
    return codec::field_list(field("pid", &R::pid), field("start_time", &R::start_time), field("boot_id", &R::boot_id),
                             field("parent", &R::parent), field("worktree", &R::worktree));
  }
  bool operator==(const Record&) const = default;
};

// This boot's id; empty when it cannot be read.
std::string boot_id();

// The record of this process (started by `parent`, for `worktree`), or nothing when /proc does not
// say its start time.
std::optional<Record> of_self(pid_t parent, const std::string& worktree);

// The record's file in `dir`: "<pid>.json".
std::filesystem::path file_of(const std::filesystem::path& dir, pid_t pid);

// Writes `record` into `dir` (made 0700 when missing), atomically. Throws on failure.
void write(const std::filesystem::path& dir, const Record& record);

// Whether `record` names a process running now: the same boot, the same start time, the launcher's
// program.
bool still_running(const Record& record);

// At the program's start: every record in `dir` of a launcher not started by `self` is taken out;
// a launcher still running has its whole tree ended (SIGKILL, stopped processes too) and is
// returned. Records that cannot be read are removed. Never throws.
std::vector<Record> end_leftovers(const std::filesystem::path& dir, pid_t self);

}  // namespace vornelith::sandbox::launcher_record
