#include "common/file_stamp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace vornelith::fs {

std::optional<FileStamp> regular_file_stamp(int dir_fd, const char* relative) {
  struct stat st {};
  if (::fstatat(dir_fd, relative, &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_stamp(st);
}

FileStamp file_stamp(const struct ::stat& st) {
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  FileStamp stamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim), false};
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  stamp.settled = ns(now) - std::max(stamp.mtime_ns, stamp.ctime_ns) >= 2'000'000'000;
  return stamp;
}

}  // namespace vornelith::fs
