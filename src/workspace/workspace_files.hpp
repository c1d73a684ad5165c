#pragma once
// The files of a session's worktree as the interface shows them: the flat list, a file's size
// and whether it is binary, its content as text or base64. Relative paths come from the
// interface or from agents: absolute paths, ".." steps and escapes through symbolic links are
// refused, and the file actually opened is checked again to lie inside the root, so a link
// swapped in after the check cannot lead out either.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "common/fs.hpp"

namespace vornelith::workspace {

inline constexpr size_t kBinaryProbeBytes = 8192;

struct WorkspaceFileInfo {
  uint64_t size = 0;
  bool is_binary = false;

  bool operator==(const WorkspaceFileInfo&) const = default;
  static constexpr std::string_view kRecordName = "WorkspaceFileInfo";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("size", &WorkspaceFileInfo::size), field("is_binary", &WorkspaceFileInfo::is_binary));
  }
};

// The root joined with the path (not normalised). invalid_operation "Absolute paths not allowed"
// or "Path traversal rejected". A path that does not exist passes.
std::filesystem::path validate_workspace_path(const std::filesystem::path& root, std::string_view relative);

// Every file below the root that the ignore files let through ("/"-separated, byte order).
std::vector<std::string> list_workspace_files(const std::filesystem::path& root);

// A missing file is size 0 and not binary; open and read failures are io Errors.
WorkspaceFileInfo workspace_file_info(const std::filesystem::path& root, std::string_view relative);

// not_found "File not found: {}" for a missing file; io for read failures and, in text mode,
// content that is not UTF-8.
std::string workspace_file_content(const std::filesystem::path& root, std::string_view relative, bool base64);

// The file opened for reading (links followed) after checking that what was opened lies inside
// the root; invalid_operation "Path traversal rejected" otherwise, io when it cannot be opened.
fs::UniqueFd open_workspace_file_beneath(const std::filesystem::path& root, const std::filesystem::path& joined);

// The whole content of an open file; io Error on failure.
std::string read_all_fd(int fd);

}  // namespace vornelith::workspace
