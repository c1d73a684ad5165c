#include "git_shim/repository.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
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

// As git tells a git directory: a HEAD file, and refs of its own or a common directory's.
bool looks_like_git_dir(const stdfs::path& d) {
  return is_file(d / "HEAD") && (is_dir(d / "refs") || is_file(d / "commondir"));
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
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::optional<stdfs::path> command_git_dir(const std::vector<std::string_view>& args, const stdfs::path& cwd,
                                           const char* git_dir_env) {
  stdfs::path start = cwd;
  std::optional<std::string> named;
  if (git_dir_env) named = git_dir_env;
  bool bare = false;
  const size_t end = subcommand_index(args).value_or(args.size());
  for (size_t i = 0; i < end && i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "-C" && has_next) {
      const std::string_view dir = args[++i];
      // git changes to each in turn; an empty one changes nothing.
      if (!dir.empty()) start = stdfs::path(std::string(dir)).is_absolute() ? stdfs::path(std::string(dir)) : start / std::string(dir);
    } else if (a == "--git-dir" && has_next) {
      named = std::string(args[++i]);
    } else if (a.starts_with("--git-dir=")) {
      named = std::string(a.substr(10));
    } else if (a == "--bare") {
      bare = true;
    } else if (a == "-c" || a == "--work-tree" || a == "--namespace" || a == "--super-prefix" ||
               a == "--config-env" || a == "--shallow-file" || a == "--attr-source") {
      ++i;  // its value
    }
  }
  // A relative git directory is taken from where the command ends up starting.
  if (named && !named->empty()) {
    const stdfs::path p(*named);
    return explicit_git_dir(p.is_absolute() ? p : start / p);
  }
  if (bare) return start;
  std::error_code ec;
  stdfs::path d = stdfs::absolute(start, ec);
  if (ec) return std::nullopt;
  d = d.lexically_normal();
  for (;;) {
    const stdfs::path dot = d / ".git";
    if (is_file(dot)) {
      if (auto target = read_gitfile(dot)) return *target;
      return std::nullopt;  // git stops on a `.git` file it cannot read
    }
    if (is_dir(dot) && looks_like_git_dir(dot)) return dot;
    if (looks_like_git_dir(d)) return d;
    if (!d.has_relative_path()) return std::nullopt;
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

}  // namespace vornelith::git_shim
