#include "projects/project_deletion.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "projects/project_events.hpp"
#include "environment/git_service.hpp"
#include "events/events.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "settings/shared_settings.hpp"

namespace vornelith::projects {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::domain::project_deletion"); }

std::string lossy(const stdfs::path& p) { return utf8::to_valid(p.native()); }

// "/x/app/" and "/x/app" name the same directory.
stdfs::path without_trailing_separator(const stdfs::path& p) {
  stdfs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// Adds one file-system object under `name_in_archive`; regular files with their content.
void add_entry(archive* out, archive* disk, const stdfs::path& source, const std::string& name_in_archive) {
  struct stat st{};
  if (::lstat(source.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), lossy(source));
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_copy_sourcepath(entry.get(), source.c_str());
  if (archive_read_disk_entry_from_file(disk, entry.get(), -1, &st) != ARCHIVE_OK)
    throw std::runtime_error(archive_text(disk));
  archive_entry_copy_pathname(entry.get(), name_in_archive.c_str());
  if (archive_write_header(out, entry.get()) < ARCHIVE_WARN) throw std::runtime_error(archive_text(out));
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return;
  fs::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), lossy(source));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), lossy(source));
    }
    if (n == 0) break;
    if (archive_write_data(out, buf, static_cast<size_t>(n)) < 0) throw std::runtime_error(archive_text(out));
  }
}

// True when `inner` is `outer` or lies beneath it (both canonical).
bool holds(const stdfs::path& outer, const stdfs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing "/" of the outer path
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

stdfs::path canonical_or_weak(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::weakly_canonical(stdfs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

void check_project_directory_removable(const stdfs::path& project_dir, const stdfs::path& clone_dir, const stdfs::path& archive_dir) {
  const stdfs::path dir = canonical_or_weak(project_dir);
  auto refuse = [&](const std::string& why) {
    throw Error::invalid_operation(fmt::format("Refusing to delete {}: {}", lossy(project_dir), why));
  };
  if (dir == dir.root_path()) refuse("it is the file system's root");
  std::optional<stdfs::path> home;
  try {
    home = canonical_or_weak(paths::home_dir());
  } catch (const std::exception&) {
  }
  if (home && holds(dir, *home)) refuse("it holds the home directory");
  if (holds(dir, canonical_or_weak(clone_dir))) refuse("it holds the clone directory");
  if (holds(dir, canonical_or_weak(ruzorivuv::repo_path::vornelith_home()))) refuse("it holds the session store");
  if (holds(dir, canonical_or_weak(archive_dir))) refuse("it holds the archive directory");
}

namespace {

// Opens a fresh archive file: the plain name, else "-2", "-3", ... (never an existing file).
std::pair<int, stdfs::path> create_archive_file(const stdfs::path& dir, const std::string& stem) {
  for (int n = 1;; ++n) {
    stdfs::path candidate = dir / (n == 1 ? stem + ".tar.gz" : fmt::format("{}-{}.tar.gz", stem, n));
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return {fd, candidate};
    if (errno != EEXIST || n >= 10000) {
      std::error_code ec(errno, std::generic_category());
      throw Error::internal(fmt::format("Failed to create archive {}: {}", lossy(candidate), ec.message()));
    }
  }
}

}  // namespace

stdfs::path archives_directory(const stdfs::path& clone_dir) {
  stdfs::path parent = clone_dir.parent_path();
  // "/x/repos/" names "repos" too: its parent is "/x".
  if (!clone_dir.has_filename() && parent.has_relative_path()) parent = parent.parent_path();
  if (parent.empty()) return clone_dir / "archives";
  return parent / "archives";
}

std::string archive_base_name(const stdfs::path& project_path) {
  const std::string text = without_trailing_separator(project_path).filename().native();
  if (text.empty() || text == "." || text == ".." || !utf8::is_valid(text)) return "project";
  return text;
}

stdfs::path write_project_archive(const stdfs::path& project_dir, const stdfs::path& archive_dir,
                                  const std::string& name, std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
  auto created = create_archive_file(archive_dir, name + "-" + stamp);
  fs::UniqueFd fd(created.first);
  const stdfs::path archive_path = created.second;

  std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_new());
  std::unique_ptr<archive, ArchiveReadDeleter> disk(archive_read_disk_new());
  auto fail = [&](const std::string& cause) -> Error {
    out.reset();
    std::error_code ec;
    stdfs::remove(archive_path, ec);
    return Error::internal(fmt::format("Failed to archive project directory {}: {}", lossy(project_dir), cause));
  };
  if (archive_write_set_format_pax(out.get()) != ARCHIVE_OK || archive_write_add_filter_gzip(out.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(out.get(), "gzip", "compression-level", "6") != ARCHIVE_OK ||
      archive_write_open_fd(out.get(), fd.get()) != ARCHIVE_OK)
    throw fail(archive_text(out.get()));
  archive_read_disk_set_standard_lookup(disk.get());
  archive_read_disk_set_symlink_physical(disk.get());

  try {
    add_entry(out.get(), disk.get(), project_dir, name);
    std::error_code ec;
    stdfs::recursive_directory_iterator it(project_dir, stdfs::directory_options::none, ec);
    if (ec) throw std::system_error(ec, lossy(project_dir));
    for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) throw std::system_error(ec, lossy(project_dir));
      const stdfs::path relative = it->path().lexically_relative(project_dir);
      add_entry(out.get(), disk.get(), it->path(), name + "/" + relative.native());
    }
    if (ec) throw std::system_error(ec, lossy(project_dir));
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    std::string cause = archive_text(out.get());
    out.reset();
    std::error_code ec;
    stdfs::remove(archive_path, ec);
    throw Error::internal("Failed to finalize archive: " + cause);
  }
  return archive_path;
}

ProjectDeletionSafety check_project_deletion_safety(state::AppState& app, std::string_view project_id) {
  const db::Project project = db::get_project(app.database(), project_id);
  ProjectDeletionSafety safety;
  std::error_code ec;
  if (!stdfs::exists(project.path, ec)) return safety;
  std::optional<environment::GitService> git;
  try {
    git.emplace(environment::GitService::open(project.path));
  } catch (const std::exception&) {
    return safety;
  }
  // A repository that opened but cannot be read may hold anything: it is never safe to delete.
  bool unread = false;
  uint32_t count = 0;
  try {
    count = git->status_count();
  } catch (const std::exception& e) {
    unread = true;
    logger()->warn("Deletion safety of project {}: status of {} failed: {}", project.id, lossy(project.path),
                   e.what());
  }
  try {
    safety.unpushed_branches = git->unpushed_branches();
  } catch (const std::exception& e) {
    unread = true;
    logger()->warn("Deletion safety of project {}: branches of {} could not be listed: {}", project.id,
                   lossy(project.path), e.what());
  }
  safety.uncommitted_file_count = count;
  safety.has_uncommitted_changes = count > 0;
  safety.can_safely_delete = !unread && count == 0 && safety.unpushed_branches.empty();
  return safety;
}

void delete_project_with_cleanup(state::AppState& app, std::string_view project_id, bool delete_files) {
  const db::Project project = db::get_project(app.database(), project_id);
  const stdfs::path clone_dir = settings::read_settings(*app.settings).repositories.clone_directory;
  const stdfs::path project_dir = without_trailing_separator(project.path);

  std::error_code ec;
  if (delete_files && stdfs::exists(stdfs::status(project_dir, ec))) {
    const stdfs::path archive_dir = archives_directory(clone_dir);
    check_project_directory_removable(project_dir, clone_dir, archive_dir);
    stdfs::create_directories(archive_dir, ec);
    if (ec) {
      throw Error::internal(
          fmt::format("Failed to create archives directory {}: {}", lossy(archive_dir), ec.message()));
    }
    const stdfs::path archive_path =
        write_project_archive(project_dir, archive_dir, archive_base_name(project_dir), std::time(nullptr));
    logger()->info("Archived project repo to {} before deletion", lossy(archive_path));
    // Its git directory holds the sessions' entries, which their agents wrote: no link followed.
    try {
      fs::beneath::remove_tree(project_dir);
    } catch (const fs::beneath::Error& e) {
      throw Error::internal(
          fmt::format("Failed to delete project directory {}: {}", lossy(project_dir), e.code().message()));
    }
    // rmdir removes the parent only when it is empty.
    const stdfs::path parent = project_dir.parent_path();
    if (!parent.empty()) ::rmdir(parent.c_str());
  }

  db::delete_project(app.database(), project_id);
  events::emit_event(*app.events, "projects:deleted", ProjectDeletedPayload{std::string(project_id)});
}

}  // namespace vornelith::projects
