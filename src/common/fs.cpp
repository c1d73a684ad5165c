#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>

#include "common/hash.hpp"

namespace vornelith::fs {

namespace {

[[noreturn]] void fail(const std::string& what, const stdfs::path& p, int err,
                       FsError::Step step = FsError::Step::Other) {
  std::error_code ec(err, std::generic_category());
  throw FsError(what + " " + p.string() + ": " + ec.message(), ec, step);
}

void write_all(int fd, std::string_view data, const stdfs::path& p) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Failed to write", p, errno, FsError::Step::TempFile);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void atomic_write(const stdfs::path& target, std::string_view data, unsigned mode, const stdfs::path& temp) {
  atomic_write_with(target, [&](const Append& append) { append(data); }, mode, temp);
}

void atomic_write_with(const stdfs::path& target, const std::function<void(const Append&)>& fill, unsigned mode,
                       const stdfs::path& temp) {
  using Step = FsError::Step;
  stdfs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  stdfs::path tmp = temp.empty() ? dir / ("." + target.filename().string() + ".tmp-" + hex_encode(random_bytes(6)))
                                 : temp;
  // A fixed name may hold a left-over of an earlier failed write (or anything else): replace it
  // rather than write through it.
  if (!temp.empty() && ::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    fail("Failed to replace", tmp, errno, Step::TempFile);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) fail("Failed to create", tmp, errno, Step::TempFile);
  try {
    if (::fchmod(fd, mode) != 0) fail("Failed to set mode of", tmp, errno, Step::TempFile);
    fill([&](std::string_view data) { write_all(fd, data, tmp); });
    if (::fsync(fd) != 0) fail("Failed to sync", tmp, errno, Step::TempFile);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("Failed to close", tmp, err, Step::TempFile);
  }
  // rename() replaces a symlink itself, not what it points at.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("Failed to rename into", target, err, Step::Rename);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string read_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) fail("Failed to open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    const int err = st.st_mode == 0 ? errno : EINVAL;  // EINVAL: not a regular file
    ::close(fd);
    fail("Failed to read", path, err);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;  // a directory fails here with EISDIR
      ::close(fd);
      fail("Failed to read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void create_private_dirs(const stdfs::path& dir) {
  std::error_code ec;
  bool existed = stdfs::is_directory(dir, ec);
  stdfs::create_directories(dir, ec);
  if (ec) throw FsError("Failed to create directory " + dir.string() + ": " + ec.message(), ec);
  if (!existed && ::chmod(dir.c_str(), 0700) != 0) fail("Failed to set mode of", dir, errno);
}

stdfs::path make_private_temp_dir(const stdfs::path& parent, std::string_view prefix) {
  create_private_dirs(parent);
  std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) fail("Failed to create a directory in", parent, errno);
  return templ;
}

std::optional<stdfs::path> resolved_path(const stdfs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = ::readlink(proc.c_str(), buffer, sizeof buffer);
  if (n > 0 && static_cast<size_t>(n) < sizeof buffer && buffer[0] == '/') {
    std::string name(buffer, static_cast<size_t>(n));
    // Removed since it was opened: the kernel's name says so and is no path.
    if (!name.ends_with(" (deleted)")) return stdfs::path(std::move(name));
  }
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    stdfs::path out(resolved);
    std::free(resolved);
    return out;
  }
  return std::nullopt;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vornelith::fs
