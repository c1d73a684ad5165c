#include "ruzorivuv/beneath_root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "common/hash.hpp"

namespace vornelith::ruzorivuv::beneath {

namespace {

[[noreturn]] void fail(int err, const std::string& step) { throw Error(err, step); }

int openat2_beneath(int dirfd, const char* path, uint64_t flags, uint64_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

struct Split {
  std::string parent;  // "" for the root itself
  std::string leaf;
};

Split split(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

// The parent directory beneath the root; -1 with errno when it cannot be opened.
int open_parent(int root, const std::string& parent) {
  if (parent.empty()) return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  return openat2_beneath(root, parent.c_str(), O_PATH | O_DIRECTORY);
}

// A regular file's whole content; anything else is refused.
std::string read_all(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno, "read");
  if (!S_ISREG(st.st_mode)) fail(EINVAL, "read");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "read");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool is_dot_git(std::string_view c) {
  return c.size() == 4 && c[0] == '.' && (c[1] | 0x20) == 'g' && (c[2] | 0x20) == 'i' && (c[3] | 0x20) == 't';
}

}  // namespace

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view c = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c.empty() || c == "." || c == ".." || is_dot_git(c) || c.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Root::Root(const std::filesystem::path& dir) : fd_(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_.get() < 0) fail(errno, "open");
}

std::optional<std::string> Root::read(std::string_view rel) const {
  Split s = split(rel);
  fs::UniqueFd parent(open_parent(fd_.get(), s.parent));
  if (parent.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail(errno, "read");
  }
  struct stat st {};
  if (::fstatat(parent.get(), s.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno, "read");
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
      ssize_t n = ::readlinkat(parent.get(), s.leaf.c_str(), target.data(), target.size());
      if (n < 0) fail(errno, "read");
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        return target;
      }
      target.resize(target.size() * 2);
    }
  }
  fs::UniqueFd file(::openat(parent.get(), s.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) fail(errno, "read");
  return read_all(file.get());
}

std::optional<std::string> Root::read_regular(std::string_view rel) const {
  fs::UniqueFd file(openat2_beneath(fd_.get(), std::string(rel).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno, "read");
  }
  return read_all(file.get());
}

std::optional<fs::UniqueFd> Root::open_dir(std::string_view rel) const {
  fs::UniqueFd dir(open_parent(fd_.get(), std::string(rel)));
  if (dir.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail(errno, "open");
  }
  return dir;
}

fs::UniqueFd Root::make_dirs(std::string_view rel) const {
  // Each missing directory is made, then entered beneath the root (never through a link).
  std::optional<fs::UniqueFd> parent;
  parent.emplace(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (parent->get() < 0) fail(errno, "create_dir_all");
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    std::string c(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (::mkdirat(parent->get(), c.c_str(), 0777) != 0 && errno != EEXIST) fail(errno, "create_dir_all");
    int next = openat2_beneath(parent->get(), c.c_str(), O_PATH | O_DIRECTORY);
    if (next < 0) fail(errno, "create_dir_all");
    parent.emplace(next);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::move(*parent);
}

void Root::write(std::string_view rel, std::string_view bytes) const {
  Split s = split(rel);
  fs::UniqueFd parent = make_dirs(s.parent);
  int dir = parent.get();

  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat st {};
  if (::fstatat(dir, s.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }
  std::string temp = "." + s.leaf.substr(0, 100) + ".vorn-merge-" + hex_encode(random_bytes(6));
  fs::UniqueFd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) fail(errno, "write");
  auto discard = [&](int err, const char* what) {
    ::unlinkat(dir, temp.c_str(), 0);
    fail(err, what);
  };
  if (keep_mode) ::fchmod(out.get(), mode);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      discard(errno, "write");
    }
    done += static_cast<size_t>(n);
  }
  if (::close(out.release()) != 0) discard(errno, "write");
  if (::renameat(dir, temp.c_str(), dir, s.leaf.c_str()) != 0) discard(errno, "write");
}

void Root::remove(std::string_view rel) const {
  Split s = split(rel);
  fs::UniqueFd parent(open_parent(fd_.get(), s.parent));
  if (parent.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    fail(errno, "remove");
  }
  struct stat st {};
  if (::fstatat(parent.get(), s.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fail(errno, "remove");
  }
  if (::unlinkat(parent.get(), s.leaf.c_str(), 0) != 0) fail(errno, "remove");
}

}  // namespace vornelith::ruzorivuv::beneath
