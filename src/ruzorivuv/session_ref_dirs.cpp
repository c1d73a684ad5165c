#include "ruzorivuv/session_ref_dirs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "ruzorivuv/store_git.hpp"

namespace vornelith::ruzorivuv::session_ref_dirs {

namespace stdfs = std::filesystem;

size_t split(const stdfs::path& git_dir, std::vector<std::string>* failures) {
  size_t moved = 0;
  auto failed = [&](const stdfs::path& p, const std::string& why) {
    log::get("vornelith::ruzorivuv::session_ref_dirs")
        ->warn("session ref dirs: {} stays in the git directory: {}", p.string(), why);
    if (failures) failures->push_back(p.string() + ": " + why);
  };
  // The directory `at` to `place`, a link left at `at`: one exchange with a link made at the place
  // naming itself, so that no moment finds the refs missing. What is not there yet gets its link.
  auto move_out = [&](const stdfs::path& at, const stdfs::path& place) {
    std::error_code ec;
    const auto status = stdfs::symlink_status(at, ec);
    if (ec && status.type() != stdfs::file_type::not_found) return failed(at, ec.message());
    if (stdfs::exists(status) && !stdfs::is_directory(status)) return;  // a link already, or no directory
    stdfs::create_directories(place.parent_path(), ec);
    if (ec) return failed(at, ec.message());
    ::chmod(store_refs::session_refs_home(git_dir).c_str(), 0700);
    struct stat st {};
    if (!stdfs::exists(status)) {
      // None yet: the place and its link, for the first writer to write through.
      stdfs::create_directories(place, ec);
      if (ec) return failed(at, ec.message());
      if (::symlink(place.c_str(), at.c_str()) != 0 && errno != EEXIST) return failed(at, std::strerror(errno));
      return;
    }
    // A link left by a pass cut short names itself: made again.
    if (::lstat(place.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) return failed(at, "its place " + place.string() + " is taken");
      ::unlink(place.c_str());
    }
    if (::symlink(place.c_str(), place.c_str()) != 0) return failed(at, std::strerror(errno));
    if (::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, place.c_str(), RENAME_EXCHANGE) != 0) {
      const int err = errno;
      ::unlink(place.c_str());
      return failed(at, std::strerror(err));
    }
    ++moved;
  };
  for (auto kind : store_refs::kSessionRefDirs) {
    const stdfs::path dir = git_dir / std::string(kind);
    std::error_code ec;
    std::vector<std::string> names;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // A session split already is a link, as the directory's listing says: no look at each.
      std::error_code st_ec;
      if (it->is_symlink(st_ec) && !st_ec) continue;
      if (stdfs::is_directory(it->symlink_status(st_ec)) && !st_ec && is_short_sid(it->path().filename().string()))
        names.push_back(it->path().filename().string());
    }
    for (const auto& name : names) move_out(dir / name, store_refs::session_ref_place(git_dir, kind, name));
  }
  if (std::error_code ec; !stdfs::is_directory(git_dir / "refs", ec)) return moved;
  for (auto dir : store_refs::kHiddenRefDirs) {
    std::error_code ec;
    stdfs::create_directories((git_dir / std::string(dir)).parent_path(), ec);
    move_out(git_dir / std::string(dir), store_refs::hidden_ref_place(git_dir, dir));
  }
  return moved;
}

void remove_emptied(git_repository* store, std::string_view short_sid) {
  const char* common = git_repository_commondir(store);
  if (!common) return;
  const stdfs::path git_dir(common);
  for (const auto& [place, at] : store_refs::own_ref_places(git_dir, short_sid)) {
    if (place == at) continue;  // still in the git directory: git's own pruning takes it
    bool named = false;
    const std::string glob = at.lexically_relative(git_dir).string() + "/*";
    if (store_git::visit_ref_names(store, glob, [&](std::string_view) {
          named = true;
          return false;
        }) < 0 ||
        named)
      continue;
    std::error_code ec;
    bool holds_a_ref = false;
    for (stdfs::recursive_directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code st_ec;
      if (!stdfs::is_directory(it->symlink_status(st_ec))) {
        holds_a_ref = true;
        break;
      }
    }
    if (ec || holds_a_ref) continue;
    stdfs::remove(at, ec);
    if (!ec) stdfs::remove_all(place, ec);
  }
}

}  // namespace vornelith::ruzorivuv::session_ref_dirs
