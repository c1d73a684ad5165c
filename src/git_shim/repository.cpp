#include "git_shim/repository.hpp"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include "git_shim/decision.hpp"

namespace vornelith::git_shim {

namespace {

namespace stdfs = std::filesystem;

constexpr size_t kMostGitfileBytes = 1 << 20;  // as git reads one

bool is_dir(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The git directory a `.git` file at `file` names, relative to the file's directory; nothing when
// it is no such file.
std::optional<stdfs::path> read_gitfile(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(kMostGitfileBytes);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto target = gitfile_target(text);
  if (!target) return std::nullopt;
  stdfs::path p(*target);
  return p.is_absolute() ? p : file.parent_path() / p;
}

// A HEAD git takes for one: a symbolic ref into refs/, or an object name.
bool valid_head(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char buf[256];
  in.read(buf, sizeof buf);
  std::string_view text(buf, static_cast<size_t>(in.gcount()));
  if (text.starts_with("ref:")) {
    text.remove_prefix(4);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text.starts_with("refs/");
  }
  if (text.size() < 40) return false;
  for (char c : text.substr(0, 40))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// As git tells a git directory: a valid HEAD, and refs of its own or a common directory's (any
// directory has one while GIT_COMMON_DIR names it).
bool looks_like_git_dir(const stdfs::path& d, bool common_dir_set) {
  return is_file(d / "HEAD") && valid_head(d / "HEAD") &&
         (common_dir_set || is_dir(d / "refs") || is_file(d / "commondir"));
}

// Where git stands after `-C dir` from `start`: where chdir(2) leads (an empty one changes
// nothing), canonical; nothing where git could not change to it, and stops.
std::optional<stdfs::path> change_to(const stdfs::path& start, std::string_view dir) {
  if (dir.empty()) return start;
  std::error_code ec;
  const stdfs::path to(dir);
  stdfs::path out = stdfs::canonical(to.is_absolute() ? to : start / to, ec);
  if (ec) return std::nullopt;
  return out;
}

// What an explicit git directory names: a `.git` file's target, else itself.
stdfs::path explicit_git_dir(const stdfs::path& p) {
  if (is_file(p))
    if (auto target = read_gitfile(p)) return *target;
  return p;
}

}  // namespace

std::optional<std::string> gitfile_target(std::string_view text) {
  constexpr std::string_view kPrefix = "gitdir: ";
  // git cuts the line ends at the end alone: the rest of the file is the path.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::optional<stdfs::path> command_start(const std::vector<std::string_view>& args, const stdfs::path& cwd) {
  std::error_code ec;
  std::optional<stdfs::path> start = stdfs::canonical(cwd, ec);
  if (ec) return std::nullopt;
  const size_t end = subcommand_index(args).value_or(args.size());
  for (size_t i = 0; i < end && i < args.size() && start; ++i) {
    if (args[i] == "-C" && i + 1 < args.size()) {
      start = change_to(*start, args[++i]);
    } else if (takes_value(args[i])) {
      ++i;  // its value
    }
  }
  return start;
}

std::optional<stdfs::path> command_git_dir(const std::vector<std::string_view>& args, const stdfs::path& cwd,
                                           const char* git_dir_env, bool common_dir_set) {
  std::error_code ec;
  stdfs::path start = stdfs::canonical(cwd, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> named;
  if (git_dir_env) named = git_dir_env;
  const size_t end = subcommand_index(args).value_or(args.size());
  for (size_t i = 0; i < end && i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "-C" && has_next) {
      auto moved = change_to(start, args[++i]);
      if (!moved) return std::nullopt;
      start = *moved;
    } else if (a == "--git-dir" && has_next) {
      named = std::string(args[++i]);
    } else if (a.starts_with("--git-dir=")) {
      named = std::string(a.substr(10));
    } else if (a == "--bare") {
      // Where the command stands now, unless a git directory is named already.
      if (!named) named = start.string();
    } else if (takes_value(a)) {
      ++i;  // its value
    }
  }
  // A relative git directory is taken from where the command ends up starting.
  if (named && !named->empty()) {
    const stdfs::path p(*named);
    return explicit_git_dir(p.is_absolute() ? p : start / p);
  }
  stdfs::path d = start;
  for (;;) {
    const stdfs::path dot = d / ".git";
    if (is_file(dot)) {
      if (auto target = read_gitfile(dot)) return *target;
      return std::nullopt;  // git stops on a `.git` file it cannot read
    }
    if (is_dir(dot) && looks_like_git_dir(dot, common_dir_set)) return dot;
    if (looks_like_git_dir(d, common_dir_set)) return d;
    const stdfs::path up = d.parent_path();
    if (up == d) return std::nullopt;
    d = up;
  }
}

bool same_directory(const stdfs::path& a, const stdfs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool within_work_tree_of(const stdfs::path& dir, const stdfs::path& git_dir) {
  for (stdfs::path d = dir;; d = d.parent_path()) {
    if (is_file(d / ".git"))
      if (auto target = read_gitfile(d / ".git"); target && same_directory(*target, git_dir)) return true;
    if (d == d.parent_path()) return false;
  }
}

}  // namespace vornelith::git_shim
