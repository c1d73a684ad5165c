#pragma once
// What the git door's check of a repository's layout looked at, so that a verdict can stand until
// any of it changes. The check is run with a trace installed on its thread; every file it stats,
// reads or resolves (each leading directory of a path too, and where a link on the way leads) is
// stamped before it is looked at. A later call takes the verdict only while every stamp reads the
// same again:
// - a file read or a directory listed: its device, inode, mode, link count, size, modification
//   and change time (the change time moves on any write, rename, chmod or new hard link, and no
//   process can set it);
// - a file only asked about (is it there, what is it): device, inode, mode and link count (its
//   directory's listing, stamped when it matters, moves when it is replaced);
// - a leading directory: device, inode and type, and its change time too unless it is one of the
//   places the layout names (work tree, git directory) or lies above one of them: those the
//   program made and no agent may rename, and above them files of every program come and go.
// A stamp whose change time lies within the coarse clock's reach of the check's start cannot tell
// a later change in the same tick: such a trace is not kept, and neither is one that met a path it
// could not follow (a relative one, links nested past a bound).

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vornelith::environment::door_trace {

enum class Level { Identity, Shape, Full };

struct Stamp {
  Level level = Level::Identity;
  bool present = false;
  bool with_ctime = false;  // decided when the trace is kept
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  nlink_t nlink = 0;
  off_t size = 0;
  struct timespec mtime {}, ctime {};
  bool same_as(const Stamp& now) const;
};

struct Trace {
  struct timespec started {};
  std::map<std::string, Stamp> stamps;  // by path (never followed at its end)
  bool keepable = true;
  Trace();
};

// Installs `trace` on this thread for its lifetime (none nests).
class Scope {
 public:
  explicit Scope(Trace& trace);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Trace* previous_;
};

// Stamps `path` at `level` (each leading directory as Identity), following links on the way and,
// with `follow`, one at its end; nothing without a trace on this thread. Into `st` when given:
// the mode and link count of `path` itself as stamped (lstat; a mode of 0 and false: nothing
// there).
bool note(const std::filesystem::path& path, Level level, bool follow, struct stat* st = nullptr);
// The trace's verdict cannot be kept (something it met has no stamp).
void not_keepable();

// Readies a finished trace to be kept: `places` are the layout's own directories (their leading
// directories are stamped without change time). False when it cannot be kept.
bool settle(Trace& trace, const std::vector<std::filesystem::path>& places);

// Every stamp of a kept trace reads the same now.
bool unchanged(const Trace& trace);

}  // namespace vornelith::environment::door_trace
