
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "environment/session_objects.hpp"

namespace vornelith::environment::git_door {

namespace stdfs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> door_log() {
  static auto l = log::get("vornelith::environment::git_door");
  return l;
}

std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// `p` is `dir` or lies below it, by whole components.
bool within(const stdfs::path& p, const stdfs::path& dir) {
  auto pi = p.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    if (di->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

std::optional<stdfs::path> canonical_or_none(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

stdfs::path canonical_or_self(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// A directory libgit2 names ("/x/y/"), canonical, without the final separator.
stdfs::path directory(const char* named) {
  std::string text = named ? named : "";
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return canonical_or_self(text);
}

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(stdfs::symlink_status(p, ec));
}

bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// A directory git would take for a repository's git directory.
bool looks_like_git_dir(const stdfs::path& p) { return is_file(p / "HEAD") && is_dir(p / "objects"); }

// A path named in one of git's link files ("gitdir: x", `commondir`, `gitdir`), relative to
// `base` when relative, resolved; nullopt when unreadable or naming nothing.
std::optional<stdfs::path> named_in(const stdfs::path& file, std::string_view prefix, const stdfs::path& base) {
  std::string text;
  try {
    text = fs::read_file(file);
  } catch (const fs::FsError&) {
    return std::nullopt;
  }
  if (!utf8::is_valid(text) || !text.starts_with(prefix)) return std::nullopt;
  std::string named = trimmed(std::string_view(text).substr(prefix.size()));
  if (named.empty()) return std::nullopt;
  stdfs::path p(named);
  if (p.is_relative()) p = base / p;
  return canonical_or_none(p);
}

// The session a path belongs to, for the log: the worktree's name below the store home's "w",
// else the path.
std::string session_of(const stdfs::path& path, const stdfs::path& store_root) {
  stdfs::path c = canonical_or_self(path);
  if (within(c, store_root / "w")) {
    auto rel = c.lexically_relative(store_root / "w");
    if (!rel.empty()) return "session " + rel.begin()->string();
  }
  return "checkout " + path.string();
}

[[noreturn]] void refuse(const stdfs::path& path, const stdfs::path& store_root, std::string_view why) {
  door_log()->warn("git: refused the git directory of {} ({}): {}", session_of(path, store_root), path.string(), why);
  throw Error::git(fmt::format("Refused to use the git directory of {}: {}", path.string(), why));
}

// A common directory the program made: a repository below the store home (bare, or the `.git` of
// a checkout there) with no repository or checkout between the store home and it (a git
// directory planted inside a store's worktree entry, its object directory or a session worktree
// is not one).
bool is_store(const stdfs::path& common, const stdfs::path& store_root) {
  if (!within(common, store_root) || common == store_root) return false;
  if (is_file(common / "commondir") || !looks_like_git_dir(common)) return false;
  stdfs::path start = common.parent_path();
  if (common.filename() == ".git") start = start.parent_path();
  for (stdfs::path p = start; p != store_root && within(p, store_root); p = p.parent_path()) {
    std::error_code ec;
    if (is_file(p / "HEAD") || stdfs::exists(stdfs::symlink_status(p / ".git", ec))) return false;
  }
  return true;
}

// Checks a linked worktree's git directory `git_dir` (canonical) read from `worktree`'s `.git`
// (or opened directly when `worktree` is empty); the layout.
Layout linked(const stdfs::path& path, const stdfs::path& worktree, const stdfs::path& git_dir, bool strict,
              const stdfs::path& store_root) {
  Layout out;
  out.work_tree = worktree;
  out.git_dir = git_dir;
  std::optional<stdfs::path> common;
  if (is_file(git_dir / "commondir")) {
    common = named_in(git_dir / "commondir", "", git_dir);
    if (!common) refuse(path, store_root, "its commondir file names no directory");
  }
  if (!strict) {
    out.common_dir = common.value_or(git_dir);
  } else {
    if (git_dir.parent_path().filename() != "worktrees")
      refuse(path, store_root, fmt::format("{} is no worktree entry of a store", git_dir.string()));
    const stdfs::path store = git_dir.parent_path().parent_path();
    if (!is_store(store, store_root))
      refuse(path, store_root, fmt::format("{} is not a store of {}", store.string(), store_root.string()));
    if (!common || *common != store)
      refuse(path, store_root,
             fmt::format("its commondir names {}, not its store {}", common ? common->string() : "nothing",
                         store.string()));
    if (!worktree.empty()) {
      auto back = named_in(git_dir / "gitdir", "", git_dir);
      auto own = canonical_or_none(worktree / ".git");
      if (!back || !own || *back != *own)
        refuse(path, store_root, fmt::format("its worktree entry {} names another worktree", git_dir.string()));
    }
    out.common_dir = store;
  }
  if (out.common_dir != out.git_dir && is_dir(git_dir / "objects")) out.own_objects = git_dir / "objects";
  return out;
}

}  // namespace

namespace {

// The layout, or nullopt when there is no repository at `path`.
std::optional<Layout> layout_or_none(const stdfs::path& path) {
  const stdfs::path store_root = canonical_or_self(paths::store_home());
  const stdfs::path at = canonical_or_self(path.is_relative() ? stdfs::absolute(path) : path);
  // Below the store home everything is the program's: its stores and their session worktrees.
  const bool strict = within(at, store_root);
  const stdfs::path dot_git = at / ".git";
  std::error_code ec;
  auto dot_status = stdfs::symlink_status(dot_git, ec);
  if (stdfs::is_regular_file(dot_status)) {
    auto git_dir = named_in(dot_git, "gitdir: ", at);
    if (!git_dir) refuse(path, store_root, "its .git file names no directory");
    return linked(path, at, *git_dir, strict, store_root);
  }
  if (stdfs::exists(dot_status)) {
    auto git_dir = canonical_or_none(dot_git);
    // Below the store home a `.git` directory is only a store's own checkout.
    if (strict && (!stdfs::is_directory(dot_status) || !git_dir || !is_store(*git_dir, store_root)))
      refuse(path, store_root, "its .git is neither a store's nor the file naming its worktree entry");
    if (!git_dir || !looks_like_git_dir(*git_dir)) return std::nullopt;
    if (is_file(*git_dir / "commondir")) return linked(path, at, *git_dir, false, store_root);
    return Layout{at, *git_dir, *git_dir, std::nullopt};
  }
  if (looks_like_git_dir(at)) {
    if (is_file(at / "commondir")) return linked(path, {}, at, strict, store_root);
    if (strict && !is_store(at, store_root))
      refuse(path, store_root, fmt::format("{} is not a store of {}", at.string(), store_root.string()));
    return Layout{{}, at, at, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

Layout layout_of(const stdfs::path& path) {
  if (auto layout = layout_or_none(path)) return std::move(*layout);
  throw Error::git("Not a git repository: " + path.string());
}

void check_opened(const stdfs::path& path, git_repository* repo) {
  Layout layout = layout_of(path);
  const stdfs::path git_dir = directory(git_repository_path(repo));
  const stdfs::path common = directory(git_repository_commondir(repo));
  if (git_dir != layout.git_dir || common != layout.common_dir) {
    const stdfs::path store_root = canonical_or_self(paths::store_home());
    refuse(path, store_root,
           fmt::format("libgit2 opened {} with the common directory {}, the checkout names {} with {}",
                       git_dir.string(), common.string(), layout.git_dir.string(), layout.common_dir.string()));
  }
}

git_repository* open_checked(const stdfs::path& path) {
  git2_init();
  git_repository* raw = nullptr;
  int rc = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc < 0) throw Error::git(fmt::format("Failed to open repository: {}", git2_message(rc)));
  RepoPtr repo(raw);
  check_opened(path, raw);
  keep_own_objects(raw);
  return repo.release();
}

void keep_own_objects(git_repository* repo) {
  if (git_repository_is_worktree(repo) != 1) return;
  // Only a session worktree's: the store home holds the program's stores and nothing else.
  if (!within(directory(git_repository_commondir(repo)), canonical_or_self(paths::store_home()))) return;
  session_objects::keep(repo);
}

namespace {

std::vector<std::string> program_options() {
  return {"-c", "core.fsmonitor=false",          "-c", "core.pager=cat",
                 "-c", "protocol.allow=never",          "-c", "protocol.https.allow=always",
                 "-c", "protocol.ssh.allow=always",     "-c", "protocol.file.allow=always",
                 "-c", "protocol.ext.allow=never",      "-c", "protocol.fd.allow=never",
                 "-c", "protocol.git.allow=never",      "-c", "protocol.http.allow=never"};
}

}  // namespace

int open_ext(git_repository** out, const char* path, unsigned int flags, const char* ceiling_dirs) {
  *out = nullptr;
  git2_init();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_ext(&raw, path, flags, ceiling_dirs); rc != 0) return rc;
  RepoPtr repo(raw);
  try {
    const char* workdir = git_repository_workdir(raw);
    std::string at = workdir ? workdir : git_repository_path(raw);
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    check_opened(at, raw);
    keep_own_objects(raw);
  } catch (const Error& e) {
    git_error_set_str(GIT_ERROR_REPOSITORY, e.message().c_str());
    return GIT_ERROR;
  }
  *out = repo.release();
  return 0;
}

int open(git_repository** out, const char* path) {
  return open_ext(out, path, GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
}

ProgramRun program_run(const Layout& layout) {
  ProgramRun run;
  run.options = program_options();
  run.env["GIT_DIR"] = layout.git_dir.string();
  run.env["GIT_COMMON_DIR"] = layout.common_dir.string();
  run.env["GIT_WORK_TREE"] =
      layout.work_tree.empty() ? std::nullopt : std::optional<std::string>(layout.work_tree.string());
  // The session's own objects go into the store first; git then reads the store's alone.
  if (layout.own_objects && within(layout.common_dir, canonical_or_self(paths::store_home())))
    session_objects::keep_into(*layout.own_objects, layout.common_dir);
  for (const char* name :
       {"GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_NAMESPACE"})
    run.env[name] = std::nullopt;
  return run;
}

ProgramRun program_run(const stdfs::path& path) {
  if (auto layout = layout_or_none(path)) return program_run(*layout);
  // No repository here: git may look at this directory only, not at the ones above it.
  ProgramRun run;
  run.options = program_options();
  run.env["GIT_CEILING_DIRECTORIES"] = canonical_or_self(stdfs::absolute(path)).parent_path().string();
  return run;
}

}  // namespace vornelith::environment::git_door
