// Turning a path that a user or an agent names into a path inside the working tree.

#include <fcntl.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include <fmt/format.h>

#include "common/beneath.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_service.hpp"

namespace vornelith::environment {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kOutside = "Access denied: path is outside repository";
constexpr int kMaxSymlinkHops = 40;

// Component-wise, so that /repo-other is not under /repo.
bool is_under(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // the trailing "" of "/repo/"
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

std::vector<std::string> split_components(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

stdfs::path canonical_root(const stdfs::path& workdir) {
  std::error_code ec;
  auto root = stdfs::canonical(workdir, ec);
  if (ec) detail::fail_text("Failed to resolve workdir", ec.message());
  return root;
}

// Resolves every symbolic link along `components` below `root` (dangling links by their text,
// so that a later write cannot follow one outside); from the first missing component on the
// path is taken as written. False when the result leaves the root or the links loop.
bool resolves_under_root(const stdfs::path& root, const std::vector<std::string>& components) {
  std::deque<std::string> rest(components.begin(), components.end());
  stdfs::path cur = root;
  int hops = 0;
  while (!rest.empty()) {
    std::string comp = std::move(rest.front());
    rest.pop_front();
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      cur = cur.parent_path();
      continue;
    }
    stdfs::path next = cur / comp;
    std::error_code ec;
    auto st = stdfs::symlink_status(next, ec);
    if (ec || !stdfs::exists(st)) {
      for (const auto& c : rest) next /= c;
      return is_under(next.lexically_normal(), root);
    }
    if (stdfs::is_symlink(st)) {
      if (++hops > kMaxSymlinkHops) return false;
      auto target = stdfs::read_symlink(next, ec);
      if (ec) return false;
      auto parts = split_components(target.string());
      if (target.is_absolute()) cur = "/";
      rest.insert(rest.begin(), parts.begin(), parts.end());
      continue;
    }
    cur = std::move(next);
  }
  return is_under(cur, root);
}

}  // namespace

fs::UniqueFd GitService::open_workdir_path(const std::string& relative, int flags) const {
  // The work tree libgit2 holds, not the recorded one: a sandboxed session's repository has one
  // only under its walls (with_worktree), so a read that forgot them fails here instead of reading.
  const char* held = git_repository_workdir(repo_.get());
  if (!held) throw Error::git("No working directory");
  const std::optional<stdfs::path> wd{stdfs::path(held)};
  std::optional<fs::beneath::Root> root;
  try {
    root.emplace(*wd, fs::beneath::Links::None);
  } catch (const std::system_error& e) {
    detail::fail_text("Failed to resolve workdir", e.code().message());
  }
  fs::UniqueFd fd(fs::beneath::open_beneath(root->fd(), relative, flags, fs::beneath::Links::None));
  if (fd.get() >= 0) return fd;
  const int err = errno;
  if (err == EXDEV) throw Error::git(kOutside);
  if (err == ELOOP) throw Error::git(fmt::format("Access denied: {} passes a symbolic link", relative));
  detail::fail_text(fmt::format("Failed to resolve {}", relative), std::generic_category().message(err));
}

stdfs::path GitService::resolve_workdir_path(const std::string& relative) const {
  open_workdir_path(relative, O_PATH);
  auto wd = workdir();
  return (canonical_root(*wd) / relative).lexically_normal();
}

stdfs::path GitService::resolve_workdir_path_allow_missing(const std::string& relative) const {
  auto wd = workdir();
  if (!wd) throw Error::git("No working directory");
  stdfs::path rel(relative);
  if (rel.is_absolute()) throw Error::git("Access denied: absolute paths are not allowed");
  auto components = split_components(relative);
  for (const auto& c : components)
    if (c == "..") throw Error::git("Access denied: '..' segments are not allowed");
  auto root = canonical_root(*wd);
  if (!resolves_under_root(root, components)) throw Error::git(kOutside);
  return *wd / rel;
}

}  // namespace vornelith::environment
