#include "workspace/workspace_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "environment/git_door.hpp"
#include "environment/ignore_walk.hpp"

namespace vornelith::workspace {

namespace stdfs = std::filesystem;

namespace {

Error traversal() { return Error::invalid_operation("Path traversal rejected"); }

Error io_error(std::string_view what, int err) { return Error::io(fmt::format("{}: {}", what, std::strerror(err))); }

stdfs::path canonical_or_self(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  return ec ? p : c;
}

// Component-wise: "/a/bc" does not lie inside "/a/b".
bool lies_inside(const stdfs::path& path, const stdfs::path& root) {
  auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (root_end == root.end()) return true;
  // A trailing separator of the root shows as one empty last component.
  return std::next(root_end) == root.end() && root_end->empty();
}

bool exists_no_error(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

stdfs::path validate_workspace_path(const stdfs::path& root, std::string_view relative) {
  stdfs::path rel{std::string(relative)};
  if (rel.is_absolute()) throw Error::invalid_operation("Absolute paths not allowed");
  for (const auto& component : rel) {
    if (component == "..") throw traversal();
  }
  stdfs::path joined = root / rel;
  if (!exists_no_error(joined)) return joined;
  if (!lies_inside(canonical_or_self(joined), canonical_or_self(root))) throw traversal();
  return joined;
}

fs::UniqueFd open_workspace_file_beneath(const stdfs::path& root, const stdfs::path& joined) {
  int fd = ::open(joined.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw io_error(fmt::format("open {}", joined.string()), errno);
  fs::UniqueFd owner(fd);
  // What was opened, not what the path named a moment ago: a link swapped in after the
  // validation shows here with its real place.
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, PATH_MAX);
  if (n < 0) throw io_error("resolve opened file", errno);
  stdfs::path opened(std::string(buf, static_cast<size_t>(n)));
  if (!lies_inside(opened, canonical_or_self(root))) throw traversal();
  // A FIFO, socket or device is no file of the workspace to show: its read could wait for good.
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw io_error(fmt::format("metadata {}", joined.string()), errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    throw Error::invalid_operation(fmt::format("Not a regular file: {}", joined.string()));
  // Reads block again (O_NONBLOCK only kept a FIFO from stalling the open).
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fs::UniqueFd(owner.release());
}

std::string read_all_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error("read", errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> list_workspace_files(const stdfs::path& root) {
  std::vector<std::string> files;
  environment::IgnoreWalkHooks hooks;
  hooks.list_git_files = true;
  hooks.all_parent_ignore_files = true;
  environment::walk_ignoring(root, hooks, [&](const environment::WalkEntry& entry) {
    bool regular = entry.type == stdfs::file_type::regular;
    if (!regular) {
      // A link counts when it leads to a regular file; links to directories and dangling ones
      // do not.
      struct stat st {};
      regular = ::fstatat(entry.dir_fd, entry.name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) return;
    std::string rel = utf8::to_valid(entry.rel);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    files.push_back(std::move(rel));
  });
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

WorkspaceFileInfo workspace_file_info_here(const stdfs::path& root, std::string_view relative) {
  stdfs::path path = validate_workspace_path(root, relative);
  if (!exists_no_error(path)) return {};
  fs::UniqueFd fd = open_workspace_file_beneath(root, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw io_error(fmt::format("metadata {}", path.string()), errno);
  WorkspaceFileInfo info;
  info.size = static_cast<uint64_t>(st.st_size);
  if (info.size == 0 && !S_ISDIR(st.st_mode)) return info;
  char buf[kBinaryProbeBytes];
  size_t want = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(info.size, 1), kBinaryProbeBytes));
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw io_error(fmt::format("read {}", path.string()), errno);
  info.is_binary = std::memchr(buf, 0, static_cast<size_t>(n)) != nullptr;
  return info;
}

std::string workspace_file_content_here(const stdfs::path& root, std::string_view relative, bool base64) {
  stdfs::path path = validate_workspace_path(root, relative);
  if (!exists_no_error(path)) throw Error::not_found(fmt::format("File not found: {}", relative));
  fs::UniqueFd fd = open_workspace_file_beneath(root, path);
  std::string bytes = read_all_fd(fd.get());
  if (base64) return base64_encode(bytes);
  if (!utf8::is_valid(bytes)) throw Error::io("stream did not contain valid UTF-8");
  return bytes;
}

}  // namespace

// A sandboxed session's worktree read under its walls (the program's open by path, its link
// followed, reaches only what the agent could), any other here.
static void under_session_walls(const stdfs::path& root, const std::function<void()>& read) {
  environment::git_door::program_step(root, [&](bool) { read(); });
}

WorkspaceFileInfo workspace_file_info(const stdfs::path& root, std::string_view relative) {
  WorkspaceFileInfo out;
  under_session_walls(root, [&] { out = workspace_file_info_here(root, relative); });
  return out;
}

std::string workspace_file_content(const stdfs::path& root, std::string_view relative, bool base64) {
  std::string out;
  under_session_walls(root, [&] { out = workspace_file_content_here(root, relative, base64); });
  return out;
}

}  // namespace vornelith::workspace
