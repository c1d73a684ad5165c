#include "environment/git_links.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace vornelith::environment::git_links {

namespace stdfs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string_view step, const stdfs::path& path, int err) {
  throw Error::io(fmt::format("Failed to {} {}: {}", step, path.string(), std::generic_category().message(err)));
}

// `dir`, opened O_PATH with no link followed on the way.
fs::UniqueFd open_dir(const stdfs::path& dir) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("open directory", dir, errno);
  return fs::UniqueFd(static_cast<int>(fd));
}

std::string temp_name(const std::string& name) {
  std::random_device rd;
  return fmt::format(".{}.vornelith-{:08x}", name, rd());
}

}  // namespace

void write_link(const stdfs::path& dir, const std::string& name, std::string_view text) {
  fs::UniqueFd at = open_dir(dir);
  const std::string temp = temp_name(name);
  int fd;
  do {
    fd = ::openat(at.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("create", dir / temp, errno);
  fs::UniqueFd file(fd);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::unlinkat(at.get(), temp.c_str(), 0);
      fail("write", dir / temp, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::renameat(at.get(), temp.c_str(), at.get(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(at.get(), temp.c_str(), 0);
    fail("rename", dir / name, err);
  }
}

void move_aside(const stdfs::path& dir, const std::string& name, const stdfs::path& to) {
  fs::UniqueFd from = open_dir(dir);
  struct stat st {};
  if (::fstatat(from.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    fail("move aside", dir / name, ENOTDIR);
  fs::UniqueFd into = open_dir(to.parent_path());
  if (::renameat2(from.get(), name.c_str(), into.get(), to.filename().c_str(), RENAME_NOREPLACE) != 0)
    fail("move aside", dir / name, errno);
}

}  // namespace vornelith::environment::git_links
