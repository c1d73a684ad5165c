#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/hash.hpp"

namespace vornelith::fs {

namespace {

[[noreturn]] void fail(const std::string& what, const stdfs::path& p, int err) {
  std::error_code ec(err, std::generic_category());
  throw FsError(what + " " + p.string() + ": " + ec.message(), ec);
}

void write_all(int fd, std::string_view data, const stdfs::path& p) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Failed to write", p, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void atomic_write(const stdfs::path& target, std::string_view data, unsigned mode) {
  stdfs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  stdfs::path tmp = dir / ("." + target.filename().string() + ".tmp-" + hex_encode(random_bytes(6)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) fail("Failed to create", tmp, errno);
  try {
    if (::fchmod(fd, mode) != 0) fail("Failed to set mode of", tmp, errno);
    write_all(fd, data, tmp);
    if (::fsync(fd) != 0) fail("Failed to sync", tmp, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("Failed to close", tmp, err);
  }
  // rename() replaces a symlink itself, not what it points at.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("Failed to rename into", target, err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("Failed to open", path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) fail("Failed to read", path, errno ? errno : EIO);
  return ss.str();
}

void create_private_dirs(const stdfs::path& dir) {
  std::error_code ec;
  bool existed = stdfs::is_directory(dir, ec);
  stdfs::create_directories(dir, ec);
  if (ec) throw FsError("Failed to create directory " + dir.string() + ": " + ec.message(), ec);
  if (!existed && ::chmod(dir.c_str(), 0700) != 0) fail("Failed to set mode of", dir, errno);
}

}  // namespace vornelith::fs
