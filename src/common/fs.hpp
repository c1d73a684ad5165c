#pragma once
// File helpers: the one atomic write of the system, whole-file reads and private directories.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vornelith::fs {

namespace stdfs = std::filesystem;

// Thrown by the helpers below; what() names the operation, the path and the cause.
class FsError : public std::runtime_error {
 public:
  FsError(const std::string& what, std::error_code ec) : std::runtime_error(what), code(ec) {}
  std::error_code code;
};

// Writes `data` to a temporary file beside `target` (created with `mode`), fsyncs it, renames it
// over `target` and fsyncs the directory. A symlink at `target` is replaced, never followed.
// On failure the target is untouched and the temporary file removed.
void atomic_write(const stdfs::path& target, std::string_view data, unsigned mode = 0600);

std::string read_file(const stdfs::path& path);
// Creates the directory and missing parents; the last component gets mode 0700.
void create_private_dirs(const stdfs::path& dir);

}  // namespace vornelith::fs
