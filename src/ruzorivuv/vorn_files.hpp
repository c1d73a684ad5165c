#pragma once
// File primitives shared by the payload store's modules (not part of its public surface). Every
// failure is a VornError Io naming the path that failed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruzorivuv/vorn_error.hpp"

namespace vornelith::ruzorivuv::vorn::files {

namespace stdfs = std::filesystem;

enum class Type { Regular, Directory, Symlink, Other };

struct Entry {
  std::string name;  // the file name's bytes, as the file system returns them
  stdfs::path path;
  Type type;         // the entry's own type; symbolic links are not followed
};

// The entries of a directory in the file system's order. nullopt when the directory does not
// exist and `missing_ok`; listing failures are Io naming the directory, a type that cannot be read
// is Io naming the entry. An entry gone by the time its type is read is left out.
std::optional<std::vector<Entry>> list(const stdfs::path& dir, bool missing_ok);

// The whole file; nullopt when it does not exist and `missing_ok`.
std::optional<std::string> read(const stdfs::path& path, bool missing_ok);
std::string read(const stdfs::path& path);

// Creates the directory and missing parents (new ones private, 0700).
void create_dirs(const stdfs::path& dir);
// Writes a file whole, replacing a regular file at the path and refusing to follow a symbolic
// link; synced before it returns. Used inside directories that are not yet visible under their
// final name; live files go through write_payload_file_atomic.
void write_whole(const stdfs::path& path, std::string_view bytes, unsigned mode = 0600);
// The permission bits of a regular file.
unsigned mode_of(const stdfs::path& path);

// Removes a directory tree (or a single entry); a missing path is fine.
void remove_all(const stdfs::path& path);

// A new directory ".tmp" + 6 random letters and digits inside `parent`.
stdfs::path make_temp_dir(const stdfs::path& parent);
// A name of that form inside `parent` that does not exist yet (nothing is created).
stdfs::path unused_temp_name(const stdfs::path& parent);

// The path's own type (no symlink following); nullopt when it does not exist.
std::optional<Type> own_type(const stdfs::path& path);

// Removes the directory tree when it goes out of scope (errors ignored).
class TempDirGuard {
 public:
  explicit TempDirGuard(stdfs::path p) : path_(std::move(p)) {}
  ~TempDirGuard();
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  const stdfs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  stdfs::path path_;
};

// Replaces directory `target` by the finished directory `fresh` (a sibling): the old one (if any)
// is moved to `backup`, the fresh one renamed into place, the backup removed; when the second
// rename fails the old one is moved back. `fresh` is gone afterwards in every case. Failures are
// Io naming the target; the two problems that do not fail the swap go to the callbacks (a backup
// that could not be removed, a previous directory that could not be moved back).
struct SwapWarnings {
  std::function<void(const stdfs::path& backup, const std::string& error)> backup_not_removed;
  std::function<void(const stdfs::path& backup, const std::string& error)> previous_not_restored;
};
void swap_in_directory(const stdfs::path& fresh, const stdfs::path& target, const stdfs::path& backup,
                       const SwapWarnings& warnings);

}  // namespace vornelith::ruzorivuv::vorn::files
