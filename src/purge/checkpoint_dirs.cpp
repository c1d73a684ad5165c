#include "purge/checkpoint_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace vornelith::purge {

namespace stdfs = std::filesystem;

uint64_t dir_size(const stdfs::path& dir) {
  uint64_t total = 0;
  std::vector<stdfs::path> stack{dir};
  while (!stack.empty()) {
    stdfs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    stdfs::directory_iterator it(current, ec);
    if (ec) continue;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(it->path());
      } else if (st.st_size > 0) {
        total += static_cast<uint64_t>(st.st_size);
      }
    }
  }
  return total;
}

stdfs::path checkpoint_dir_for(const std::string& manifest_path, const std::string& session_id,
                               const std::string& checkpoint_id, const stdfs::path& checkpoints_dir) {
  stdfs::path manifest(manifest_path);
  // No parent at all: empty, or nothing but a root.
  if (manifest.empty() || manifest == manifest.root_path()) return checkpoints_dir / session_id / checkpoint_id;
  return manifest.parent_path();
}

namespace {

bool strictly_below(const stdfs::path& path, const stdfs::path& root) {
  stdfs::path rel = path.lexically_relative(root);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace

bool lies_inside(const stdfs::path& dir, const stdfs::path& root) {
  if (root.empty()) return false;
  // "a/b/" names "a/b"; a last part of "." or ".." would name the parent or above it.
  stdfs::path named = dir.filename().empty() ? dir.parent_path() : dir;
  stdfs::path name = named.filename();
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  stdfs::path parent = named.has_parent_path() ? named.parent_path() : stdfs::path(".");
  stdfs::path real_parent = stdfs::canonical(parent, ec);
  if (ec || !strictly_below(real_parent / name, root)) return false;
  stdfs::path real = stdfs::canonical(named, ec);
  return !ec && strictly_below(real, root);
}

void remove_tree(const stdfs::path& dir, std::error_code& ec) {
  ec.clear();
  auto st = stdfs::symlink_status(dir, ec);
  if (ec) return;
  if (st.type() == stdfs::file_type::symlink) {
    stdfs::remove(dir, ec);
  } else if (st.type() == stdfs::file_type::directory) {
    stdfs::remove_all(dir, ec);
  } else {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
}

}  // namespace vornelith::purge
