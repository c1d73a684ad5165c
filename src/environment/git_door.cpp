
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/file_stamp.hpp"
#include "common/helper_threads.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/gitlinks.hpp"
#include "environment/door_trace.hpp"
#include "environment/git_config_includes.hpp"
#include "environment/git_door.hpp"
#include "environment/fifo_wait.hpp"
#include "environment/agent_entry.hpp"
#include "environment/git_links.hpp"
#include "environment/object_pack.hpp"
#include "environment/ref_lock_wait.hpp"
#include "environment/session_objects.hpp"
#include "environment/sessions_view.hpp"
#include "environment/store_objects.hpp"

#include <git2/sys/mempack.h>
#include <git2/sys/repository.h>
#include <git2/sys/odb_backend.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace vornelith::environment::git_door {

namespace stdfs = std::filesystem;
using door_trace::Level;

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

// Every file the layout's check looks at is stamped first (door_trace), so that its verdict can
// stand until one of them changes.
std::optional<stdfs::path> canonical_or_none(const stdfs::path& p) {
  door_trace::note(p, Level::Identity, true);
  return fs::resolved_path(p);
}

// A path that exists whole, as nearly every one the door is asked about does, is resolved at
// once: weakly_canonical first looks at every leading part of the path, which each opening of a
// repository paid a dozen times over.
stdfs::path canonical_or_self(const stdfs::path& p) {
  door_trace::note(p, Level::Identity, true);
  if (p.has_filename()) {
    if (auto resolved = fs::resolved_path(p)) return std::move(*resolved);
  }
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

// What is at `p` itself (0: nothing), no link followed.
mode_t mode_at(const stdfs::path& p) {
  struct stat st {};
  door_trace::note(p, Level::Shape, false, &st);
  return st.st_mode;
}

bool is_file(const stdfs::path& p) { return S_ISREG(mode_at(p)); }

bool is_dir(const stdfs::path& p) {
  door_trace::note(p, Level::Shape, true);
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// A directory git would take for a repository's git directory.
bool looks_like_git_dir(const stdfs::path& p) { return is_file(p / "HEAD") && is_dir(p / "objects"); }

// A path named in one of git's link files ("gitdir: x", `commondir`, `gitdir`), relative to
// `base` when relative, resolved; nullopt when unreadable or naming nothing.
std::optional<stdfs::path> named_in(const stdfs::path& file, std::string_view prefix, const stdfs::path& base) {
  std::string text;
  door_trace::note(file, Level::Full, true);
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
    if (is_file(p / "HEAD") || mode_at(p / ".git") != 0) return false;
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
  if (out.common_dir != out.git_dir &&
      (is_dir(git_dir / "objects") ||
       is_dir(store_refs::agent_objects_place(out.common_dir, git_dir.filename().string()))))
    out.own_objects = git_dir / "objects";  // keep_into brings the agent's place with it
  return out;
}

}  // namespace

// A session's layout from the program's records.
namespace {

struct Records {
  std::mutex mutex;
  SessionRecords installed;
  // Records found, by short id: a session's worktree, store and entry never change (its row may
  // go, forget_session_record).
  std::map<std::string, SessionRecord, std::less<>> known;
};

Records& records() {
  static Records* r = new Records;  // never destroyed: the entry watch's thread outlives static objects
  return *r;
}

// Verdicts of the check kept with what it looked at: a repository lent by the pool is checked on
// every lend, several times a second for an agent's tool calls, and its files rarely change.
struct Verdicts {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const door_trace::Trace>> kept;
};

Verdicts& verdicts() {
  static Verdicts v;
  return v;
}

constexpr size_t kMostVerdicts = 256;

std::optional<SessionRecord> recorded(std::string_view sid) {
  SessionRecords installed;
  {
    std::lock_guard lock(records().mutex);
    if (auto it = records().known.find(sid); it != records().known.end()) return it->second;
    installed = records().installed;
  }
  if (!installed.lookup) return std::nullopt;
  std::optional<SessionRecord> found;
  try {
    found = installed.lookup(sid);
  } catch (const std::exception& e) {
    door_log()->warn("git: cannot read the record of session {}: {}", sid, e.what());
    return std::nullopt;
  }
  if (!found || found->short_sid != sid) {
    door_trace::not_keepable();  // a session recorded later takes the path over
    return std::nullopt;
  }
  std::lock_guard lock(records().mutex);
  records().known.emplace(std::string(sid), *found);
  return found;
}

// Whether the session's work runs under its walls; a failure to tell counts as walled, which
// costs a road its worktree and never lets one read it unwalled.
bool is_walled(const SessionRecord& record) {
  decltype(SessionRecords::walled) walled;
  {
    std::lock_guard lock(records().mutex);
    walled = records().installed.walled;
  }
  if (!walled) return false;
  try {
    return walled(record);
  } catch (const std::exception& e) {
    door_log()->warn("git: cannot tell whether session {} is sandboxed: {}", record.short_sid, e.what());
    return true;
  }
}

void notice(const SessionRecord& record, const std::string& line) {
  door_log()->warn("git: session {}: {}", record.short_sid, line);
  SessionRecords installed;
  {
    std::lock_guard lock(records().mutex);
    installed = records().installed;
  }
  if (!installed.notice) return;
  try {
    installed.notice(record.session_id, line);
  } catch (const std::exception& e) {
    door_log()->warn("git: cannot write to the log of session {}: {}", record.short_sid, e.what());
  }
}

// A recorded session at `at` (canonical): its worktree root, or its entry in its store.
struct RecordAt {
  SessionRecord record;
  stdfs::path work_tree, store, entry;  // canonical
};

std::optional<RecordAt> record_at(const stdfs::path& at, const stdfs::path& store_root) {
  const bool at_worktree = at.parent_path() == store_root / "w";
  const bool at_entry = !at_worktree && at.parent_path().filename() == "worktrees" && within(at, store_root);
  if (!at_worktree && !at_entry) return std::nullopt;
  const std::string sid = at.filename().string();
  if (!is_short_sid(sid)) return std::nullopt;
  auto record = recorded(sid);
  if (!record) return std::nullopt;
  RecordAt out{*record, canonical_or_self(record->work_tree), canonical_or_self(record->store), {}};
  // A store that is a checkout keeps its repository in its `.git`.
  if (!looks_like_git_dir(out.store) && S_ISDIR(mode_at(out.store / ".git")))
    out.store /= ".git";
  out.entry = out.store / "worktrees" / sid;
  if (at != (at_entry ? out.entry : out.work_tree)) return std::nullopt;
  return out;
}

// `file` is a regular file (not a link) naming `expected` after `prefix`, by its text or where it
// leads.
bool names(const stdfs::path& file, std::string_view prefix, const stdfs::path& base, const stdfs::path& expected) {
  if (!is_file(file)) return false;
  if (auto named = named_in(file, prefix, base); named && *named == expected) return true;
  try {
    std::string text = fs::read_file(file);
    return text.starts_with(prefix) && trimmed(std::string_view(text).substr(prefix.size())) == expected.string();
  } catch (const fs::FsError&) {
    return false;
  }
}

// Where a `.git` directory an agent made in its worktree goes: beside the worktree, out of its
// reach.
stdfs::path aside_path(const stdfs::path& work_tree) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string base = fmt::format("{}.git-moved-{}", work_tree.filename().string(), secs.count());
  stdfs::path candidate = work_tree.parent_path() / base;
  std::error_code ec;
  for (int n = 1; stdfs::exists(stdfs::symlink_status(candidate, ec)) && n < 100; ++n)
    candidate = work_tree.parent_path() / fmt::format("{}-{}", base, n);
  return candidate;
}

// The links the program wrote for the session, as its record says they read: the worktree's
// `.git` file naming the entry, the entry's `gitdir` naming the worktree's `.git` and its
// `commondir` naming the store, and the same two of the agent's own git directory. One found
// changed is written back as libgit2 wrote it, and the session's log says so. `entry_too`: the
// entry's own (the program's alone to write); else only those an agent can write, and only while
// the entry is whole (a session being removed gets none of them back).
void restore_links(const RecordAt& r, bool entry_too = true) {
  const stdfs::path dot_git = r.work_tree / ".git";
  if (!entry_too && !(S_ISREG(mode_at(r.entry / "gitdir")) && S_ISREG(mode_at(r.entry / "commondir")) &&
                      S_ISREG(mode_at(r.entry / "HEAD"))))
    return;
  if (S_ISDIR(mode_at(r.work_tree)) && !names(dot_git, "gitdir: ", r.work_tree, r.entry)) {
    if (S_ISDIR(mode_at(dot_git))) {
      const stdfs::path aside = aside_path(r.work_tree);
      git_links::move_aside(r.work_tree, ".git", aside);
      notice(r.record, fmt::format("moved the .git directory found in the worktree aside to {}", aside.string()));
    }
    git_links::write_link(r.work_tree, ".git", "gitdir: " + r.entry.string() + "/\n");
    notice(r.record, fmt::format("wrote back the git link {} from the program's record", dot_git.string()));
  }
  if (entry_too && !names(r.entry / "gitdir", "", r.entry, dot_git)) {
    git_links::write_link(r.entry, "gitdir", dot_git.string() + "\n");
    notice(r.record, fmt::format("wrote back the git link {} from the program's record", (r.entry / "gitdir").string()));
  }
  if (entry_too && !names(r.entry / "commondir", "", r.entry, r.store)) {
    git_links::write_link(r.entry, "commondir", r.store.string() + "/\n");
    notice(r.record,
           fmt::format("wrote back the git link {} from the program's record", (r.entry / "commondir").string()));
  }
  // The agent's own git directory names the same places, for its own git. A walled step's rules
  // grant it neither read nor write: those links are written back off the walls (the entry's
  // watch, each of the program's steps before its walls, every start).
  if (helper_threads::walled()) return;
  const stdfs::path own = store_refs::agent_entry_place(r.store, r.record.short_sid);
  if (!S_ISDIR(mode_at(own))) return;
  if (!names(own / "gitdir", "", own, dot_git)) {
    git_links::write_link(own, "gitdir", dot_git.string() + "\n");
    notice(r.record, fmt::format("wrote back the git link {} from the program's record", (own / "gitdir").string()));
  }
  if (!names(own / "commondir", "", own, r.store)) {
    git_links::write_link(own, "commondir", r.store.string() + "/\n");
    notice(r.record, fmt::format("wrote back the git link {} from the program's record", (own / "commondir").string()));
  }
}

std::string_view kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  if (S_ISREG(mode)) return "hard link (a file with another name elsewhere)";
  return "special file";
}

// libgit2 renames a lock file onto a name not there yet by link and unlink (a new entry's `HEAD`,
// a first `ORIG_HEAD`), so for that moment both names count two links: looked at again a little
// later, such a file has one name, or none.
bool second_name_passes(const stdfs::path& p) {
  for (int look = 0; look < 20; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) return false;
    if (st.st_nlink == 1) return true;
  }
  return false;
}

// What in a session's entry git would read or write through: a link, FIFO, socket or device where
// git keeps a file or directory (`index`, `HEAD`, `logs/`, `FETCH_HEAD`, the merge and rebase
// state...), or a regular file with another name elsewhere (git appends to logs and writes
// FETCH_HEAD in place). The object directory is left to the keeping of the session's objects,
// which follows no link there. What goes away meanwhile (git's own lock files) is no finding.
std::optional<std::string> unsafe_in_entry(const stdfs::path& entry) {
  auto gone = [](const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  };
  std::vector<stdfs::path> pending{entry};
  while (!pending.empty()) {
    const stdfs::path dir = std::move(pending.back());
    pending.pop_back();
    door_trace::note(dir, Level::Full, false);  // its listing
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const stdfs::path& p = it->path();
      struct stat st {};
      if (!door_trace::note(p, Level::Shape, false, &st)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (dir != entry || p.filename() != "objects") pending.push_back(p);
        continue;
      }
      if (S_ISREG(st.st_mode) && st.st_nlink == 1) continue;
      // git creates its lock files exclusively and never writes through one it found.
      if (S_ISREG(st.st_mode) && p.extension() == ".lock") continue;
      if (S_ISREG(st.st_mode) && second_name_passes(p)) continue;
      return fmt::format("{} is a {}", p.lexically_relative(entry).string(), kind_of(st.st_mode));
    }
    if (ec && !gone(ec)) return fmt::format("{} cannot be listed: {}", dir.string(), ec.message());
  }
  return std::nullopt;
}

// The recorded session's layout, its links written back first; nullopt when neither the entry nor
// the worktree's `.git` is there (no worktree yet).
std::optional<Layout> recorded_layout(const stdfs::path& path, const RecordAt& r, const stdfs::path& store_root) {
  if (!is_store(r.store, store_root))
    refuse(path, store_root, fmt::format("{} is not a store of {}", r.store.string(), store_root.string()));
  if (!S_ISDIR(mode_at(r.entry))) {
    if (mode_at(r.work_tree / ".git") == 0) return std::nullopt;
    refuse(path, store_root, fmt::format("its worktree entry {} is missing", r.entry.string()));
  }
  try {
    restore_links(r);
  } catch (const Error& e) {
    refuse(path, store_root, fmt::format("its git links cannot be written back: {}", e.message()));
  }
  if (auto why = unsafe_in_entry(r.entry)) {
    notice(r.record, fmt::format("refused its worktree entry {}: {} (git keeps regular files and directories "
                                 "there only); the program does no git work for the session until it is removed",
                                 r.entry.string(), *why));
    refuse(path, store_root, fmt::format("in its worktree entry {}: {}", r.entry.string(), *why));
  }
  Layout out{r.work_tree, r.entry, r.store, std::nullopt};
  if (is_dir(r.entry / "objects") || is_dir(store_refs::agent_objects_place(r.store, r.record.short_sid)))
    out.own_objects = r.entry / "objects";  // keep_into brings the agent's place with it
  return out;
}

// The opening itself, of a layout already read: nullopt when libgit2 opened it as the record says,
// else what it opened instead.
// Without `with_work_tree` the repository has none (libgit2 opens it as bare).
std::optional<std::string> open_layout(RepoPtr& repo, const Layout& layout, bool with_work_tree = true) {
  git_repository* raw = nullptr;
  const unsigned flags = GIT_REPOSITORY_OPEN_NO_SEARCH | (with_work_tree ? 0u : unsigned{GIT_REPOSITORY_OPEN_BARE});
  if (int rc = git_repository_open_ext(&raw, layout.git_dir.c_str(), flags, nullptr); rc < 0)
    throw Error::git(fmt::format("Failed to open repository: {}", git2_message(rc)));
  repo.reset(raw);
  // Set only where libgit2 chose another: given the work tree it already has, libgit2 1.5 returns
  // early and leaks the path it made.
  const char* chosen = git_repository_workdir(raw);
  if (with_work_tree && (!chosen || directory(chosen) != layout.work_tree))
    if (int rc = git_repository_set_workdir(raw, layout.work_tree.c_str(), 0); rc < 0)
      throw Error::git(fmt::format("Failed to open repository: {}", git2_message(rc)));
  const stdfs::path git_dir = directory(git_repository_path(raw));
  const stdfs::path common = directory(git_repository_commondir(raw));
  const char* workdir = git_repository_workdir(raw);
  const stdfs::path work_tree = workdir ? directory(workdir) : stdfs::path();
  const stdfs::path expected = with_work_tree ? layout.work_tree : stdfs::path();
  if (git_dir == layout.git_dir && common == layout.common_dir && work_tree == expected) return std::nullopt;
  return fmt::format("libgit2 opened {} with the common directory {} and the work tree {}, the session's record "
                     "names {} with {} and {}",
                     git_dir.string(), common.string(), work_tree.string(), layout.git_dir.string(),
                     layout.common_dir.string(), layout.work_tree.string());
}

// libgit2's repository of a recorded session: its entry opened, the recorded work tree set, and
// each directory compared with the record after opening (a link rewritten meanwhile is caught).
git_repository* open_recorded(const stdfs::path& path, const RecordAt& r, const stdfs::path& store_root) {
  auto layout = recorded_layout(path, r, store_root);
  if (!layout) throw Error::git("Not a git repository: " + path.string());
  RepoPtr repo;
  // Its work tree only on a thread under its own walls (a walled step's, or one it started).
  const bool under_its_walls = helper_threads::walled_for() == r.record.short_sid;
  if (auto wrong = open_layout(repo, *layout, under_its_walls || !is_walled(r.record))) refuse(path, store_root, *wrong);
  keep_own_objects(repo.get());
  ref_lock_wait::install(repo.get());
  return repo.release();
}

}  // namespace

void set_session_records(SessionRecords installed) {
  {
    std::lock_guard lock(records().mutex);
    records().installed = std::move(installed);
    records().known.clear();
  }
  // The verdicts were reached with other records, or none.
  std::lock_guard lock(verdicts().mutex);
  verdicts().kept.clear();
}

void tell_session(std::string_view short_sid, const std::string& line) {
  if (auto record = recorded(short_sid)) notice(*record, line);
}

std::optional<SessionRecord> session_record(std::string_view short_sid) { return recorded(short_sid); }

bool write_back_links(const stdfs::path& work_tree, bool entry_too) {
  return write_back_links(work_tree, paths::store_home(), entry_too);
}

bool write_back_links(const stdfs::path& work_tree, const stdfs::path& store_home, bool entry_too) {
  const stdfs::path store_root = canonical_or_self(store_home);
  auto r = record_at(canonical_or_self(work_tree), store_root);
  if (!r || !S_ISDIR(mode_at(r->entry)) || !S_ISDIR(mode_at(r->work_tree))) return false;
  restore_links(*r, entry_too);
  return true;
}

void forget_session_record(std::string_view short_sid) {
  {
    std::lock_guard lock(records().mutex);
    if (auto it = records().known.find(short_sid); it != records().known.end()) records().known.erase(it);
  }
  // Verdicts reached with that record.
  std::lock_guard lock(verdicts().mutex);
  verdicts().kept.clear();
}

std::optional<SessionRecord> session_record_of(const stdfs::path& path) {
  const stdfs::path store_root = canonical_or_self(paths::store_home());
  const stdfs::path at = canonical_or_self(path.is_relative() ? stdfs::absolute(path) : path);
  auto r = record_at(at, store_root);
  if (!r) return std::nullopt;
  SessionRecord out = r->record;
  out.work_tree = r->work_tree;
  out.store = r->store;
  return out;
}

namespace {

// The layout, or nullopt when there is no repository at `path`.
std::optional<Layout> layout_or_none(const stdfs::path& path) {
  const stdfs::path store_root = canonical_or_self(paths::store_home());
  const stdfs::path at = canonical_or_self(path.is_relative() ? stdfs::absolute(path) : path);
  if (auto r = record_at(at, store_root)) return recorded_layout(path, *r, store_root);
  // Below the store home everything is the program's: its stores and their session worktrees.
  const bool strict = within(at, store_root);
  const stdfs::path dot_git = at / ".git";
  const mode_t dot_mode = mode_at(dot_git);
  if (S_ISREG(dot_mode)) {
    auto git_dir = named_in(dot_git, "gitdir: ", at);
    if (!git_dir) refuse(path, store_root, "its .git file names no directory");
    return linked(path, at, *git_dir, strict, store_root);
  }
  if (dot_mode != 0) {
    auto git_dir = canonical_or_none(dot_git);
    // Below the store home a `.git` directory is only a store's own checkout.
    if (strict && (!S_ISDIR(dot_mode) || !git_dir || !is_store(*git_dir, store_root)))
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

namespace {

// The layout check of a repository libgit2 opened; the layout it found.
Layout check_opened_now(const stdfs::path& path, git_repository* repo) {
  Layout layout = layout_of(path);
  const stdfs::path git_dir = directory(git_repository_path(repo));
  const stdfs::path common = directory(git_repository_commondir(repo));
  const stdfs::path store_root = canonical_or_self(paths::store_home());
  if (git_dir != layout.git_dir || common != layout.common_dir) {
    refuse(path, store_root,
           fmt::format("libgit2 opened {} with the common directory {}, the checkout names {} with {}",
                       git_dir.string(), common.string(), layout.git_dir.string(), layout.common_dir.string()));
  }
  // Below the store home the work tree is the one asked for (a `core.worktree` of a repository an
  // agent named would point libgit2 elsewhere); a project's own checkout keeps its own setting.
  // One opened with none (a walled session's, off its walls) reads no work tree at all.
  const char* workdir = git_repository_workdir(repo);
  if (!layout.work_tree.empty() && within(layout.work_tree, store_root) &&
      (workdir ? directory(workdir) != layout.work_tree : git_repository_is_bare(repo) != 1)) {
    refuse(path, store_root,
           fmt::format("libgit2 opened the work tree {}, the checkout is {}", workdir ? workdir : "(none)",
                       layout.work_tree.string()));
  }
  return layout;
}

}  // namespace

void check_opened(const stdfs::path& path, git_repository* repo) {
  if (path.is_relative()) {
    check_opened_now(path, repo);
    return;
  }
  const char* workdir = git_repository_workdir(repo);
  // The check is of the path asked for, the directories libgit2 holds and the store home.
  const std::string key = fmt::format("{}\n{}\n{}\n{}\n{}", path.string(), git_repository_path(repo),
                                      git_repository_commondir(repo), workdir ? workdir : "",
                                      paths::store_home().string());
  std::shared_ptr<const door_trace::Trace> kept;
  {
    std::lock_guard lock(verdicts().mutex);
    if (auto it = verdicts().kept.find(key); it != verdicts().kept.end()) kept = it->second;
  }
  if (kept && door_trace::unchanged(*kept)) return;
  auto trace = std::make_shared<door_trace::Trace>();
  Layout layout;
  try {
    door_trace::Scope scope(*trace);
    layout = check_opened_now(path, repo);
  } catch (...) {
    std::lock_guard lock(verdicts().mutex);
    verdicts().kept.erase(key);
    throw;
  }
  const bool keep = door_trace::settle(*trace, {layout.work_tree, layout.git_dir});
  std::lock_guard lock(verdicts().mutex);
  if (!keep) {
    verdicts().kept.erase(key);
    return;
  }
  if (verdicts().kept.size() >= kMostVerdicts) verdicts().kept.clear();
  verdicts().kept[key] = std::move(trace);
}

git_repository* open_checked(const stdfs::path& path) {
  git2_init();
  {
    const stdfs::path store_root = canonical_or_self(paths::store_home());
    if (auto r = record_at(canonical_or_self(path.is_relative() ? stdfs::absolute(path) : path), store_root))
      return open_recorded(path, *r, store_root);
  }
  git_repository* raw = nullptr;
  int rc = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc < 0) throw Error::git(fmt::format("Failed to open repository: {}", git2_message(rc)));
  RepoPtr repo(raw);
  check_opened(path, raw);
  keep_own_objects(raw);
  ref_lock_wait::install(raw);
  return repo.release();
}

std::optional<stdfs::path> own_objects_of(git_repository* repo) {
  if (git_repository_is_worktree(repo) != 1) return std::nullopt;
  // Only a session worktree's: the store home holds the program's stores and nothing else.
  const stdfs::path common = directory(git_repository_commondir(repo));
  if (!within(common, canonical_or_self(paths::store_home()))) return std::nullopt;
  auto own = session_objects::dir_of(repo);
  // A worktree the user added to a checkout that is a store is none of the sessions'.
  if (!own || !store_objects::names_session(common, own->parent_path().filename().string())) return std::nullopt;
  return own;
}

void keep_own_objects(git_repository* repo) {
  auto own = own_objects_of(repo);
  if (!own) {
    // A store's own handle reads every session's directory only when a look-up gets there.
    if (git_repository_is_worktree(repo) != 1 &&
        within(directory(git_repository_commondir(repo)), canonical_or_self(paths::store_home())))
      store_objects::scope_to_store(repo);
    return;
  }
  session_objects::keep_into(*own, git_repository_commondir(repo));
  // From here on the session's: what it writes goes into its own objects, and it reads those and
  // the shared history alone.
  const std::string sid = own->parent_path().filename().string();
  if (store_objects::is_session_name(sid)) store_objects::scope_to_session(repo, sid);
}

namespace {

std::vector<std::string> program_options() {
  return {"-c", "core.fsmonitor=false",          "-c", "core.pager=cat",
                 // A nested repository's own files are never looked at (that would run its monitor
                 // and filters from its own configuration); its commit still is.
                 "-c", "diff.ignoreSubmodules=dirty",   "-c", "status.submoduleSummary=false",
                 "-c", "submodule.recurse=false",       "-c", "fetch.recurseSubmodules=false",
                 "-c", "push.recurseSubmodules=no",
                 "-c", "protocol.allow=never",          "-c", "protocol.https.allow=always",
                 "-c", "protocol.ssh.allow=always",     "-c", "protocol.file.allow=always",
                 "-c", "protocol.ext.allow=never",      "-c", "protocol.fd.allow=never",
                 "-c", "protocol.git.allow=never",      "-c", "protocol.http.allow=never"};
}

}  // namespace

int open_ext(git_repository** out, const char* path, unsigned int flags, const char* ceiling_dirs) {
  *out = nullptr;
  git2_init();
  try {
    const stdfs::path store_root = canonical_or_self(paths::store_home());
    const stdfs::path asked(path);
    if (auto r = record_at(canonical_or_self(asked.is_relative() ? stdfs::absolute(asked) : asked), store_root)) {
      *out = open_recorded(asked, *r, store_root);
      return 0;
    }
  } catch (const Error& e) {
    git_error_set_str(GIT_ERROR_REPOSITORY, e.message().c_str());
    return e.message().starts_with("Not a git repository") ? GIT_ENOTFOUND : GIT_ERROR;
  }
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_ext(&raw, path, flags, ceiling_dirs); rc != 0) return rc;
  RepoPtr repo(raw);
  try {
    // The path asked for, not the work tree libgit2 chose from what the links say; a search
    // upwards is checked where it found the repository.
    std::string at = path;
    if (!(flags & GIT_REPOSITORY_OPEN_NO_SEARCH)) {
      const char* workdir = git_repository_workdir(raw);
      at = workdir ? workdir : git_repository_path(raw);
    }
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    check_opened(at, raw);
    keep_own_objects(raw);
    ref_lock_wait::install(raw);
  } catch (const Error& e) {
    git_error_set_str(GIT_ERROR_REPOSITORY, e.message().c_str());
    return GIT_ERROR;
  }
  *out = repo.release();
  return 0;
}

int open_worktree_entry(git_repository** out, git_repository* store, std::string_view name) {
  *out = nullptr;
  git2_init();
  const stdfs::path entry = directory(git_repository_commondir(store)) / "worktrees" / std::string(name);
  if (session_record_of(entry)) return open_ext(out, entry.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  // No session recorded by that name: libgit2 finds the work tree from the entry, and the door
  // checks it as any checkout of a store below the store home.
  git_worktree* raw_wt = nullptr;
  if (int rc = git_worktree_lookup(&raw_wt, store, std::string(name).c_str()); rc != 0) return rc;
  WorktreePtr wt(raw_wt);
  git_repository* raw = nullptr;
  if (int rc = git_repository_open_from_worktree(&raw, wt.get()); rc != 0) return rc;
  RepoPtr repo(raw);
  try {
    if (within(entry, canonical_or_self(paths::store_home()))) {
      const char* workdir = git_repository_workdir(raw);
      std::string at = workdir ? workdir : git_repository_path(raw);
      while (at.size() > 1 && at.back() == '/') at.pop_back();
      check_opened(at, raw);
    }
    keep_own_objects(raw);
    ref_lock_wait::install(raw);
  } catch (const Error& e) {
    git_error_set_str(GIT_ERROR_REPOSITORY, e.message().c_str());
    return GIT_ERROR;
  }
  *out = repo.release();
  return 0;
}

namespace {

// A database of the loose objects in `dir` alone.
OdbPtr loose_objects(const stdfs::path& dir) {
  git_odb_backend* backend = nullptr;
  if (int rc = git_odb_backend_loose(&backend, dir.c_str(), -1, 0, 0, 0); rc < 0)
    throw Error::git(fmt::format("Failed to open the store's objects: {}", git2_message(rc)));
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) {
    backend->free(backend);
    throw Error::git(fmt::format("Failed to open the store's objects: {}", git2_message(rc)));
  }
  OdbPtr odb(raw);
  if (int rc = git_odb_add_backend(raw, backend, 1); rc < 0) {
    backend->free(backend);
    throw Error::git(fmt::format("Failed to open the store's objects: {}", git2_message(rc)));
  }
  return odb;
}

// Writes a walled step's objects into the store while the step goes on, as the unwalled staging
// writes them: on threads of the program's own (the store is read-only under the walls), started
// once by a caller outside the walls and kept, each object written from the step's copy of its
// bytes and named again from them. The first objects of a step go loose, each looked up first in
// what the session holds, its directory and the shared history (without reading a pack directory
// again for every object it lacks; a copy in the store's own objects is none of the session's,
// the user's gc may drop it); from the kPackFrom-th on, or all when the step says that many come
// (a first checkpoint of many files), into one pack, made whole when the step's writing is over,
// each looked up in those packs alone (a miss in a loose directory costs a system call; an object
// found loose is only kept once more): a loose file each cost a temporary file, a link and an unlink in a fan-out
// directory whose lock the threads waited on, and the next maintenance packed them all again.
// Objects come and go in batches, and what waits is bounded: a step that hands over faster than
// the threads write waits.
class StoreWriter final : public StepBlobSink {
 public:
  // Into the session's own objects (store_objects.hpp).
  StoreWriter(stdfs::path git_dir, std::string short_sid)
      : git_dir_(std::move(git_dir)), sid_(std::move(short_sid)), dir_(store_objects::ensure_session(git_dir_, sid_)) {}
  ~StoreWriter() {
    try {
      finish();
    } catch (const std::exception&) {
      // The step has failed already: its own error goes out.
    }
  }
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Started, from outside the walls, before the first step that writes through them.
  static void start_threads() {
    std::call_once(pool().started, [] {
      for (size_t i = 0; i < kThreads; ++i) std::thread(run, i).detach();
    });
  }

  // A copy of an object the step's database took.
  void add(const git_oid& id, const void* data, size_t len, git_object_t type) {
    std::vector<Object> batch(1);
    batch[0].id = id;
    batch[0].type = type;
    batch[0].data.assign(static_cast<const char*>(data), len);
    push(std::move(batch));
  }

  void expect(size_t count) override {
    std::lock_guard lock(mutex_);
    if (count >= kPackFrom) pack_all_ = true;
  }

  void add(std::vector<NewBlob>& blobs) override {
    if (blobs.empty()) return;
    std::vector<Object> batch(blobs.size());
    for (size_t i = 0; i < blobs.size(); ++i) {
      batch[i].id = blobs[i].id;
      batch[i].type = GIT_OBJECT_BLOB;
      batch[i].data = std::move(blobs[i].bytes);
    }
    blobs.clear();
    push(std::move(batch));
  }

  // Once every object added is in the store (its pack, if any, whole under its name); throws the
  // first failure.
  void finish() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    if (failed_.empty() && pack_) {
      try {
        pack_->commit();
      } catch (const Error& e) {
        failed_ = e.message();
      }
      pack_.reset();
    }
    // What went loose, into a repack's view made before the step (its pack did so itself).
    store_objects::link_into_running_view(dir_, loose_);
    loose_.clear();
    if (!failed_.empty()) {
      std::string why = std::move(failed_);
      failed_.clear();
      throw Error::git("Failed to keep the step's objects: " + why);
    }
  }

 private:
  static constexpr size_t kThreads = 3;
  static constexpr size_t kPackFrom = 1000;
  // Bytes handed over and not yet written past which the step waits.
  static constexpr size_t kMostWaiting = size_t{64} << 20;
  struct Object {
    git_oid id{};
    git_object_t type = GIT_OBJECT_INVALID;
    std::string data;
    bool packed = false;
  };
  struct Batch {
    StoreWriter* writer = nullptr;
    std::vector<Object> objects;
    size_t bytes = 0;
  };
  struct Pool {
    std::once_flag started;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Batch> queue;
  };
  static Pool& pool() {
    static auto* p = new Pool;  // its threads outlive every static
    return *p;
  }

  void push(std::vector<Object> objects) {
    Batch batch;
    batch.writer = this;
    for (const Object& o : objects) batch.bytes += o.data.size();
    {
      std::unique_lock lock(mutex_);
      // One batch always goes, however large: the threads take it whole.
      drained_.wait(lock, [&] { return waiting_bytes_ == 0 || waiting_bytes_ + batch.bytes <= kMostWaiting; });
      for (Object& o : objects) o.packed = pack_all_ || ++added_ > kPackFrom;
      ++pending_;
      waiting_bytes_ += batch.bytes;
    }
    batch.objects = std::move(objects);
    {
      std::lock_guard lock(pool().mutex);
      pool().queue.push_back(std::move(batch));
    }
    pool().ready.notify_one();
  }

  static void run(size_t thread) {
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(pool().mutex);
        pool().ready.wait(lock, [] { return !pool().queue.empty(); });
        batch = std::move(pool().queue.front());
        pool().queue.pop_front();
      }
      batch.writer->write(batch, thread);
    }
  }

  void write(Batch& batch, size_t thread) {
    std::string why;
    try {
      if (failed()) throw Error::git("");
      for (Object& object : batch.objects) {
        write_one(object, thread);
        std::string().swap(object.data);
      }
    } catch (const Error& e) {
      why = e.message();
    } catch (const std::exception& e) {
      why = e.what();
    }
    // Both told under the lock: once the last batch is counted out, finish() may return and the
    // writer (on the step's stack) be gone, so nothing of it is touched after the lock is let go.
    std::lock_guard lock(mutex_);
    if (failed_.empty()) failed_ = why;
    waiting_bytes_ -= batch.bytes;
    drained_.notify_all();
    if (--pending_ == 0) done_.notify_all();
  }

  void write_one(const Object& object, size_t thread) {
    if (object.packed) {
      // Named again from its bytes: the pack takes the name it is given.
      git_oid named{};
      if (int rc = git_odb_hash(&named, object.data.data(), object.data.size(), object.type); rc < 0)
        throw Error::git(git2_message(rc));
      if (!git_oid_equal(&named, &object.id)) throw Error::git("an object is not what its name says");
      if (git_odb_exists_ext(store_packs(), &object.id, GIT_ODB_LOOKUP_NO_REFRESH)) return;
      ObjectPack* pack = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (!pack_) pack_ = std::make_unique<ObjectPack>(dir_, kThreads);
        pack = pack_.get();
      }
      pack->add(thread, object.id, object.data, object.type);
    } else if (!git_odb_exists_ext(store(), &object.id, GIT_ODB_LOOKUP_NO_REFRESH)) {
      OdbPtr loose = loose_objects(dir_);
      git_oid written{};
      if (int rc = git_odb_write(&written, loose.get(), object.data.data(), object.data.size(), object.type); rc < 0)
        throw Error::git(git2_message(rc));
      if (!git_oid_equal(&written, &object.id)) throw Error::git("an object is not what its name says");
      std::lock_guard lock(mutex_);
      loose_.push_back(object.id);
    }
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return !failed_.empty();
  }

  // What the session holds (its directory, the shared history): an object only the store's own
  // objects hold is written all the same, as the user's gc may drop that copy.
  git_odb* store() {
    std::call_once(store_once_, [&] { store_ = store_objects::sandbox_odb(git_dir_, sid_); });
    return store_.get();
  }
  git_odb* store_packs() {
    std::call_once(packs_once_, [&] { packs_ = store_objects::session_packs_odb(git_dir_, sid_); });
    return packs_.get();
  }

  const stdfs::path git_dir_;
  const std::string sid_;
  const stdfs::path dir_;
  std::once_flag store_once_, packs_once_;
  OdbPtr store_, packs_;
  std::mutex mutex_;
  std::condition_variable done_, drained_;
  size_t pending_ = 0;  // batches
  size_t added_ = 0;    // objects
  size_t waiting_bytes_ = 0;
  bool pack_all_ = false;
  std::unique_ptr<ObjectPack> pack_;  // made by the first object packed; written by thread number
  std::vector<git_oid> loose_;        // written loose
  std::string failed_;
};

// The objects a walled step writes are held in memory (for the step's own reads), up to `budget`
// bytes, and go to the store through `writer`: no copy through the session's object directory,
// which the keep would read, check and write again. Past the budget (a first checkpoint of many
// files) they go to that directory (the memory backend refuses, the loose one takes them) and are
// kept from there.
// The blobs a walled step handed its writer past its database (StepBlobSink), by their headers
// alone: the step's database answers for them (libgit2 checks that an index entry's blob exists)
// without holding their bytes. Shared with the backend that answers, which the database may
// outlive the step by.
struct HandedHeaders {
  std::mutex mutex;
  std::unordered_map<git_oid, size_t, OidKeyHash, OidKeyEqual> sizes;
  std::optional<size_t> size_of(const git_oid& id) {
    std::lock_guard lock(mutex);
    auto it = sizes.find(id);
    if (it == sizes.end()) return std::nullopt;
    return it->second;
  }
};

struct HandedBackend {
  git_odb_backend parent;  // first: libgit2 hands back its address
  std::shared_ptr<HandedHeaders> headers;
};

git_odb_backend* handed_backend(std::shared_ptr<HandedHeaders> headers) {
  auto* self = new HandedBackend{};
  git_odb_init_backend(&self->parent, GIT_ODB_BACKEND_VERSION);
  self->headers = std::move(headers);
  self->parent.read_header = [](size_t* len, git_object_t* type, git_odb_backend* b, const git_oid* id) {
    auto size = reinterpret_cast<HandedBackend*>(b)->headers->size_of(*id);
    if (!size) return static_cast<int>(GIT_ENOTFOUND);
    *len = *size;
    *type = GIT_OBJECT_BLOB;
    return 0;
  };
  self->parent.exists = [](git_odb_backend* b, const git_oid* id) {
    return reinterpret_cast<HandedBackend*>(b)->headers->size_of(*id) ? 1 : 0;
  };
  self->parent.free = [](git_odb_backend* b) { delete reinterpret_cast<HandedBackend*>(b); };
  return &self->parent;
}

// The sink a walled step's staging hands its blobs to: their headers noted, their bytes to the
// step's writer.
class HandedSink final : public StepBlobSink {
 public:
  HandedSink(StoreWriter& writer, std::shared_ptr<HandedHeaders> headers)
      : writer_(writer), headers_(std::move(headers)) {}
  void expect(size_t count) override {
    writer_.expect(count);
    std::lock_guard lock(headers_->mutex);
    headers_->sizes.reserve(headers_->sizes.size() + count);
  }
  void add(std::vector<NewBlob>& blobs) override {
    {
      std::lock_guard lock(headers_->mutex);
      for (const NewBlob& b : blobs) headers_->sizes.emplace(b.id, b.bytes.size());
    }
    writer_.add(blobs);
  }

 private:
  StoreWriter& writer_;
  std::shared_ptr<HandedHeaders> headers_;
};

struct StepObjects {
  git_odb_backend* memory = nullptr;
  git_odb_backend* overflow = nullptr;  // the session's directory (none with everything in memory)
  StoreWriter* writer = nullptr;
  std::shared_ptr<HandedHeaders> handed = std::make_shared<HandedHeaders>();
  std::mutex mutex;
  size_t bytes = 0;
  size_t budget = 0;
};
constexpr size_t kStepMemoryBytes = size_t{64} << 20;
// The memory backend's own write, the same function for every one.
using WriteFn = int (*)(git_odb_backend*, const git_oid*, const void*, size_t, git_object_t);
std::atomic<WriteFn> memory_write{nullptr};

// The steps' memory backends and what each holds: a step's own threads (the staging's readers)
// write through it too.
struct MemoryBackends {
  std::mutex mutex;
  std::map<const git_odb_backend*, StepObjects*> objects;
};
MemoryBackends& memory_backends() {
  static MemoryBackends m;
  return m;
}

StepObjects* step_objects_of(const git_odb_backend* backend) {
  std::lock_guard lock(memory_backends().mutex);
  auto it = memory_backends().objects.find(backend);
  return it == memory_backends().objects.end() ? nullptr : it->second;
}

int write_in_memory(git_odb_backend* backend, const git_oid* id, const void* data, size_t len, git_object_t type) {
  StepObjects* objects = step_objects_of(backend);
  const WriteFn write = memory_write.load(std::memory_order_relaxed);
  if (!objects) return write(backend, id, data, len, type);
  std::lock_guard lock(objects->mutex);
  if (len > objects->budget - std::min(objects->budget, objects->bytes)) return GIT_PASSTHROUGH;
  int rc = write(backend, id, data, len, type);
  if (rc == 0) {
    objects->bytes += len;
    if (objects->writer) objects->writer->add(*id, data, len, type);
  }
  return rc;
}

// A streamed object (libgit2 streams every file it reads without a filter, a WIP capture's blobs
// among them) of at most this size is taken whole into memory as any other write, within the
// step's budget: through the session's directory it would be written, then read, checked and
// written again by the keep. A larger one goes to that directory as it comes.
constexpr git_object_size_t kStreamedInMemory = git_object_size_t{1} << 20;

struct MemoryStream : git_odb_stream {
  git_object_t type = GIT_OBJECT_INVALID;
  std::string data;
};

int open_memory_stream(git_odb_stream** out, git_odb_backend* backend, git_object_size_t size, git_object_t type) {
  StepObjects* objects = step_objects_of(backend);
  if (!objects || size > kStreamedInMemory) return GIT_PASSTHROUGH;
  {
    std::lock_guard lock(objects->mutex);
    if (size > objects->budget - std::min(objects->budget, objects->bytes)) return GIT_PASSTHROUGH;
  }
  std::unique_ptr<MemoryStream> stream;
  try {
    stream = std::make_unique<MemoryStream>();
    stream->data.reserve(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return GIT_PASSTHROUGH;
  }
  git_odb_stream& base = *stream;  // value-initialised: every callback not set here is null
  base.backend = backend;
  base.mode = GIT_STREAM_WRONLY;
  base.write = [](git_odb_stream* s, const char* buffer, size_t len) {
    try {
      static_cast<MemoryStream*>(s)->data.append(buffer, len);
    } catch (const std::bad_alloc&) {
      git_error_set_oom();
      return -1;
    }
    return 0;
  };
  base.finalize_write = [](git_odb_stream* s, const git_oid* id) {
    auto* own = static_cast<MemoryStream*>(s);
    int rc = write_in_memory(s->backend, id, own->data.data(), own->data.size(), own->type);
    // Past the budget after all (another thread of the step wrote meanwhile): to the directory.
    if (rc == GIT_PASSTHROUGH) {
      StepObjects* objects = step_objects_of(s->backend);
      git_odb_backend* overflow = objects ? objects->overflow : nullptr;
      rc = overflow ? overflow->write(overflow, id, own->data.data(), own->data.size(), own->type) : -1;
      if (!overflow) git_error_set_str(GIT_ERROR_ODB, "no room for the object in the step's memory");
    }
    return rc;
  };
  base.free = [](git_odb_stream* s) { delete static_cast<MemoryStream*>(s); };
  stream->type = type;
  *out = stream.release();
  return 0;
}

// Names the memory backend's objects for as long as the step's odb lives.
class MemoryRegistration {
 public:
  MemoryRegistration() = default;
  MemoryRegistration(const MemoryRegistration&) = delete;
  MemoryRegistration& operator=(const MemoryRegistration&) = delete;
  ~MemoryRegistration() { reset(); }
  void set(StepObjects& objects) {
    reset();
    std::lock_guard lock(memory_backends().mutex);
    memory_backends().objects[objects.memory] = &objects;
    backend_ = objects.memory;
  }
  void reset() {
    if (!backend_) return;
    std::lock_guard lock(memory_backends().mutex);
    memory_backends().objects.erase(backend_);
    backend_ = nullptr;
  }

 private:
  const git_odb_backend* backend_ = nullptr;
};

// A step's look-up that misses (each new object's write looks for it first) has libgit2 read every
// pack directory of the step's database again. A directory is read again only when it may have
// changed since its last reading: its stamp differs, or it was changed within a second of that
// reading (a change within the same tick leaves the stamp as it was). Its stamp is taken before
// the reading, so a change during it is read again next time.
struct PackRefresh {
  int (*refresh)(git_odb_backend*) = nullptr;
  void (*free)(git_odb_backend*) = nullptr;
  std::string dir;
  struct stat stamp {};
  struct timespec read_at {};
  bool read = false;
};
struct PackRefreshes {
  std::mutex mutex;
  std::map<const git_odb_backend*, PackRefresh> by_backend;
};
PackRefreshes& pack_refreshes() {
  static auto* p = new PackRefreshes;  // backends may outlive every static
  return *p;
}

bool settled_since(const struct stat& now, const PackRefresh& last) {
  auto before = [&](const struct timespec& t) { return t.tv_sec + 1 < last.read_at.tv_sec; };
  return last.read && now.st_dev == last.stamp.st_dev && now.st_ino == last.stamp.st_ino &&
         now.st_mtim.tv_sec == last.stamp.st_mtim.tv_sec && now.st_mtim.tv_nsec == last.stamp.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == last.stamp.st_ctim.tv_sec && now.st_ctim.tv_nsec == last.stamp.st_ctim.tv_nsec &&
         before(now.st_mtim) && before(now.st_ctim);
}

int refresh_when_changed(git_odb_backend* backend) {
  PackRefresh last;
  {
    std::lock_guard lock(pack_refreshes().mutex);
    auto it = pack_refreshes().by_backend.find(backend);
    if (it == pack_refreshes().by_backend.end()) return 0;
    last = it->second;
  }
  struct stat now {};
  const bool stamped = ::stat(last.dir.c_str(), &now) == 0;
  if (stamped && settled_since(now, last)) return 0;
  struct timespec read_at {};
  ::clock_gettime(CLOCK_REALTIME, &read_at);
  const int rc = last.refresh(backend);
  std::lock_guard lock(pack_refreshes().mutex);
  if (auto it = pack_refreshes().by_backend.find(backend); it != pack_refreshes().by_backend.end()) {
    it->second.read = rc == 0 && stamped;
    it->second.stamp = now;
    it->second.read_at = read_at;
  }
  return rc;
}

void free_pack_refresh(git_odb_backend* backend) {
  void (*free)(git_odb_backend*) = nullptr;
  {
    std::lock_guard lock(pack_refreshes().mutex);
    auto it = pack_refreshes().by_backend.find(backend);
    if (it == pack_refreshes().by_backend.end()) return;
    free = it->second.free;
    pack_refreshes().by_backend.erase(it);
  }
  free(backend);
}

void refresh_pack_when_changed(git_odb_backend* backend, const stdfs::path& objects) {
  if (!backend->refresh || !backend->free) return;
  PackRefresh entry;
  entry.refresh = backend->refresh;
  entry.free = backend->free;
  entry.dir = (objects / "pack").string();
  std::lock_guard lock(pack_refreshes().mutex);
  pack_refreshes().by_backend[backend] = std::move(entry);
  backend->refresh = refresh_when_changed;
  backend->free = free_pack_refresh;
}

// The odb of a confined step: what it writes goes to memory and, a copy of its bytes, to
// `objects.writer`; past the budget to the session's object directory (none at all with
// `in_memory`, whose walls cannot reparent a file: everything goes through memory). What it reads
// comes from the store's objects, read only, or from those. Returned: the odb, which the caller
// holds until the writer is done.
OdbPtr use_step_objects(git_repository* repo, const Layout& layout, bool in_memory, StepObjects& objects) {
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) throw Error::git(fmt::format("Failed to open objects: {}", git2_message(rc)));
  OdbPtr odb(raw);
  git_odb_backend* memory = nullptr;
  if (int rc = git_mempack_new(&memory); rc < 0)
    throw Error::git(fmt::format("Failed to open objects: {}", git2_message(rc)));
  memory_write.store(memory->write, std::memory_order_relaxed);
  memory->write = write_in_memory;
  // Looked at after the store: what the step reads is nearly all the store's, whose pack answers
  // at once, and each look-up in a loose directory costs a system call.
  if (int rc = git_odb_add_backend(odb.get(), memory, 0); rc < 0) {
    memory->free(memory);
    throw Error::git(fmt::format("Failed to open objects: {}", git2_message(rc)));
  }
  objects.memory = memory;
  objects.budget = in_memory ? SIZE_MAX : kStepMemoryBytes;
  // Before every other (libgit2 orders its backends by priority alone): what the step's staging
  // handed over is what the step looks up most (every new index entry's blob), and a look-up in a
  // loose directory before it would cost a system call each.
  git_odb_backend* handed = handed_backend(objects.handed);
  if (int rc = git_odb_add_backend(odb.get(), handed, 100); rc < 0) {
    handed->free(handed);
    throw Error::git(fmt::format("Failed to open objects: {}", git2_message(rc)));
  }
  if (!in_memory) {
    // A large streamed object (a large file's blob read from disk) goes to the directory as it
    // comes, not whole into memory first.
    memory->writestream = open_memory_stream;
    // Where the session's agent writes, outside the store's git directory (made before the walls);
    // else its entry's own, as before that place was made.
    stdfs::path dir = store_refs::agent_objects_place(layout.common_dir, layout.git_dir.filename().string());
    if (!is_dir(dir)) {
      dir = layout.git_dir / "objects";
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Error::git(fmt::format("Failed to make {}: {}", dir.string(), std::strerror(errno)));
    }
    git_odb_backend* own = nullptr;
    if (int rc = git_odb_backend_loose(&own, dir.c_str(), -1, 0, 0, 0); rc < 0)
      throw Error::git(fmt::format("Failed to open {}: {}", dir.string(), git2_message(rc)));
    if (int rc = git_odb_add_backend(odb.get(), own, -1); rc < 0) {
      own->free(own);
      throw Error::git(fmt::format("Failed to open objects: {}", git2_message(rc)));
    }
    objects.overflow = own;
  }
  // The shared history and the session's own objects, as the session reads them (its directory
  // made by the writer, outside the walls); the shared ones first, as nearly everything is there;
  // then the store's own, what the user's git wrote that no share copied yet: read, never taken
  // for a copy a write may skip (libgit2 skips writing what a backend freshens), as the user's gc
  // may drop it.
  const stdfs::path dirs[] = {store_refs::shared_objects_view(layout.common_dir),
                              store_refs::session_objects_place(layout.common_dir, layout.git_dir.filename().string()),
                              layout.common_dir / "objects"};
  for (int d = 0; d < 3; ++d) {
    for (int kind = 0; kind < 2; ++kind) {
      git_odb_backend* backend = nullptr;
      const char* dir = dirs[d].c_str();
      int rc = kind == 0 ? git_odb_backend_pack(&backend, dir) : git_odb_backend_loose(&backend, dir, -1, 0, 0, 0);
      if (rc < 0) throw Error::git(fmt::format("Failed to open the store's objects: {}", git2_message(rc)));
      if (kind == 0) refresh_pack_when_changed(backend, dirs[d]);
      if (d == 2) backend->freshen = [](git_odb_backend*, const git_oid*) -> int { return GIT_ENOTFOUND; };
      if (rc = git_odb_add_alternate(odb.get(), backend, kind == 0 ? 6 - d : 3 - d); rc < 0) {
        backend->free(backend);
        throw Error::git(fmt::format("Failed to open the store's objects: {}", git2_message(rc)));
      }
    }
  }
  if (int rc = git_repository_set_odb(repo, odb.get()); rc < 0)
    throw Error::git(fmt::format("Failed to open objects: {}", git2_message(rc)));
  return odb;
}

// A sandboxed session's repository as its last walled step left it, for its next: the trees and
// other objects that step parsed are not read again, nor its index when the next step follows at
// once (a restore's checkout after its WIP save's look at the worktree), that step left one, and
// the index file has not changed since (libgit2 compares the file's stamp, under the next step's
// walls). A step begun later reads the index file afresh, as a repository opened for it would. Used by one step
// at a time and only on its walled thread (given back, untouched, once the step's objects are in
// the store); opened afresh a minute after its opening, so that what it holds of the
// configuration stays recent.
struct WalledRepos {
  struct Entry {
    RepoPtr repo;
    Layout layout;
    std::chrono::steady_clock::time_point opened, ended;
    bool index_held = true;  // false where the step set its index to none
    // Openings of the same repository for the step's helper threads (step_siblings), each opened
    // under the session's walls after `repo` and touched only under them.
    std::vector<RepoPtr> siblings;
  };
  std::mutex mutex;
  std::map<std::string, Entry> by_entry;  // by the entry's path
};
constexpr size_t kWalledRepos = 8;
constexpr auto kWalledRepoAge = std::chrono::seconds(60);
constexpr auto kWalledIndexAge = std::chrono::seconds(2);

WalledRepos& walled_repos() {
  static WalledRepos w;
  return w;
}

bool same_layout(const Layout& a, const Layout& b) {
  return a.work_tree == b.work_tree && a.git_dir == b.git_dir && a.common_dir == b.common_dir;
}

// On the walled thread: the session's repository and when it was opened, its index current, and
// the openings kept for its helper threads; none when there is none recent.
struct TakenWalled {
  RepoPtr repo;
  std::chrono::steady_clock::time_point opened;
  std::vector<RepoPtr> siblings;
};
TakenWalled take_walled(const Layout& layout) {
  WalledRepos::Entry found;
  {
    std::lock_guard lock(walled_repos().mutex);
    auto it = walled_repos().by_entry.find(layout.git_dir.string());
    if (it == walled_repos().by_entry.end()) return {};
    found = std::move(it->second);
    walled_repos().by_entry.erase(it);
  }
  const auto now = std::chrono::steady_clock::now();
  if (!same_layout(found.layout, layout) || now - found.opened > kWalledRepoAge) return {};
  // None held (the step's stand-in dropped it): reading the file now would serve no one.
  if (now - found.ended > kWalledIndexAge || !found.index_held) {
    git_repository_set_index(found.repo.get(), nullptr);
  } else {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, found.repo.get()) < 0) return {};
    IndexPtr index(raw);
    // Read again when its file changed; cleared, as a fresh opening finds it, when it is gone.
    struct stat st {};
    const char* file = git_index_path(raw);
    if (git_index_read(raw, !file || ::stat(file, &st) != 0) < 0) return {};
  }
  return {std::move(found.repo), found.opened, std::move(found.siblings)};
}

// On the walled thread, at the step's end: its objects leave with the step, and the repository
// keeps an empty database until the next step sets its own. False when it cannot.
bool without_step_objects(git_repository* repo) {
  git_odb* empty = nullptr;
  if (git_odb_new(&empty) < 0) return false;
  OdbPtr owner(empty);
  return git_repository_set_odb(repo, empty) == 0;
}

void give_back_walled(const Layout& layout, RepoPtr repo, std::chrono::steady_clock::time_point opened,
                      bool index_held, std::vector<RepoPtr> siblings) {
  RepoPtr evicted;
  std::vector<RepoPtr> evicted_siblings;
  std::lock_guard lock(walled_repos().mutex);
  auto& repos = walled_repos().by_entry;
  if (repos.size() >= kWalledRepos && !repos.count(layout.git_dir.string())) {
    auto oldest = std::min_element(repos.begin(), repos.end(),
                                   [](const auto& a, const auto& b) { return a.second.ended < b.second.ended; });
    evicted = std::move(oldest->second.repo);
    evicted_siblings = std::move(oldest->second.siblings);
    repos.erase(oldest);
  }
  repos[layout.git_dir.string()] = {std::move(repo), layout, opened, std::chrono::steady_clock::now(), index_held,
                                    std::move(siblings)};
}

}  // namespace

std::vector<stdfs::path> user_config_files() {
  git2_init();
  std::vector<stdfs::path> out;
  auto add = [&](git_config_level_t level, const char* file) {
    git_buf buf = GIT_BUF_INIT;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buf) == 0 && buf.ptr) {
      std::string_view dirs = buf.ptr;
      while (!dirs.empty()) {
        const size_t end = std::min(dirs.find(GIT_PATH_LIST_SEPARATOR), dirs.size());
        if (end > 0) out.push_back(stdfs::path(std::string(dirs.substr(0, end))) / file);
        dirs.remove_prefix(std::min(end + 1, dirs.size()));
      }
    }
    git_buf_dispose(&buf);
  };
  add(GIT_CONFIG_LEVEL_GLOBAL, ".gitconfig");
  add(GIT_CONFIG_LEVEL_XDG, "config");
  // The excludes and attributes files libgit2 reads where no setting names others.
  add(GIT_CONFIG_LEVEL_XDG, "ignore");
  add(GIT_CONFIG_LEVEL_XDG, "attributes");
  // What those include, at any depth and whatever the condition (an includeIf that applies to no
  // repository now may to the next), as git and as libgit2 would find each file.
  std::vector<std::string> roots;
  for (const auto& file : out) roots.push_back(file.string());
  for (auto& file : git_config_includes::included_files(roots, git_config_includes::process_homes()).files)
    out.emplace_back(std::move(file));
  // The excludes and attributes files the user's configuration names.
  git_config* config = nullptr;
  if (git_config_open_default(&config) == 0) {
    for (const char* name : {"core.excludesFile", "core.attributesFile"}) {
      git_buf path = GIT_BUF_INIT;
      if (git_config_get_path(&path, config, name) == 0 && path.ptr && *path.ptr) out.emplace_back(path.ptr);
      git_buf_dispose(&path);
    }
    git_config_free(config);
  }
  git_error_clear();
  return out;
}

std::vector<stdfs::path> store_config_includes(const stdfs::path& common_dir) {
  std::vector<stdfs::path> out;
  for (auto& file :
       git_config_includes::included_files({(common_dir / "config").string()}, git_config_includes::process_homes()).files)
    out.emplace_back(std::move(file));
  return out;
}

namespace {

// Why a repository of the store would not open on this thread: " (<file> ... cannot be read here:
// <cause>)" for the first of the store's configuration files that exists and does not open for
// reading (a step's walls that do not grant it), else "".
std::string unread_configuration(const stdfs::path& common_dir) {
  std::vector<stdfs::path> files{common_dir / "config"};
  for (auto& file : store_config_includes(common_dir)) files.push_back(std::move(file));
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat st {};
    if (::stat(files[i].c_str(), &st) != 0) continue;  // passed over, as git and libgit2 do
    fs::UniqueFd fd(::open(files[i].c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() >= 0) continue;
    return fmt::format(" ({}{} cannot be read under the session's walls: {})", files[i].string(),
                       i == 0 ? "" : ", which the store's configuration includes,", std::strerror(errno));
  }
  return "";
}

}  // namespace

std::optional<stdfs::path> work_tree_of(git_repository* repo) {
  if (const char* workdir = git_repository_workdir(repo)) return stdfs::path(workdir);
  if (git_repository_is_worktree(repo) != 1) return std::nullopt;
  auto r = record_at(directory(git_repository_path(repo)), canonical_or_self(paths::store_home()));
  if (!r) return std::nullopt;
  return r->work_tree / "";
}

namespace {
// The repository of the walled step this thread runs, if any: a step within it (a status asked
// for inside a step's own read) runs there, under the same walls.
thread_local git_repository* current_step = nullptr;
// Whether that step set its repository's index to none (and took up none since, as far as told).
thread_local bool current_index_dropped = false;
// The openings kept for that step's helper threads, lent out by step_siblings.
thread_local std::vector<RepoPtr>* current_siblings = nullptr;
// That step's writer of its objects into the store.
thread_local StepBlobSink* current_sink = nullptr;
constexpr size_t kMostSiblings = 8;
}  // namespace

StepBlobSink* step_blob_sink(git_repository* repo) {
  return repo && repo == current_step ? current_sink : nullptr;
}

void index_dropped(git_repository* repo) {
  if (repo && repo == current_step) current_index_dropped = true;
}

std::vector<RepoPtr> step_siblings(git_repository* repo, size_t count) {
  std::vector<RepoPtr> out;
  if (!repo || repo != current_step || !current_siblings) return out;
  while (out.size() < count && !current_siblings->empty()) {
    out.push_back(std::move(current_siblings->back()));
    current_siblings->pop_back();
  }
  return out;
}

void keep_step_siblings(git_repository* repo, std::vector<RepoPtr> siblings) {
  if (!repo || repo != current_step || !current_siblings) return;
  for (auto& sibling : siblings) {
    if (!sibling || current_siblings->size() >= kMostSiblings) continue;
    // As the step's own repository is left: no index of the step's.
    git_repository_set_index(sibling.get(), nullptr);
    current_siblings->push_back(std::move(sibling));
  }
}

namespace {

// The session's index (its entry's `index` file) around a walled step: where the step wrote it,
// settled under the same walls before anything else reads it.
class IndexWatch {
 public:
  explicit IndexWatch(const Layout& layout) : layout_(layout), before_(stamp()) {}

  agent_entry::Settled settle() {
    if (settled_ || stamp() == before_) return {};
    settled_ = true;
    return agent_entry::settle_index(layout_.git_dir, layout_.work_tree, [this] {
      RepoPtr repo;
      if (auto wrong = open_layout(repo, layout_)) throw Error::git("Refused to use the git directory: " + *wrong);
      return repo;
    });
  }

 private:
  std::optional<std::array<int64_t, 5>> stamp() const {
    struct stat st {};
    if (::lstat((layout_.git_dir / "index").c_str(), &st) != 0) return std::nullopt;
    return std::array<int64_t, 5>{static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                                  st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                                  st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec,
                                  static_cast<int64_t>(st.st_dev)};
  }
  Layout layout_;
  std::optional<std::array<int64_t, 5>> before_;
  bool settled_ = false;
};

// Off the walls again after a session's walled step: its log names what the step's index left out,
// and its agent's HEAD and index are brought into step with what the step left.
void after_walled_step(const SessionRecord& session, const agent_entry::Settled& left_out) {
  agent_entry::tell_left_out(session.short_sid, left_out);
  agent_entry::follow(session, false, &left_out);
}

// The index files of sandboxed sessions' entries as last seen with every gitlink marked, by path:
// each step looks again only at a file changed since (by the step, the agent's git, the user's).
struct MarkedIndexes {
  std::mutex mutex;
  std::map<std::string, fs::FileStamp> seen;
};
MarkedIndexes& marked_indexes() {
  static MarkedIndexes m;
  return m;
}

std::optional<fs::FileStamp> index_stamp(const stdfs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  return fs::file_stamp(st);
}

void remember_marked(const stdfs::path& file) {
  if (const auto stamp = index_stamp(file)) {
    std::lock_guard lock(marked_indexes().mutex);
    auto& seen = marked_indexes().seen;
    if (seen.size() >= 4096) seen.clear();
    seen[file.string()] = *stamp;
  }
}

// At the end of a walled step (on its thread, under the session's walls): the entry's index,
// which the user's git reads for the worktree, has every gitlink marked, whoever wrote it
// (libgit2's checkouts and the git program write it unmarked).
void keep_gitlinks_marked(const Layout& layout) {
  const stdfs::path file = layout.git_dir / "index";
  const auto before = index_stamp(file);
  if (!before) return;
  {
    std::lock_guard lock(marked_indexes().mutex);
    auto it = marked_indexes().seen.find(file.string());
    if (it != marked_indexes().seen.end() && it->second == *before) return;
  }
  if (gitlinks::mark_index_file(file) == gitlinks::FileMarks::Failed) return;  // tried again next step
  remember_marked(file);
}

// A walled step with the session's index watched: settled after it whether it ends or throws, its
// gitlinks marked again once it ended. What the settling left out of the index.
agent_entry::Settled settled_step(const Layout& layout, const std::function<void()>& step) {
  IndexWatch index(layout);
  try {
    step();
  } catch (...) {
    try {
      index.settle();
    } catch (const std::exception&) {
    }
    throw;
  }
  auto left_out = index.settle();
  keep_gitlinks_marked(layout);
  return left_out;
}

}  // namespace

void index_written_marked(git_repository* repo) {
  if (!repo || repo != current_step) return;
  remember_marked(canonical_or_self(directory(git_repository_path(repo))) / "index");
}

void worktree_step(git_repository* repo, const std::function<void(git_repository*)>& step, bool hold_still) {
  if (repo && repo == current_step) {
    step(repo);
    return;
  }
  decltype(SessionRecords::confine) confine;
  {
    std::lock_guard lock(records().mutex);
    confine = records().installed.confine;
  }
  const char* workdir = git_repository_workdir(repo);
  const stdfs::path store_root = canonical_or_self(paths::store_home());
  std::optional<RecordAt> r;
  stdfs::path path;
  if (confine && git_repository_is_worktree(repo) == 1) {
    // A walled session's repository off the walls has no work tree: found by its entry.
    path = directory(workdir ? workdir : git_repository_path(repo));
    r = record_at(path, store_root);
    if (r && !workdir) path = r->work_tree;
  }
  if (r) {
    // Read (and the links written back) here, where the session's log can hear of a refusal.
    auto layout = recorded_layout(path, *r, store_root);
    if (!layout) throw Error::git("Not a git repository: " + path.string());
    // Waited for by the user or the agent (a status, a diff, a staging): the store's maintenance
    // starts none of its steps meanwhile.
    const store_objects::ForegroundStep foreground(layout->common_dir);
    // Its threads started here, where the store can be written.
    StoreWriter::start_threads();
    StoreWriter writer(layout->common_dir, r->record.short_sid);
    StepObjects objects;
    objects.writer = &writer;
    HandedSink sink(writer, objects.handed);
    OdbPtr step_odb;
    MemoryRegistration registration;  // ended before the odb
    RepoPtr used;                     // the step's repository, for the session's next
    std::vector<RepoPtr> used_siblings;
    std::chrono::steady_clock::time_point opened_at;
    bool used_index_held = true;
    // As session_record_of gives it: the paths canonical, the store the repository itself.
    SessionRecord walled = r->record;
    walled.work_tree = r->work_tree;
    walled.store = r->store;
    agent_entry::Settled left_out;
    const bool ran = confine(walled, hold_still, {}, [&](bool in_memory) {
      // The walls hold now: this thread, and those it starts, may open the session's work tree.
      helper_threads::mark_walled_for(r->record.short_sid);
      // Opened under walls, here or by the session's last step.
      auto [opened, when, siblings] = take_walled(*layout);
      if (!opened) {
        std::optional<std::string> wrong;
        try {
          wrong = open_layout(opened, *layout);
        } catch (const Error& e) {
          throw Error::git(e.message() + unread_configuration(layout->common_dir));
        }
        if (wrong) throw Error::git("Refused to use the git directory of " + path.string() + ": " + *wrong);
        when = std::chrono::steady_clock::now();
      }
      step_odb = use_step_objects(opened.get(), *layout, in_memory, objects);
      registration.set(objects);
      struct Mark {
        Mark(git_repository* r, std::vector<RepoPtr>* s, StepBlobSink* sink) {
          current_step = r;
          current_index_dropped = false;
          current_siblings = s;
          current_sink = sink;
        }
        ~Mark() {
          current_step = nullptr;
          current_siblings = nullptr;
          current_sink = nullptr;
        }
      } mark(opened.get(), &siblings, &sink);
      git_repository* const step_repo = opened.get();  // a structured binding no lambda may capture
      left_out = settled_step(*layout, [&] { step(step_repo); });
      if (without_step_objects(opened.get())) {
        used = std::move(opened);
        used_siblings = std::move(siblings);
        opened_at = when;
        used_index_held = !current_index_dropped;
      }
    });
    if (ran) {
      writer.finish();
      // What it parsed of the step's objects is in the store now.
      if (used) give_back_walled(*layout, std::move(used), opened_at, used_index_held, std::move(used_siblings));
      registration.reset();
      step_odb.reset();
      session_objects::keep_into(layout->git_dir / "objects", layout->common_dir);
      after_walled_step(walled, left_out);
      return;
    }
  }
  // Read with the user's rights: a FIFO there holds no thread for good (under walls none stands).
  std::optional<fifo_wait::Guard> guard;
  if (workdir && !helper_threads::walled()) guard.emplace();
  step(repo);
}

void program_step(const stdfs::path& path, const std::function<void(bool)>& run, bool hold_still,
                  const std::vector<stdfs::path>& also_writable) {
  decltype(SessionRecords::confine) confine;
  {
    std::lock_guard lock(records().mutex);
    confine = records().installed.confine;
  }
  if (confine) {
    const stdfs::path store_root = canonical_or_self(paths::store_home());
    if (auto r = record_at(canonical_or_self(path.is_relative() ? stdfs::absolute(path) : path), store_root)) {
      auto layout = recorded_layout(path, *r, store_root);
      if (!layout) throw Error::git("Not a git repository: " + path.string());
      SessionRecord walled = r->record;
      walled.work_tree = r->work_tree;
      walled.store = r->store;
      agent_entry::Settled left_out;
      const bool ran = confine(walled, hold_still, also_writable,
                               [&](bool in_memory) { left_out = settled_step(*layout, [&] { run(in_memory); }); });
      if (ran) {
        session_objects::keep_into(layout->git_dir / "objects", layout->common_dir);
        after_walled_step(walled, left_out);
        return;
      }
    }
  }
  run(false);
}

void mark_session_gitlinks(const stdfs::path& path) {
  program_step(path, [](bool) {});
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
  // A session's git reads its own objects and the shared history, and writes into its own, as the
  // program's libgit2 work for it does (store_objects.hpp); made before, as its walls may keep
  // this run from making it.
  const std::string name = layout.git_dir.filename().string();
  if (layout.git_dir.parent_path() == layout.common_dir / "worktrees" && store_objects::is_session_name(name) &&
      within(layout.common_dir, canonical_or_self(paths::store_home()))) {
    const stdfs::path own = store_refs::session_objects_place(layout.common_dir, name);
    std::error_code ec;
    if (stdfs::is_directory(own, ec) && stdfs::exists(stdfs::symlink_status(store_refs::shared_objects_view(layout.common_dir) / "pack", ec))) {
      run.env["GIT_OBJECT_DIRECTORY"] = own.string();
      // The store's own objects last, with their alternates: a fetch's negotiation walks every
      // ref of the store (another session's records among them), and what the user's git wrote
      // that no share copied yet is read there.
      run.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] =
          store_refs::shared_objects_view(layout.common_dir).string() + ":" + (layout.common_dir / "objects").string();
    }
  }
  run.env["GIT_EXTERNAL_DIFF"] = std::nullopt;
  return run;
}

std::vector<std::string> ProgramRun::command(const std::vector<std::string>& args) const {
  std::vector<std::string> out = options;
  if (args.empty()) return out;
  out.push_back(args.front());
  const std::string& sub = args.front();
  // On the command line, not as configuration: a `.gitmodules` in the work tree (the agent's) sets
  // `submodule.<name>.ignore` over any configuration, and a nested repository's files looked at
  // run its filters and monitor from its own configuration.
  if (sub == "diff" || sub == "log" || sub == "show" || sub == "whatchanged" || sub == "format-patch")
    out.insert(out.end(), {"--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"});
  else if (sub == "status")
    out.emplace_back("--ignore-submodules=dirty");
  else if (sub == "blame" || sub == "annotate")
    out.emplace_back("--no-textconv");
  out.insert(out.end(), args.begin() + 1, args.end());
  return out;
}

ProgramRun program_run(const stdfs::path& path) {
  if (auto layout = layout_or_none(path)) return program_run(*layout);
  // No repository here: git may look at this directory only, not at the ones above it.
  ProgramRun run;
  run.options = program_options();
  run.env["GIT_EXTERNAL_DIFF"] = std::nullopt;
  run.env["GIT_CEILING_DIRECTORIES"] = canonical_or_self(stdfs::absolute(path)).parent_path().string();
  return run;
}

}  // namespace vornelith::environment::git_door
