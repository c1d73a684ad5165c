/*
 * Moves copy-pattern files between disk, the database and the active session worktrees. An import
 * checks the pattern, reads the file within the size limit, stores it and then hands the same
 * bytes to file sync; an export writes the stored bytes out; a delete drops the database entry
 * before the worktree copies. The scan takes pattern names from the project document and looks for
 * files with those names deeper in the worktrees. Removal and scan both open each directory
 * relative to its parent's descriptor, so a link put in place of a subdirectory is not followed.
 */
#include "projects/copy_pattern_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "projects/projects.hpp"
#include "environment/git_service.hpp"
#include "file_sync/file_sync.hpp"
#include "project_config/loading.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "state/database_slot.hpp"

namespace vornelith::projects {

namespace stdfs = std::filesystem;

namespace {

// For a file that grew while it was read, the size shown is 52428801, the count at which reading
// stops, not the file's full length.
std::string too_large(uint64_t size) {
  return "File too large (" + std::to_string(size) + " bytes). Maximum is 50 MB.";
}

// Checks the size by path, then takes type and size again from the open descriptor, because the
// path may name another file by then. The read loop counts the bytes itself, so an outdated
// st_size cannot let more than the limit through.
db::Blob read_regular_file(std::string_view file_path) {
  const std::string path(file_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Error::internal(std::string("Failed to read file: ") + std::strerror(errno));
  if (static_cast<uint64_t>(st.st_size) > kMaxCopyPatternFileBytes)
    throw Error::invalid_operation(too_large(static_cast<uint64_t>(st.st_size)));
  // Non-blocking open: a FIFO without a writer must not hold the command.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw Error::internal(std::string("Failed to read file: ") + std::strerror(errno));
  // This overwrites st, so the checks below describe the file that was opened.
  if (::fstat(fd.get(), &st) != 0) throw Error::internal(std::string("Failed to read file: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw Error::internal(std::string("Failed to read file: ") + std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) throw Error::internal("Failed to read file: not a regular file");
  db::Blob content;
  content.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  // One byte past the limit tells a file that grew since its size was read.
  while (content.size() <= kMaxCopyPatternFileBytes) {
    // With 52428800 bytes held, want is 1: a read of 0 shows that the file ends exactly at the
    // limit and is accepted, a read of 1 ends the loop and is refused below.
    const size_t want = std::min<size_t>(sizeof buf, kMaxCopyPatternFileBytes + 1 - content.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::internal(std::string("Failed to read file: ") + std::strerror(errno));
    if (n == 0) break;
    content.insert(content.end(), buf, buf + n);
  }
  if (content.size() > kMaxCopyPatternFileBytes) throw Error::invalid_operation(too_large(content.size()));
  return content;
}

// Removes <worktree>/<pattern> without following a link on the way; a missing entry is fine.
void remove_beneath(const stdfs::path& worktree, std::string_view pattern) {
  // "/config//local/.env" becomes config, local and .env. A ".." would be kept and walked, which
  // is why the pattern has to be checked beforehand.
  std::vector<std::string> parts;
  for (const auto& part : stdfs::path(std::string(pattern)))
    if (!part.empty() && part != "." && part != "/") parts.push_back(part.string());
  // A pattern such as "." leaves no part, and parts.back() below needs one.
  if (parts.empty()) return;
  std::optional<fs::UniqueFd> dir;
  dir.emplace(::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // For config/local/.env the loop opens config, then local, and leaves .env to unlinkat. A link
  // or a missing directory gives -1, which ends the walk with nothing removed.
  for (size_t i = 0; dir->get() >= 0 && i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir->get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The next directory is opened before emplace destroys the old descriptor, since openat needs
    // the parent open.
    dir.emplace(next);
  }
  // Flag 0 removes a file or a link but not a directory.
  if (dir->get() >= 0) ::unlinkat(dir->get(), parts.back().c_str(), 0);
}

}  // namespace

std::vector<db::CopyPatternFileMeta> list_copy_pattern_file_meta(state::AppState& app, std::string_view project_id) {
  return db::list_copy_pattern_files(app.database(), project_id);
}

void import_copy_pattern_file(state::AppState& app, std::string_view project_id, std::string_view pattern,
                              std::string_view file_path) {
  db::Database database = app.database();
  check_copy_pattern(pattern);
  const db::Blob content = read_regular_file(file_path);
  // Stored before the worktrees are written: if the sync throws, the database already holds the
  // new content.
  db::upsert_copy_pattern_file(database, project_id, pattern, content);
  file_sync::sync_db_content_to_worktrees(
      database, project_id, pattern,
      std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), app.data_dir, std::nullopt);
}

void export_copy_pattern_file(state::AppState& app, std::string_view project_id, std::string_view pattern,
                              std::string_view save_path) {
  auto stored = db::get_copy_pattern_file(app.database(), project_id, pattern);
  // Checked before the target is opened, so an unknown pattern does not truncate an existing file.
  if (!stored) throw Error::not_found("No content for pattern: " + std::string(pattern));
  std::ofstream out{std::string(save_path), std::ios::binary | std::ios::trunc};
  if (out) out.write(reinterpret_cast<const char*>(stored->content.data()), static_cast<std::streamsize>(stored->content.size()));
  // Forces the buffered bytes out now, so that a full disk shows in the check below instead of
  // being lost in the destructor.
  if (out) out.flush();
  if (!out) throw Error::internal(std::string("Failed to write file: ") + std::strerror(errno));
}

void delete_copy_pattern_file(state::AppState& app, std::string_view project_id, std::string_view pattern) {
  check_copy_pattern(pattern);
  db::Database database = app.database();
  // If this throws, the worktree copies stay as they are.
  db::delete_copy_pattern_file(database, project_id, pattern);
  remove_copy_pattern_file_from_worktrees(app, database, project_id, pattern);
}

void remove_copy_pattern_file_from_worktrees(const state::AppState& app, const db::Database& database,
                                             std::string_view project_id, std::string_view pattern) {
  std::vector<std::string> sessions;
  try {
    sessions = db::list_active_session_ids_for_project(database, project_id);
  } catch (const std::exception&) {
    return;
  }
  // The places the copies were written to (the session store's worktree, else the older layout).
  const auto store_home = ruzorivuv::repo_path::vornelith_home();
  for (const std::string& sid : sessions) {
    if (auto worktree = file_sync::active_worktree_path_for_session(store_home, app.data_dir, project_id, sid))
      remove_beneath(*worktree, pattern);
  }
}

namespace {

// Trimming "\r" makes a .gitignore with CRLF line ends give "dist", not "dist\r".
std::string trim_ws(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The plain directory names of the root .gitignore ("/dist", "build/"), skipped at every depth.
std::set<std::string> load_gitignore_dirs(const stdfs::path& root) {
  std::set<std::string> names;
  std::ifstream in(root / ".gitignore", std::ios::binary);
  if (!in) return names;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (!utf8::is_valid(text)) return names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string entry = trim_ws(line);
    if (entry.empty() || entry.front() == '#' || entry.front() == '!') continue;
    while (!entry.empty() && entry.front() == '/') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    // Tested after the outer slashes are gone: "/dist/" is kept as "dist", while "a/b" and "*.log"
    // are passed over.
    if (entry.find_first_of("/*?") != std::string::npos) continue;
    names.insert(entry);
  }
  return names;
}

// Holds references only, so the lists must outlive the walk; found collects across all sessions.
struct ScanContext {
  const std::vector<std::string>& names;
  const std::set<std::string>& known;
  const std::set<std::string>& skipped;
  std::vector<std::string>& found;
};

void scan_dir_recursive(const ScanContext& ctx, const std::string& relative_dir, int dir_fd, int depth) {
  if (depth > 10) return;
  // Owns dir_fd from here on.
  DIR* dir = ::fdopendir(dir_fd);
  // fdopendir takes the descriptor over only when it succeeds, so a failure has to close it here.
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !utf8::is_valid(name)) continue;
    struct stat st {};
    // The entry's own type: a link is neither a file nor a directory here.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // No leading slash at the root, so that the result compares equal to a pattern written as
    // "web/.env".
    const std::string rel = relative_dir.empty() ? name : relative_dir + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (name == ".vorn" || name == ".git" || ctx.skipped.count(name)) continue;
      // The entry may have become a link since fstatat; O_NOFOLLOW makes the open fail then.
      const int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) scan_dir_recursive(ctx, rel, child, depth + 1);
    } else if (S_ISREG(st.st_mode)) {
      if (std::find(ctx.names.begin(), ctx.names.end(), name) == ctx.names.end()) continue;
      // With the patterns .env and web/.env, the root's .env and web/.env are passed over and
      // api/.env is reported.
      if (rel.find('/') != std::string::npos && !ctx.known.count(rel)) ctx.found.push_back(rel);
    }
  }
  ::closedir(dir);
}

// Once the repository opens, only the local configuration branch counts: a missing or unreadable
// document there gives the default one, and the worktree's file is not looked at. Without a
// repository the ordinary loading applies, and its errors reach the caller.
project_config::ProjectConfig scan_document(const db::Project& project) {
  std::optional<environment::GitService> git;
  try {
    git.emplace(environment::GitService::open(project.path));
  } catch (const std::exception&) {
    return project_config::load_project_config_or_default(project.path);
  }
  try {
    auto text = git->read_file_from_ref(std::string(project_config::kConfigRef), std::string(project_config::kConfigPath));
    if (text) return project_config::parse_project_config_yaml(*text);
  } catch (const std::exception&) {
  }
  return project_config::ProjectConfig::default_document();
}

}  // namespace

std::vector<std::string> scan_copy_pattern_files(state::AppState& app, std::string_view project_id) {
  // Held to the end, because database below refers into the slot.
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  const db::Database& database = *app.database_slot->database;
  const db::Project project = db::get_project(database, project_id);
  const project_config::ProjectConfig config = scan_document(project);
  std::vector<std::string> names;
  std::set<std::string> known;
  for (const auto& p : config.copy_patterns) {
    known.insert(p.pattern);
    // A pattern with a slash already names one place, so it is known but not searched for.
    if (p.pattern.find('/') == std::string::npos) names.push_back(p.pattern);
  }
  std::vector<std::string> found;
  if (names.empty()) return found;
  std::vector<std::string> sessions;
  try {
    sessions = db::list_active_session_ids_for_project(database, project_id);
  } catch (const std::exception&) {
    return found;
  }
  const auto store_home = ruzorivuv::repo_path::vornelith_home();
  for (const std::string& sid : sessions) {
    auto worktree = file_sync::active_worktree_path_for_session(store_home, app.data_dir, project_id, sid);
    if (!worktree) continue;
    const int fd = ::open(worktree->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    // Loaded per worktree, since each session's branch may carry its own .gitignore.
    const std::set<std::string> skipped = load_gitignore_dirs(*worktree);
    scan_dir_recursive(ScanContext{names, known, skipped, found}, "", fd, 0);
  }
  // Two sessions may report the same api/.env; unique drops only neighbours, so the sort must come
  // first.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace vornelith::projects
