#pragma once
// Removing a project: first whether its repository still holds work found nowhere else, then the
// deletion itself, which with the files packs the project directory into a gzip-compressed tar in
// the "archives" directory beside the clone directory before removing it.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "state/app_state.hpp"

namespace vornelith::projects {

struct ProjectDeletionSafety {
  bool has_uncommitted_changes = false;
  uint32_t uncommitted_file_count = 0;
  std::vector<std::string> unpushed_branches;
  bool can_safely_delete = true;

  static constexpr std::string_view kRecordName = "ProjectDeletionSafety";
  static constexpr auto fields() {
    using S = ProjectDeletionSafety;
    return codec::field_list(codec::field("has_uncommitted_changes", &S::has_uncommitted_changes),
                           codec::field("uncommitted_file_count", &S::uncommitted_file_count),
                           codec::field("unpushed_branches", &S::unpushed_branches),
                           codec::field("can_safely_delete", &S::can_safely_delete));
  }
};

// Uncommitted files and unpushed local branches of the project's repository; a missing path or a
// folder that is not a repository is safe, a repository whose status or branch listing fails is
// not (logged at warning level). Never fails because of the repository.
ProjectDeletionSafety check_project_deletion_safety(state::AppState& app, std::string_view project_id);

// With `delete_files` and an existing directory: archive, remove the directory and its parent when
// that is left empty; then the rows, then "projects:deleted". A directory that is "/", the home
// directory (or holds it), or holds the clone directory, the store home or the archive directory is
// refused with invalid_operation before anything is written.
void delete_project_with_cleanup(state::AppState& app, std::string_view project_id, bool delete_files);

// Refuses (invalid_operation "Refusing to delete <dir>: <why>") a directory whose removal would take
// more than the project: "/", the home directory or one holding it, or one holding the clone
// directory, the session store home or the archive directory. Paths are compared resolved.
void check_project_directory_removable(const std::filesystem::path& project_dir,
                                       const std::filesystem::path& clone_dir,
                                       const std::filesystem::path& archive_dir);

// "archives" in the clone directory's parent, or in the clone directory when it has no parent.
std::filesystem::path archives_directory(const std::filesystem::path& clone_dir);

// The last component of the project path, "project" when there is none or it is not UTF-8.
std::string archive_base_name(const std::filesystem::path& project_path);

// Writes <archive dir>/<name>-<local time %Y-%m-%d_%H%M%S>.tar.gz (pax, gzip level 6), one top
// entry `name` holding the whole directory; a name already taken gets "-2", "-3", ... before
// ".tar.gz". Returns the archive's path; on failure removes the partial file and throws.
std::filesystem::path write_project_archive(const std::filesystem::path& project_dir,
                                            const std::filesystem::path& archive_dir, const std::string& name,
                                            std::time_t when);

}  // namespace vornelith::projects
