#include "environment/ignore_walk.hpp"

#include "common/error.hpp"
#include "environment/git_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace vornelith::environment {

namespace stdfs = std::filesystem;

// ----- glob matching -------------------------------------------------------------------------

namespace {

enum MatchResult { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

bool class_matches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// Follows git's wildmatch with WM_PATHNAME.
MatchResult dowild(std::string_view pat, size_t p, std::string_view text, size_t t) {
  auto pc = [&](size_t i) -> unsigned char { return i < pat.size() ? static_cast<unsigned char>(pat[i]) : 0; };
  auto tc = [&](size_t i) -> unsigned char { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  for (; p < pat.size(); ++p, ++t) {
    unsigned char p_ch = pc(p);
    unsigned char t_ch = tc(t);
    if (t >= text.size() && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\':
        p_ch = pc(++p);
        if (t_ch != p_ch) return kNoMatch;
        continue;
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (t_ch == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash;
        if (pc(++p) == '*') {
          size_t prev = p - 1;  // the first '*'
          while (pc(++p) == '*') {
          }
          bool at_start = prev == 0 || pat[prev - 1] == '/';
          if (at_start && (p >= pat.size() || pc(p) == '/' || (pc(p) == '\\' && pc(p + 1) == '/'))) {
            if (pc(p) == '/' && dowild(pat, p + 1, text, t) == kMatch) return kMatch;
            match_slash = true;
          } else {
            match_slash = false;  // "**" not between slashes is an ordinary "*"
          }
        } else {
          match_slash = false;
        }
        if (p >= pat.size()) {
          if (!match_slash && text.find('/', t) != std::string_view::npos) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && pc(p) == '/') {
          size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return kNoMatch;
          t = slash;
          break;  // the loop's increment consumes the '/' on both sides
        }
        for (;;) {
          if (t >= text.size()) break;
          MatchResult m = dowild(pat, p, text, t);
          if (m != kNoMatch) {
            if (!match_slash || m != kAbortToStarStar) return m;
          } else if (!match_slash && tc(t) == '/') {
            return kAbortToStarStar;
          }
          ++t;
        }
        return kAbortAll;
      }
      case '[': {
        p_ch = pc(++p);
        if (p_ch == '^') p_ch = '!';
        bool negated = p_ch == '!';
        if (negated) p_ch = pc(++p);
        unsigned char prev_ch = 0;
        bool matched = false;
        do {
          if (p >= pat.size()) return kAbortAll;
          if (p_ch == '\\') {
            p_ch = pc(++p);
            if (p >= pat.size()) return kAbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch && p + 1 < pat.size() && pc(p + 1) != ']') {
            p_ch = pc(++p);
            if (p_ch == '\\') {
              p_ch = pc(++p);
              if (p >= pat.size()) return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // so that prev_ch becomes 0
          } else if (p_ch == '[' && pc(p + 1) == ':') {
            size_t start = p + 2;
            size_t end = pat.find(":]", start);
            if (end == std::string_view::npos) {
              // Not a class after all: a literal '['.
              if (t_ch == '[') matched = true;
            } else {
              if (class_matches(pat.substr(start, end - start), t_ch)) matched = true;
              p = end + 1;
              p_ch = 0;
            }
          } else if (t_ch == p_ch) {
            matched = true;
          }
          prev_ch = p_ch;
          p_ch = pc(++p);
        } while (p < pat.size() && p_ch != ']');
        if (p >= pat.size()) return kAbortAll;
        if (matched == negated || t_ch == '/') return kNoMatch;
        continue;
      }
    }
  }
  return t >= text.size() ? kMatch : kNoMatch;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) { return dowild(pattern, 0, text, 0) == kMatch; }

// ----- ignore files --------------------------------------------------------------------------

namespace {

struct Pattern {
  std::string glob;
  bool negate = false;
  bool dir_only = false;
  bool anchored = false;  // relative to the ignore file's directory; else matched on the base name
};

enum class Decision { None, Ignore, Keep };

struct IgnoreFile {
  std::vector<Pattern> patterns;
  size_t strip = 0;     // bytes of the walk-relative path that lie above this file's directory
  std::string prepend;  // for a parent of the root: the root's path below the parent, with "/"

  Decision decide(std::string_view rel, bool is_dir) const {
    std::string candidate = prepend;
    candidate.append(rel.substr(std::min(strip, rel.size())));
    std::string_view base = candidate;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
    for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
      if (it->dir_only && !is_dir) continue;
      bool hit = it->anchored ? glob_match(it->glob, candidate) : glob_match(it->glob, base);
      if (hit) return it->negate ? Decision::Keep : Decision::Ignore;
    }
    return Decision::None;
  }
};

std::optional<Pattern> parse_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() || line[0] == '#') return std::nullopt;
  // Trailing spaces go unless escaped.
  while (!line.empty() && line.back() == ' ') {
    size_t bs = 0;
    for (size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++bs;
    if (bs % 2 == 1) break;
    line.pop_back();
  }
  Pattern p;
  if (line[0] == '!') {
    p.negate = true;
    line.erase(0, 1);
  } else if (line.size() > 1 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
    line.erase(0, 1);
  }
  if (line.size() > 1 && line.back() == '/') {
    p.dir_only = true;
    line.pop_back();
  }
  if (line.empty() || line == "/") return std::nullopt;
  if (line[0] == '/') {
    p.anchored = true;
    line.erase(0, 1);
  } else if (line.find('/') != std::string::npos) {
    p.anchored = true;
  }
  p.glob = std::move(line);
  return p;
}

// The ignore file `name` of the directory `dir` (a descriptor, or AT_FDCWD with a path): a regular
// file only, opened with no link followed and without waiting (a FIFO in its place is no file of
// rules), read up to a bound.
std::optional<IgnoreFile> load_ignore_file(int dir, const std::string& name) {
  constexpr off_t kMostBytes = off_t{16} << 20;
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMostBytes) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0 && text.size() <= static_cast<size_t>(kMostBytes);) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  IgnoreFile f;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (auto p = parse_line(std::move(line))) f.patterns.push_back(std::move(*p));
  if (f.patterns.empty()) return std::nullopt;
  return f;
}

bool has_git_entry(int dir, const std::string& prefix = {}) {
  struct stat st;
  return ::fstatat(dir, (prefix + ".git").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The ignore files of one directory level, parents of the root included.
struct Level {
  std::optional<IgnoreFile> ignore;     // ".ignore"
  std::optional<IgnoreFile> gitignore;  // ".gitignore"
  bool has_git = false;
};

class Rules {
 public:
  void push(Level level) { levels_.push_back(std::move(level)); }
  void pop() { levels_.pop_back(); }
  size_t depth() const { return levels_.size(); }

  bool ignored(std::string_view rel, bool is_dir) const {
    // ".ignore" files win over ".gitignore" files; deeper files over shallower ones.
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (!it->ignore) continue;
      Decision d = it->ignore->decide(rel, is_dir);
      if (d != Decision::None) return d == Decision::Ignore;
    }
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (it->gitignore) {
        Decision d = it->gitignore->decide(rel, is_dir);
        if (d != Decision::None) return d == Decision::Ignore;
      }
      if (it->has_git) break;  // rules above a repository's root do not reach into it
    }
    return false;
  }

 private:
  std::vector<Level> levels_;
};

// One level's files, of the directory `dir` (a descriptor, or AT_FDCWD with `prefix` its path and
// a slash).
Level load_level(int dir, const std::string& prefix, size_t strip, const std::string& prepend) {
  Level level;
  level.ignore = load_ignore_file(dir, prefix + ".ignore");
  level.gitignore = load_ignore_file(dir, prefix + ".gitignore");
  for (auto* f : {&level.ignore, &level.gitignore}) {
    if (!*f) continue;
    (*f)->strip = strip;
    (*f)->prepend = prepend;
  }
  level.has_git = has_git_entry(dir, prefix);
  return level;
}

// Parents of the root, outermost first, up to and including the enclosing repository's root
// (all of them when there is none); nothing when the root is itself a repository's root. With
// `all`, every parent up to the file-system root (the rules stop ".gitignore" files at a
// repository's root themselves).
std::vector<Level> parent_levels(const stdfs::path& root, bool all) {
  std::vector<Level> levels;
  if (!all && has_git_entry(AT_FDCWD, (root / "").string())) return levels;
  std::error_code ec;
  stdfs::path dir = stdfs::canonical(root, ec);
  if (ec) return levels;
  std::string below = dir.filename().string() + "/";
  for (stdfs::path parent = dir.parent_path(); ; parent = parent.parent_path()) {
    Level level = load_level(AT_FDCWD, (parent / "").string(), 0, below);
    bool stop = level.has_git && !all;
    levels.push_back(std::move(level));
    if (stop || parent == parent.root_path() || parent.empty()) break;
    below = parent.filename().string() + "/" + below;
  }
  return {levels.rbegin(), levels.rend()};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

class Walker {
 public:
  Walker(const stdfs::path& root, const IgnoreWalkHooks& hooks, const std::function<void(const WalkEntry&)>& visit)
      : root_(root), hooks_(hooks), visit_(visit) {}

  void run() {
    for (auto& level : parent_levels(root_, hooks_.all_parent_ignore_files)) rules_.push(std::move(level));
    const int root = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) walk_dir(root, "", false);
  }

 private:
  bool keep(std::string_view rel, bool is_dir) const {
    return hooks_.keep_ignored && hooks_.keep_ignored(rel, is_dir);
  }

  // `only_kept`: inside an ignored directory, where only what the hook keeps is visited. `fd` is
  // the directory, taken over; each below it is opened from it with no link followed, so a
  // directory exchanged for a link meanwhile leads the walk nowhere else.
  void walk_dir(int fd, const std::string& rel_dir, bool only_kept) {
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
      ::close(fd);
      return;
    }
    const stdfs::path dir = rel_dir.empty() ? root_ : root_ / rel_dir;
    rules_.push(load_level(::dirfd(d.get()), "", rel_dir.size(), ""));
    std::vector<std::pair<std::string, bool>> subdirs;  // (path below the root, ignored)
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string rel = rel_dir + std::string(name);
      stdfs::path path = dir / std::string(name);
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      bool is_dir = type == DT_DIR;
      if (name == ".git" && (is_dir || !hooks_.list_git_files)) continue;
      bool ignored = only_kept || rules_.ignored(rel, is_dir);
      if (ignored && !keep(rel, is_dir)) continue;
      if (is_dir) {
        subdirs.emplace_back(std::move(rel), ignored);
        continue;
      }
      stdfs::file_type ft = type == DT_REG   ? stdfs::file_type::regular
                            : type == DT_LNK ? stdfs::file_type::symlink
                                             : stdfs::file_type::unknown;
      visit_(WalkEntry{std::move(rel), std::move(path), ft, ::dirfd(d.get()), e->d_name});
    }
    for (auto& [rel, ignored] : subdirs) {
      // Each level holds a descriptor open: as deep as libgit2 walks, no deeper.
      if (depth_ >= kMaxDirectoryDepth) throw Error::invalid_operation(nested_too_deep_text(rel));
      const std::string name = rel.substr(rel_dir.size());
      const int sub = ::openat(::dirfd(d.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      ++depth_;
      try {
        walk_dir(sub, rel + "/", ignored);
      } catch (...) {
        --depth_;
        throw;
      }
      --depth_;
    }
    d.reset();
    rules_.pop();
  }

  stdfs::path root_;
  size_t depth_ = 0;
  const IgnoreWalkHooks& hooks_;
  const std::function<void(const WalkEntry&)>& visit_;
  Rules rules_;
};

}  // namespace

void walk_ignoring(const stdfs::path& root, const IgnoreWalkHooks& hooks,
                   const std::function<void(const WalkEntry&)>& visit) {
  Walker(root, hooks, visit).run();
}

}  // namespace vornelith::environment
