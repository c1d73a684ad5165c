#include "environment/sessions_view.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/store_refs.hpp"

namespace vornelith::environment::store_objects {

namespace stdfs = std::filesystem;

namespace {

// Beside the sessions' directories, a name no session has (is_session_name refuses the dot).
constexpr const char* kViewName = ".repack-view";

bool is_hex(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The directories the store's alternates name, each resolved as git resolves it (a relative line
// against the store's object directory), in their order, each once.
std::vector<stdfs::path> alternate_dirs(const stdfs::path& git_dir) {
  const stdfs::path objects = git_dir / "objects";
  std::string text;
  try {
    text = fs::read_file(objects / "info" / "alternates");
  } catch (const fs::FsError&) {
    return {};
  }
  std::vector<stdfs::path> out;
  std::set<stdfs::path> seen;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const stdfs::path dir = (stdfs::path(line).is_absolute() ? stdfs::path(line) : objects / line).lexically_normal();
    if (seen.insert(dir).second) out.push_back(dir);
  }
  return out;
}

bool is_session_dir(const stdfs::path& git_dir, const stdfs::path& dir) {
  return dir.parent_path() == store_refs::session_objects_home(git_dir) && is_session_name(dir.filename().string());
}

// A link at `at` to `target`; one there already (the same pack in two sessions' directories, whose
// name says its contents) stands. A hard one, so that a session's packing beside the run, which
// removes what its new pack holds again, takes nothing from what the run reads; where the file
// system makes none, a symbolic one (a run that then misses an object fails and removes nothing).
void link(const stdfs::path& target, const stdfs::path& at) {
  if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, at.c_str(), 0) == 0 || errno == EEXIST) return;
  if (::symlink(target.c_str(), at.c_str()) == 0 || errno == EEXIST) return;
  throw Error::git(fmt::format("Failed to make {}: {}", at.string(), std::strerror(errno)));
}

void make_dir(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) throw Error::git(fmt::format("Failed to make {}: {}", dir.string(), ec.message()));
}

// Whether `file` is a regular file itself. The session's agent writes its directory: a link there
// (to a file of the user's) or a FIFO (on which git's read would block the repack until its time
// runs out) is not given to the run, which then fails where a ref needs it, removing nothing.
bool is_plain_file(const stdfs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Links into `view` to the packs (with their indexes and reverse indexes) and the loose objects of
// the session's directory `dir`. Into a view a run reads already (`running`), a fan-out directory
// is made only inside a view still there.
void link_session(const stdfs::path& dir, const stdfs::path& view, bool running = false) {
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code st;
    if (!it->is_directory(st) || st) continue;
    if (name == "pack") {
      std::error_code pack_ec;
      for (stdfs::directory_iterator p(it->path(), pack_ec); !pack_ec && p != stdfs::directory_iterator();
           p.increment(pack_ec)) {
        const stdfs::path idx = p->path();
        if (idx.extension() != ".idx" || !idx.filename().string().starts_with("pack-")) continue;
        stdfs::path base = idx;
        base.replace_extension();
        // A pack whose index is in place is whole: every writer renames its index in last.
        if (!is_plain_file(base.string() + ".pack")) continue;
        for (const char* ext : {".pack", ".rev", ".idx"}) {
          const stdfs::path file = base.string() + ext;
          if (is_plain_file(file)) link(file, view / "pack" / file.filename());
        }
      }
    } else if (name.size() == 2 && is_hex(name)) {
      bool made = false;
      std::error_code fan_ec;
      for (stdfs::directory_iterator f(it->path(), fan_ec); !fan_ec && f != stdfs::directory_iterator();
           f.increment(fan_ec)) {
        const std::string file = f->path().filename().string();
        if (file.size() != 38 || !is_hex(file)) continue;  // git's temporary files among them
        if (!is_plain_file(f->path())) continue;
        if (!made && running && ::mkdir((view / name).c_str(), 0755) != 0 && errno != EEXIST) return;
        if (!made && !running) make_dir(view / name);
        made = true;
        link(f->path(), view / name / file);
      }
    }
  }
}

// The view of a repack running on the store whose session directory is `dir` (what a session's
// directory lies beside), when there is one.
std::optional<stdfs::path> running_view_beside(const stdfs::path& dir) {
  if (!is_session_name(dir.filename().string())) return std::nullopt;
  stdfs::path view = dir.parent_path() / kViewName;
  struct stat st {};
  if (::lstat(view.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return view;
}

// A link in the running view `view` to `file` of a session's directory, its own directory in the
// view made where missing, never the view itself: one gone with its run stays gone.
void link_into(const stdfs::path& view, const stdfs::path& file, const std::string& sub) {
  if (!is_plain_file(file)) return;
  if (::mkdir((view / sub).c_str(), 0755) != 0 && errno != EEXIST) return;
  (void)::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, (view / sub / file.filename()).c_str(), 0);
}

// One entry of GIT_ALTERNATE_OBJECT_DIRECTORIES: quoted as git reads a quoted one where the path
// holds the separator or begins with a quote.
std::string alternate_entry(const stdfs::path& dir) {
  const std::string s = dir.string();
  if (s.find(':') == std::string::npos && (s.empty() || s[0] != '"')) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void link_into_running_view(const stdfs::path& dir) {
  auto view = running_view_beside(dir);
  if (!view) return;
  try {
    link_session(dir, *view, true);
  } catch (const std::exception&) {
    // The run ended meanwhile, its view gone with it.
  }
}

void link_into_running_view(const stdfs::path& dir, const std::vector<git_oid>& loose) {
  if (loose.empty()) return;
  auto view = running_view_beside(dir);
  if (!view) return;
  char hex[GIT_OID_HEXSZ + 1];
  for (const git_oid& id : loose) {
    git_oid_tostr(hex, sizeof hex, &id);
    const std::string name(hex);
    link_into(*view, dir / name.substr(0, 2) / name.substr(2), name.substr(0, 2));
  }
}

void link_pack_into_running_view(const stdfs::path& dir, const std::string& pack) {
  auto view = running_view_beside(dir);
  if (!view) return;
  for (const char* ext : {".pack", ".rev", ".idx"})
    link_into(*view, dir / "pack" / (pack + ext), "pack");
}

void remove_left_view(const stdfs::path& git_dir) {
  const stdfs::path view = store_refs::session_objects_home(git_dir) / kViewName;
  struct stat st {};
  if (::lstat(view.c_str(), &st) != 0) return;
  try {
    // Held, no repack begins; one running refuses at once.
    StoreLock lock(git_dir, "removing a repack's view a killed run left", BesideRepack::fails);
    std::error_code ec;
    stdfs::remove_all(view, ec);
  } catch (const Error&) {
    // A repack runs: the view is its own.
  }
}

bool names_sessions(const stdfs::path& git_dir) {
  for (const auto& dir : alternate_dirs(git_dir))
    if (is_session_dir(git_dir, dir)) return true;
  return false;
}

SessionsView::SessionsView(const stdfs::path& git_dir)
    : git_dir_(git_dir), dir_(store_refs::session_objects_home(git_dir) / kViewName) {
  {
    StoreLock lock(git_dir, "making the view of the sessions' objects for a repack", BesideRepack::goes);
    run_.emplace(git_dir);
    make();
  }
  // The run from here on, without the store's lock.
  step_reached("repack", git_dir);
}

void SessionsView::make() {
  const stdfs::path& git_dir = git_dir_;
  // Under the repack lock no other view of the store lives: one there is what a killed run left.
  std::error_code ec;
  stdfs::remove_all(dir_, ec);
  if (ec) throw Error::git(fmt::format("Failed to remove {}: {}", dir_.string(), ec.message()));
  try {
    make_dir(dir_ / "pack");
    const stdfs::path shared = store_refs::shared_objects_view(git_dir).lexically_normal();
    const stdfs::path mine = store_refs::program_objects_place(git_dir).lexically_normal();
    const stdfs::path own = (git_dir / "objects").lexically_normal();
    // The shared history first, as in the store's alternates: most reads find it there. A store
    // made before, whose shared history is links into its own objects, is no store for a view
    // (those would read as held elsewhere).
    if (!has_shared_history(git_dir)) throw Error::git(fmt::format("{} has no shared history of its own", git_dir.string()));
    alternates_.push_back(shared);
    for (const auto& dir : alternate_dirs(git_dir)) {
      if (dir == shared || dir == own) continue;
      if (is_session_dir(git_dir, dir)) {
        link_session(dir, dir_);
        ++sessions_;
      } else {
        alternates_.push_back(dir);  // the program's own, a fetch's, the user's
      }
    }
    if (std::find(alternates_.begin(), alternates_.end(), mine) == alternates_.end() && stdfs::is_directory(mine, ec))
      alternates_.push_back(mine);
    alternates_.push_back(dir_);
    // The repack loosens what no ref reaches into the store's own objects, through the links.
    local_view(git_dir, true);
  } catch (...) {
    stdfs::remove_all(dir_, ec);
    throw;
  }
}

SessionsView::~SessionsView() {
  std::error_code ec;
  stdfs::remove_all(dir_, ec);  // links only: what they lead to stays
}

std::vector<std::pair<std::string, std::string>> SessionsView::git_env() const {
  std::string alternates;
  for (const auto& dir : alternates_) {
    if (!alternates.empty()) alternates += ':';
    alternates += alternate_entry(dir);
  }
  return {{"GIT_OBJECT_DIRECTORY", store_refs::local_objects_view(git_dir_).string()},
          {"GIT_ALTERNATE_OBJECT_DIRECTORIES", alternates}};
}

}  // namespace vornelith::environment::store_objects
