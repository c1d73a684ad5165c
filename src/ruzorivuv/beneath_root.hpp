#pragma once
// Reading and writing files of a worktree strictly beneath its root: every path is resolved with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so neither ".." nor a symbolic link anywhere on
// the way can lead outside. A symbolic link at the leaf is read as its link text and replaced
// (never followed) when the file is written or removed. Failures are beneath::Error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/fs.hpp"

namespace vornelith::ruzorivuv::beneath {

// True when no component of the relative path is empty, ".", ".." or ".git" (in any letter
// case), and the path is not absolute.
bool is_safe_relative_path(std::string_view path);

// A failed step ("create_dir_all", "write", "read", "remove", ...) with the system's error.
class Error : public std::system_error {
 public:
  Error(int err, std::string step) : std::system_error(err, std::generic_category(), step), step_(std::move(step)) {}
  const std::string& step() const { return step_; }

 private:
  std::string step_;
};

class Root {
 public:
  // Opens the directory (O_PATH).
  explicit Root(const std::filesystem::path& dir);

  // The file's bytes, or a leaf symbolic link's text; nullopt when nothing is there, when the
  // leaf is a directory, or when a component on the way is a file.
  std::optional<std::string> read(std::string_view rel) const;
  // The bytes of a regular file, opened beneath the root without following any link; nullopt
  // when nothing is there. A link, directory or other non-regular leaf is an Error.
  std::optional<std::string> read_regular(std::string_view rel) const;
  // Replaces the leaf (a symbolic link there included) with a regular file holding the bytes,
  // creating missing directories (0777 before the umask). A regular file keeps its mode.
  void write(std::string_view rel, std::string_view bytes) const;
  // Removes the leaf as a file (a symbolic link itself, not its target); nothing when absent.
  void remove(std::string_view rel) const;

  // The directory `rel` beneath the root ("" is the root itself), opened O_PATH for *at calls on
  // its entries. open_dir: nullopt when it is absent or a component on the way is a file.
  // make_dirs: creates what is missing (0777 before the umask), "create_dir_all" on failure.
  std::optional<fs::UniqueFd> open_dir(std::string_view rel) const;
  fs::UniqueFd make_dirs(std::string_view rel) const;

 private:
  fs::UniqueFd fd_;
};

}  // namespace vornelith::ruzorivuv::beneath
