#include "common/beneath.hpp"

#include <fcntl.h>
#include <dirent.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/hash.hpp"

namespace vornelith::fs::beneath {

namespace {

std::atomic<bool> g_openat2{true};

[[noreturn]] void fail(int err, const std::string& step) { throw Error(err, step); }

std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view c = rel.substr(start, slash - start);
    if (!c.empty() && c != ".") out.push_back(c);
    start = slash + 1;
  }
  return out;
}

// The kernel's answer for an entry that cannot be entered: a link says ELOOP, as openat2 would.
int entry_error(int dir, const std::string& name, int err) {
  if (err != ENOTDIR) return err;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

// One component at a time, never through a link (whatever the mode), never above `dirfd`.
int open_walk(int dirfd, std::string_view rel, int flags, unsigned mode) {
  if (!rel.empty() && rel.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string_view> parts = components(rel);
  for (auto c : parts) {
    if (c == "..") {
      errno = EXDEV;
      return -1;
    }
  }
  if (parts.empty()) return ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
  UniqueFd cur(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    int next = ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      errno = entry_error(cur.get(), name, errno);
      return -1;
    }
    cur = UniqueFd(next);
  }
  std::string leaf(parts.back());
  int fd = ::openat(cur.get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) errno = entry_error(cur.get(), leaf, errno);
  return fd;
}

int open_at2(int dirfd, std::string_view rel, int flags, Links links, unsigned mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | (links == Links::None ? RESOLVE_NO_SYMLINKS : 0);
  std::string path(rel.empty() ? "." : rel);
  // EAGAIN: a rename anywhere on the system while a ".." was resolved, and the kernel could not
  // tell that it stayed beneath; asked again, it can. Bounded, in case renames never stop.
  for (int again = 0;;) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && ++again < 64)) continue;
    return -1;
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
int open_parent(int root, const std::string& parent, Links links) {
  if (parent.empty()) return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  return open_beneath(root, parent, O_PATH | O_DIRECTORY, links);
}

// A regular file's whole content, up to `limit` bytes; anything else is refused.
std::string read_all(int fd, size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno, "read");
  if (!S_ISREG(st.st_mode)) fail(EINVAL, "read");
  if (static_cast<uint64_t>(st.st_size) > limit) fail(EFBIG, "read");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "read");
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > limit) fail(EFBIG, "read");
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// How deep a removal descends holding a descriptor per level; a directory deeper than that is
// moved up beside the top one (by rename, no link followed) and removed from there.
constexpr int kRemoveDepth = 128;

// The directory a removal started in, and what it moved up there to remove next.
struct RemovalTop {
  int fd;
  std::vector<std::string> moved_up;
};

// Empties the directory `name` in `parent` and removes it, or removes the entry `name` there.
void remove_entry(int parent, const std::string& name, int depth, RemovalTop& top) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fail(errno, "remove");
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth > kRemoveDepth) {
      for (unsigned n = 0;; ++n) {
        const std::string up = ".removing-" + std::to_string(::getpid()) + "-" + std::to_string(n);
        if (::renameat2(parent, name.c_str(), top.fd, up.c_str(), RENAME_NOREPLACE) == 0) {
          top.moved_up.push_back(up);
          return;
        }
        if (errno != EEXIST || n > 100000) fail(errno, "remove");
      }
    }
    UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) fail(errno, "remove");
    auto names = names_in(dir.get());
    if (!names) fail(errno, "remove");
    for (const auto& n : *names) remove_entry(dir.get(), n, depth + 1, top);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno, "remove");
    return;
  }
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) fail(errno, "remove");
}

// Removes `name` in the directory `dir` (open for reading) and whatever it had to move up.
void remove_from(int dir, const std::string& name) {
  RemovalTop top{dir, {}};
  remove_entry(dir, name, 0, top);
  // Each moved-up directory is at most kRemoveDepth shallower than where it stood: the list ends.
  for (size_t i = 0; i < top.moved_up.size(); ++i) {
    const std::string up = top.moved_up[i];
    remove_entry(dir, up, 0, top);
  }
}

}  // namespace

std::optional<std::vector<std::string>> names_in(int dir) {
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (!d) {
    const int err = errno;
    if (own >= 0) ::close(own);
    errno = err;
    return std::nullopt;
  }
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

bool openat2_in_use() { return g_openat2.load(); }
void use_openat2(bool on) { g_openat2.store(on); }

int open_beneath(int dirfd, std::string_view rel, int flags, Links links, unsigned mode) {
  if (g_openat2.load()) {
    int fd = open_at2(dirfd, rel, flags, links, mode);
    if (fd >= 0) return fd;
    if (errno == ENOSYS) {
      g_openat2.store(false);
    } else if (errno != EPERM) {
      return -1;
    }
    // A filter that refuses the call answers EPERM: the walk answers for itself.
  }
  return open_walk(dirfd, rel, flags, mode);
}

Root::Root(const std::filesystem::path& dir, Links links)
    : fd_(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), links_(links) {
  if (fd_.get() < 0) fail(errno, "open");
}

std::optional<std::string> Root::read(std::string_view rel) const {
  Split s = split(rel);
  UniqueFd parent(open_parent(fd_.get(), s.parent, links_));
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
  UniqueFd file(::openat(parent.get(), s.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) fail(errno, "read");
  return read_all(file.get(), kDefaultReadLimit);
}

std::optional<std::string> Root::read_regular(std::string_view rel, size_t limit) const {
  int flags = O_RDONLY | O_NONBLOCK | (links_ == Links::None ? O_NOFOLLOW : 0);
  UniqueFd file(open_beneath(fd_.get(), rel, flags, links_));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno, "read");
  }
  return read_all(file.get(), limit);
}

std::optional<struct stat> Root::status(std::string_view rel) const {
  Split s = split(rel);
  UniqueFd parent(open_parent(fd_.get(), s.parent, links_));
  if (parent.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail(errno, "stat");
  }
  struct stat st {};
  if (::fstatat(parent.get(), s.leaf.empty() ? "." : s.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail(errno, "stat");
  }
  return st;
}

std::optional<UniqueFd> Root::open_dir(std::string_view rel) const {
  UniqueFd dir(open_parent(fd_.get(), std::string(rel), links_));
  if (dir.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail(errno, "open");
  }
  return dir;
}

UniqueFd Root::make_dirs(std::string_view rel, unsigned mode) const {
  // Each missing directory is made, then entered beneath the root (never through a link).
  std::optional<UniqueFd> parent;
  parent.emplace(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (parent->get() < 0) fail(errno, "create_dir_all");
  for (std::string_view part : components(rel)) {
    std::string c(part);
    if (c == "..") fail(EXDEV, "create_dir_all");
    if (::mkdirat(parent->get(), c.c_str(), mode) != 0 && errno != EEXIST) fail(errno, "create_dir_all");
    int next = open_beneath(parent->get(), c, O_PATH | O_DIRECTORY, Links::None);
    if (next < 0) fail(errno, "create_dir_all");
    parent.emplace(next);
  }
  return std::move(*parent);
}

void Root::write(std::string_view rel, std::string_view bytes, const WriteOptions& options) const {
  Split s = split(rel);
  if (s.leaf.empty() || s.leaf == "." || s.leaf == "..") fail(EINVAL, "write");
  UniqueFd parent = links_ == Links::None ? make_dirs(s.parent, options.dir_mode) : [&] {
    // A tree's own links may lead to the directory; only its leaf is made here.
    if (auto dir = open_dir(s.parent)) return std::move(*dir);
    return make_dirs(s.parent, options.dir_mode);
  }();
  int dir = parent.get();

  mode_t mode = options.mode;
  bool keep_mode = false;
  struct stat st {};
  if (options.keep_mode && ::fstatat(dir, s.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }
  std::string temp = "." + s.leaf.substr(0, 100) + ".vorn-" + hex_encode(random_bytes(6));
  UniqueFd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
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
  if (options.sync && ::fsync(out.get()) != 0) discard(errno, "write");
  if (::close(out.release()) != 0) discard(errno, "write");
  if (::renameat(dir, temp.c_str(), dir, s.leaf.c_str()) != 0) discard(errno, "write");
  if (options.sync) {
    UniqueFd sync_dir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync_dir.get() >= 0) ::fsync(sync_dir.get());
  }
}

void Root::remove(std::string_view rel) const {
  Split s = split(rel);
  UniqueFd parent(open_parent(fd_.get(), s.parent, links_));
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

void Root::remove_all(std::string_view rel) const {
  Split s = split(rel);
  UniqueFd parent(open_parent(fd_.get(), s.parent, links_));
  if (parent.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    fail(errno, "remove");
  }
  // O_PATH descriptors cannot be listed: the parent is reopened for reading.
  UniqueFd dir(::openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail(errno, "remove");
  remove_from(dir.get(), s.leaf);
}

void remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    fail(errno, "remove");
  }
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") fail(EINVAL, "remove");
  remove_from(dir.get(), name);
}

}  // namespace vornelith::fs::beneath
