#pragma once
// A file's stamp (what its stat says of its content), for caches of what was read from a file.

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace vornelith::fs {

// What a file's stat says of its content, for a cache of what was read from it: a write by rename
// gives another inode, one in place another size or time. `settled` when its last change lies two
// seconds back or more: a second write within one tick of the clock would leave the stat as the
// first left it, so a file changed since is read again each time.
struct FileStamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  bool settled = false;
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
};
// The stamp of the regular file `relative` below the directory open as `dir_fd` (links followed);
// nullopt when there is none.
std::optional<FileStamp> regular_file_stamp(int dir_fd, const char* relative);
// The stamp a file's stat gives.
FileStamp file_stamp(const struct ::stat& st);

}  // namespace vornelith::fs
