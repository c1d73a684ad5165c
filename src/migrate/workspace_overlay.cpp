#include "migrate/workspace_overlay.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "common/fs.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;

namespace {

constexpr stdfs::perms kExecBits = stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec;

[[noreturn]] void fail(const char* what, const stdfs::path& p, int err) {
  throw stdfs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// The entry's own status; a path that is not there is an error here.
stdfs::file_status present_status(const stdfs::path& p) {
  std::error_code ec;
  auto st = stdfs::symlink_status(p, ec);
  if (ec) throw stdfs::filesystem_error("symlink_status", p, ec);
  if (st.type() == stdfs::file_type::not_found) fail("symlink_status", p, ENOENT);
  return st;
}

// The entry's own status, none when nothing is there.
stdfs::file_status status_or_none(const stdfs::path& p) {
  std::error_code ec;
  auto st = stdfs::symlink_status(p, ec);
  if (ec && st.type() != stdfs::file_type::not_found) throw stdfs::filesystem_error("symlink_status", p, ec);
  return st;
}

bool same_entry(const stdfs::path& s, stdfs::file_status s_st, const stdfs::path& t, stdfs::file_status t_st) {
  if (stdfs::is_symlink(s_st)) {
    if (!stdfs::is_symlink(t_st)) return false;
    return stdfs::read_symlink(s) == stdfs::read_symlink(t);
  }
  if (stdfs::is_symlink(t_st)) return false;
  if (!stdfs::is_regular_file(s_st) || !stdfs::is_regular_file(t_st)) return false;
  if (stdfs::file_size(s) != stdfs::file_size(t)) return false;
  if ((s_st.permissions() & kExecBits) != (t_st.permissions() & kExecBits)) return false;
  return fs::read_file(s) == fs::read_file(t);
}

void place_entry(const stdfs::path& s, stdfs::file_status s_st, const stdfs::path& t) {
  stdfs::create_directories(t.parent_path());
  remove_overlay_path(t);
  if (stdfs::is_symlink(s_st)) {
    stdfs::create_symlink(stdfs::read_symlink(s), t);  // the target exactly as stored
    return;
  }
  stdfs::copy_file(s, t);
  stdfs::permissions(t, s_st.permissions(), stdfs::perm_options::replace);
}

void collect_under(const stdfs::path& dir, const stdfs::path& rel_dir, OverlayPathSet& paths) {
  for (stdfs::directory_iterator it(dir), end; it != end; ++it) {
    const stdfs::path name = it->path().filename();
    if (is_overlay_skipped_name(name)) continue;
    const stdfs::path rel = rel_dir.empty() ? name : rel_dir / name;
    paths.insert(rel);
    if (stdfs::is_directory(it->symlink_status())) collect_under(it->path(), rel, paths);
  }
}

}  // namespace

void collect_overlay_paths(const stdfs::path& root, const stdfs::path& dir, OverlayPathSet& paths) {
  const stdfs::path rel_dir = dir == root ? stdfs::path() : dir.lexically_relative(root);
  collect_under(dir, rel_dir, paths);
}

void remove_overlay_path(const stdfs::path& path) {
  std::error_code ec;
  auto st = stdfs::symlink_status(path, ec);
  if (ec || !stdfs::exists(st)) return;  // nothing there to remove
  st = present_status(path);
  if (stdfs::is_directory(st)) {
    stdfs::remove_all(path);
  } else {
    stdfs::remove(path);
  }
}

uint64_t overlay_legacy_workspace_state(const stdfs::path& source_root, const stdfs::path& target_root) {
  uint64_t count = 0;
  OverlayPathSet source_paths;
  collect_overlay_paths(source_root, source_root, source_paths);

  for (const auto& rel : source_paths) {
    const stdfs::path s = source_root / rel;
    const stdfs::path t = target_root / rel;
    const auto s_st = present_status(s);
    auto t_st = status_or_none(t);
    if (stdfs::is_directory(s_st)) {
      if (stdfs::exists(t_st) && !stdfs::is_directory(t_st)) {
        remove_overlay_path(t);
        t_st = status_or_none(t);
      }
      if (!stdfs::exists(t_st)) {
        stdfs::create_directories(t);
        ++count;
      }
      continue;
    }
    if (stdfs::exists(t_st) && same_entry(s, s_st, t, t_st)) continue;
    place_entry(s, s_st, t);
    ++count;
  }

  OverlayPathSet target_paths;
  collect_overlay_paths(target_root, target_root, target_paths);
  for (const auto& rel : target_paths) {
    if (source_paths.count(rel)) continue;
    remove_overlay_path(target_root / rel);  // inside a directory removed just before: already gone
    ++count;
  }
  return count;
}

}  // namespace vornelith::migrate
