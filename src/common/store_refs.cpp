#include "common/store_refs.hpp"

#include <system_error>

#include "common/session_ids.hpp"

namespace vornelith::store_refs {

namespace {

// `name` is below the directory `dir` by whole components.
bool below(std::string_view name, std::string_view dir) {
  return name.size() > dir.size() + 1 && name.starts_with(dir) && name[dir.size()] == '/';
}

}  // namespace

bool is_shared(std::string_view name) {
  for (auto dir : kSharedRefDirs)
    if (below(name, dir)) return true;
  return false;
}

bool is_session_own(std::string_view name, std::string_view short_sid) {
  if (short_sid.empty() || short_sid.find('/') != std::string_view::npos) return false;
  for (auto dir : kSessionRefDirs) {
    if (!below(name, dir)) continue;
    std::string_view rest = name.substr(dir.size() + 1);
    if (below(rest, short_sid)) return true;
  }
  return false;
}

bool is_visible_to(std::string_view name, std::string_view short_sid) {
  return is_shared(name) || is_session_own(name, short_sid);
}

std::vector<std::string> session_ref_dirs(std::string_view short_sid) {
  std::vector<std::string> out;
  for (auto dir : kSessionRefDirs) out.push_back(std::string(dir) + "/" + std::string(short_sid));
  return out;
}

namespace stdfs = std::filesystem;

stdfs::path session_refs_home(const stdfs::path& git_dir) {
  stdfs::path dir = git_dir.lexically_normal();
  if (dir.filename().empty()) dir = dir.parent_path();
  const stdfs::path root = dir.filename() == ".git" ? dir.parent_path() : dir;
  return root.parent_path() / (root.filename().string() + ".session-refs");
}

stdfs::path session_objects_home(const stdfs::path& git_dir) {
  const stdfs::path refs = session_refs_home(git_dir);
  const std::string name = refs.filename().string();
  return refs.parent_path() / (name.substr(0, name.size() - std::string_view(".session-refs").size()) + ".session-objects");
}

stdfs::path session_objects_place(const stdfs::path& git_dir, std::string_view short_sid) {
  return session_objects_home(git_dir) / std::string(short_sid);
}

stdfs::path session_entries_home(const stdfs::path& git_dir) {
  const stdfs::path refs = session_refs_home(git_dir);
  const std::string name = refs.filename().string();
  return refs.parent_path() / (name.substr(0, name.size() - std::string_view(".session-refs").size()) + ".session-entries");
}

stdfs::path agent_objects_place(const stdfs::path& git_dir, std::string_view short_sid) {
  return session_entries_home(git_dir) / std::string(short_sid) / "objects";
}

stdfs::path agent_entry_place(const stdfs::path& git_dir, std::string_view short_sid) {
  return session_entries_home(git_dir) / std::string(short_sid) / "entry";
}

stdfs::path shared_objects_view(const stdfs::path& git_dir) { return git_dir / "vornelith-shared"; }
stdfs::path local_objects_view(const stdfs::path& git_dir) { return git_dir / "vornelith-local"; }
stdfs::path program_objects_place(const stdfs::path& git_dir) { return git_dir / "vornelith-objects"; }
stdfs::path hooks_place(const stdfs::path& git_dir) { return git_dir / "vornelith-hooks"; }
stdfs::path top_files_place(const stdfs::path& git_dir) { return git_dir / "vornelith-files"; }
stdfs::path info_files_place(const stdfs::path& git_dir) { return git_dir / "vornelith-info"; }
stdfs::path top_file_place(const stdfs::path& git_dir, std::string_view name) {
  return name == "packed-refs" ? git_dir / "vornelith-packed-refs" : top_files_place(git_dir);
}

stdfs::path session_ref_place(const stdfs::path& git_dir, std::string_view kind_dir, std::string_view short_sid) {
  return session_refs_home(git_dir) / stdfs::path(kind_dir).filename() / std::string(short_sid);
}

stdfs::path hidden_ref_place(const stdfs::path& git_dir, std::string_view dir) {
  return session_refs_home(git_dir) / std::string(dir);
}

std::vector<std::pair<stdfs::path, stdfs::path>> own_ref_places(const stdfs::path& git_dir,
                                                                std::string_view short_sid) {
  std::vector<std::pair<stdfs::path, stdfs::path>> out;
  if (!is_short_sid(short_sid)) return out;
  for (auto kind : kSessionRefDirs) {
    const stdfs::path at = git_dir / std::string(kind) / std::string(short_sid);
    std::error_code ec;
    const auto status = stdfs::symlink_status(at, ec);
    if (ec) continue;
    if (stdfs::is_directory(status)) {
      out.emplace_back(at, at);
    } else if (stdfs::is_symlink(status)) {
      const stdfs::path target = stdfs::canonical(at, ec);
      if (ec || !stdfs::is_directory(target, ec)) continue;
      const stdfs::path place = stdfs::weakly_canonical(session_ref_place(git_dir, kind, short_sid), ec);
      if (!ec && target == place) out.emplace_back(target, at);
    }
  }
  return out;
}

}  // namespace vornelith::store_refs
