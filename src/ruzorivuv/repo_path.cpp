#include "ruzorivuv/repo_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/fs.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace vornelith::ruzorivuv::repo_path {

namespace {

bool exists_following(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_regular_following(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool safe_component(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

bool same_file(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  bool same = stdfs::equivalent(a, b, ec);
  return !ec && same;
}

bool same_content(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec1, ec2;
  auto sa = stdfs::file_size(a, ec1);
  auto sb = stdfs::file_size(b, ec2);
  if (ec1 || ec2 || sa != sb) return false;
  try {
    return fs::read_file(a) == fs::read_file(b);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

stdfs::path vornelith_home() { return paths::store_home(); }

std::optional<std::string> find_ci_dirname(const stdfs::path& dir, std::string_view name) {
  std::string wanted = utf8::to_lower(name);
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string entry_name = utf8::to_valid(it->path().filename().native());
    if (utf8::to_lower(entry_name) != wanted) continue;
    std::error_code tec;
    auto st = it->symlink_status(tec);
    if (!tec && st.type() == stdfs::file_type::directory) return entry_name;
  }
  return std::nullopt;
}

stdfs::path bare_repo_path(const stdfs::path& root, std::string_view owner, std::string_view name) {
  stdfs::path exact = root / "repos" / owner / name;
  if (exists_following(exact)) return exact;
  stdfs::path repos = root / "repos";
  std::string owner_dir = find_ci_dirname(repos, owner).value_or(std::string(owner));
  std::string name_dir = find_ci_dirname(repos / owner_dir, name).value_or(std::string(name));
  return repos / owner_dir / name_dir;
}

std::optional<OwnerRepo> split_owner_repo(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  while (path.size() >= 4 && path.substr(path.size() - 4) == ".git") path.remove_suffix(4);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = path.substr(0, slash);
  std::string_view name = path.substr(slash + 1);
  if (owner.empty() || !safe_component(name)) return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t end = owner.find('/', start);
    std::string_view comp = owner.substr(start, end == std::string_view::npos ? owner.npos : end - start);
    if (!safe_component(comp)) return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return OwnerRepo{std::string(owner), std::string(name)};
}

std::optional<OwnerRepo> parse_org_repo(std::string_view url) {
  url = trim(url);
  if (char_count(url) < 4) return std::nullopt;
  std::string_view path;
  if (url.substr(0, 4) == "git@" && url.find(':', 4) != std::string_view::npos) {
    path = url.substr(url.find(':', 4) + 1);
  } else {
    std::string_view rest;
    for (std::string_view prefix : {"https://", "http://", "ssh://git@"}) {
      if (url.substr(0, prefix.size()) == prefix) {
        rest = url.substr(prefix.size());
        break;
      }
    }
    size_t slash = rest.find('/');
    if (rest.empty() || slash == std::string_view::npos) return std::nullopt;
    path = rest.substr(slash + 1);
  }
  return split_owner_repo(path);
}

std::optional<stdfs::path> bare_repo_path_from_url(const stdfs::path& root, std::string_view url) {
  auto pair = parse_org_repo(url);
  if (!pair) return std::nullopt;
  return bare_repo_path(root, pair->owner, pair->name);
}

std::optional<stdfs::path> git_shim_dir() {
  if (const char* v = std::getenv("VORNELITH_GIT_SHIM_DIR"); v && utf8::is_valid(v)) {
    if (auto dir = git_shim_dir_from_binary_dir(v)) return dir;
  }
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return git_shim_dir_from_binary_dir(exe.parent_path());
}

std::optional<stdfs::path> git_shim_dir_from_binary_dir(const stdfs::path& dir) {
  stdfs::path shims = vornelith_home() / "shims";
  std::optional<stdfs::path> shim;
  for (const char* name : {"vornelith-git-shim", "vornelith_git_shim"}) {
    if (is_regular_following(dir / name)) {
      shim = dir / name;
      break;
    }
  }
  stdfs::path git = dir / "git";
  if (is_regular_following(git)) {
    // Only the shim counts: a program installed beside the system's git must not hand agents
    // the real one.
    if (same_file(dir, shims)) return dir;
    if (shim && (same_file(git, *shim) || same_content(git, *shim))) return dir;
  }
  if (!shim) return std::nullopt;

  std::error_code ec;
  stdfs::create_directories(shims, ec);
  if (ec) return std::nullopt;
  stdfs::path target = shims / "git";
  struct stat ts {}, ss {};
  bool copy;
  if (::stat(target.c_str(), &ts) != 0) {
    copy = true;
  } else if (::stat(shim->c_str(), &ss) != 0) {
    return std::nullopt;
  } else if (ts.st_size != ss.st_size) {
    copy = true;
  } else {
    copy = ts.st_mtim.tv_sec < ss.st_mtim.tv_sec ||
           (ts.st_mtim.tv_sec == ss.st_mtim.tv_sec && ts.st_mtim.tv_nsec < ss.st_mtim.tv_nsec);
  }
  if (!copy) return shims;
  try {
    struct stat st {};
    if (::stat(shim->c_str(), &st) != 0) return std::nullopt;
    // Written beside and renamed over the target, so an agent running the old copy is not
    // disturbed (no "text file busy").
    fs::atomic_write(target, fs::read_file(*shim), (st.st_mode & 07777) | 0755);
  } catch (const std::exception&) {
    if (is_regular_following(target)) return shims;
    return std::nullopt;
  }
  return shims;
}

}  // namespace vornelith::ruzorivuv::repo_path
