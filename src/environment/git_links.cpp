#include "environment/git_links.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/beneath.hpp"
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

}  // namespace

void write_link(const stdfs::path& dir, const std::string& name, std::string_view text) {
  // The directory's own path is the program's (a recorded worktree or store entry); it must not
  // pass a link either, and the leaf is written through the one beneath-writer, which replaces a
  // link there instead of following it.
  open_dir(dir);
  fs::beneath::WriteOptions options;
  options.mode = 0644;
  try {
    fs::beneath::Root(dir).write(name, text, options);
  } catch (const fs::beneath::Error& e) {
    fail(e.step(), dir / name, e.code().value());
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
