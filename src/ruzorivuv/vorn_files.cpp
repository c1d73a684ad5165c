#include "ruzorivuv/vorn_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "ruzorivuv/state_dir.hpp"

namespace vornelith::ruzorivuv::vorn::files {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

Type type_of(mode_t m) {
  if (S_ISREG(m)) return Type::Regular;
  if (S_ISDIR(m)) return Type::Directory;
  if (S_ISLNK(m)) return Type::Symlink;
  return Type::Other;
}

}  // namespace

std::optional<std::vector<Entry>> list(const stdfs::path& dir, bool missing_ok) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT && missing_ok) return std::nullopt;
    throw VornError::io(dir, last_error());
  }
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) throw VornError::io(dir, std::error_code(err, std::generic_category()));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    stdfs::path p = dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // Renamed away or removed since the directory was read (the temporary file of a concurrent
      // atomic write): it is not there any more.
      if (errno == ENOENT) continue;
      std::error_code ec = last_error();
      ::closedir(d);
      throw VornError::io(p, ec);
    }
    out.push_back({std::move(name), std::move(p), type_of(st.st_mode)});
  }
  return out;
}

std::optional<std::string> read(const stdfs::path& path, bool missing_ok) {
  // Without waiting on a FIFO or taking a terminal that whoever writes the worktree put there, and
  // only a regular file read.
  fs::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (f.get() < 0) {
    if (errno == ENOENT && missing_ok) return std::nullopt;
    throw VornError::io(path, last_error());
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) throw VornError::io(path, last_error());
  if (!S_ISREG(st.st_mode)) throw VornError::io(path, std::make_error_code(std::errc::invalid_argument));
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw VornError::io(path, last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string read(const stdfs::path& path) { return *read(path, false); }

void create_dirs(const stdfs::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw VornError::io(dir, std::make_error_code(std::errc::not_a_directory));
  }
  stdfs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) create_dirs(parent);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw VornError::io(dir, last_error());
}

void write_whole(const stdfs::path& path, std::string_view bytes, unsigned mode) {
  if (fault::hit(fault::Point::FileWrite)) throw VornError::io(path, std::make_error_code(std::errc::io_error));
  fs::UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (f.get() < 0) throw VornError::io(path, last_error());
  while (!bytes.empty()) {
    ssize_t n = ::write(f.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw VornError::io(path, last_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(f.get()) != 0) throw VornError::io(path, last_error());
  int fd = f.release();
  if (::close(fd) != 0) throw VornError::io(path, last_error());
}

unsigned mode_of(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw VornError::io(path, last_error());
  return st.st_mode & 07777;
}

void remove_all(const stdfs::path& path) {
  std::error_code ec = remove_path(path);
  if (ec && ec != std::errc::no_such_file_or_directory) throw VornError::io(path, ec);
}

namespace {

stdfs::path random_temp_path(const stdfs::path& base) {
  static constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string rnd = random_bytes(6);
  std::string name = ".tmp";
  for (unsigned char c : rnd) name += kAlnum[c % kAlnum.size()];
  return base / name;
}

}  // namespace

stdfs::path make_temp_dir(const stdfs::path& parent) {
  stdfs::path base = parent.empty() ? stdfs::path(".") : parent;
  for (int attempt = 0; attempt < 100; ++attempt) {
    stdfs::path p = random_temp_path(base);
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) throw VornError::io(base, last_error());
  }
  throw VornError::io(base, std::make_error_code(std::errc::file_exists));
}

stdfs::path unused_temp_name(const stdfs::path& parent) {
  stdfs::path base = parent.empty() ? stdfs::path(".") : parent;
  for (;;) {
    stdfs::path p = random_temp_path(base);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return p;
  }
}

std::optional<Type> own_type(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return type_of(st.st_mode);
  if (errno == ENOENT) return std::nullopt;
  throw VornError::io(path, last_error());
}

TempDirGuard::~TempDirGuard() {
  if (!path_.empty()) {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
}

void swap_in_directory(const stdfs::path& fresh, const stdfs::path& target, const stdfs::path& backup,
                       const SwapWarnings& warnings) {
  TempDirGuard fresh_guard(fresh);
  bool had_target;
  try {
    had_target = path_exists(target);
  } catch (const VornError&) {
    throw;
  }
  if (had_target && ::rename(target.c_str(), backup.c_str()) != 0) throw VornError::io(target, last_error());
  int rename_errno = 0;
  if (fault::hit(fault::Point::DirectorySwap)) rename_errno = EIO;
  else if (::rename(fresh.c_str(), target.c_str()) != 0) rename_errno = errno;
  if (rename_errno != 0) {
    if (had_target && ::rename(backup.c_str(), target.c_str()) != 0 && warnings.previous_not_restored) {
      warnings.previous_not_restored(backup, last_error().message());
    }
    throw VornError::io(target, std::error_code(rename_errno, std::generic_category()));
  }
  fresh_guard.release();
  if (had_target) {
    std::error_code ec = remove_path(backup);
    if (ec && warnings.backup_not_removed) warnings.backup_not_removed(backup, ec.message());
  }
}

}  // namespace vornelith::ruzorivuv::vorn::files
