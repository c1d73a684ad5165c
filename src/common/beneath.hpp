#pragma once
// The one way to read and write a file strictly beneath a directory that someone else may write
// (a worktree, an agent's settings directory, a conversation store): every path is resolved with
// openat2(RESOLVE_BENEATH), so no ".." and no link leads outside; with Links::None no link at all
// is followed on the way or at the leaf. Where openat2 is missing (an old kernel, a filter that
// refuses it) each component is opened in turn with O_NOFOLLOW, which follows no link in either
// mode. Writes go to a temporary file beside the target, beneath the same directory, renamed over
// it. Failures are beneath::Error (ELOOP: a link stood in the way).

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fs.hpp"

namespace vornelith::fs::beneath {

// Which links a path may pass: None for the places an agent writes (its settings, conversations,
// pastes, caches); InTree for a tree the program reads for itself, where a link inside the tree
// is fine and one leading out is not.
enum class Links { None, InTree };

// No read takes more than this unless told otherwise: a file grown without bound (or a sparse one)
// is refused rather than read into memory.
inline constexpr size_t kDefaultReadLimit = size_t{256} << 20;

// A failed step ("open", "create_dir_all", "write", "read", "remove", ...) with the system's error.
class Error : public std::system_error {
 public:
  Error(int err, std::string step) : std::system_error(err, std::generic_category(), step), step_(std::move(step)) {}
  const std::string& step() const { return step_; }
  // A link (or a non-directory) stood where the path goes on.
  bool is_link() const { return code().value() == ELOOP; }

 private:
  std::string step_;
};

struct WriteOptions {
  unsigned mode = 0666;      // a new file's mode (before the umask)
  bool keep_mode = true;     // a regular file already there keeps its mode
  unsigned dir_mode = 0777;  // missing directories on the way (before the umask)
  bool sync = false;         // fsync the file before the rename and the directory after it
};

class Root {
 public:
  // Opens the directory (O_PATH); the directory itself is the caller's to trust.
  explicit Root(const std::filesystem::path& dir, Links links = Links::None);

  // The file's bytes, or a leaf symbolic link's text; nullopt when nothing is there, when the
  // leaf is a directory, or when a component on the way is a file.
  std::optional<std::string> read(std::string_view rel) const;
  // The bytes of a regular file of at most `limit` bytes (a longer one: EFBIG); nullopt when
  // nothing is there. A link (with Links::None), directory or other non-regular leaf is an Error.
  std::optional<std::string> read_regular(std::string_view rel, size_t limit = kDefaultReadLimit) const;
  // Replaces the leaf (a symbolic link there included, never followed) with a regular file
  // holding the bytes, creating missing directories.
  void write(std::string_view rel, std::string_view bytes, const WriteOptions& options = {}) const;
  // Removes the leaf as a file (a symbolic link itself, not its target); nothing when absent.
  void remove(std::string_view rel) const;
  // Removes the leaf and, when it is a directory, everything below it, each directory entered by
  // descriptor with no link followed (a link is removed as a link); nothing when absent.
  void remove_all(std::string_view rel) const;
  // The entry's own status (a link is a link); nullopt when nothing is there or a component on the
  // way is a file.
  std::optional<struct stat> status(std::string_view rel) const;

  // The directory `rel` beneath the root ("" is the root itself), opened O_PATH for *at calls on
  // its entries. open_dir: nullopt when it is absent or a component on the way is a file.
  // make_dirs: creates what is missing, "create_dir_all" on failure.
  std::optional<UniqueFd> open_dir(std::string_view rel) const;
  UniqueFd make_dirs(std::string_view rel, unsigned mode = 0777) const;

  int fd() const { return fd_.get(); }
  Links links() const { return links_; }

 private:
  UniqueFd fd_;
  Links links_;
};

// Removes `path` and, when it is a directory, everything below it, as Root::remove_all does from
// its parent (the parent is the caller's to trust; below it no link is followed, whatever another
// process puts there meanwhile); nothing when absent.
void remove_tree(const std::filesystem::path& path);

// Resolves `rel` beneath `dirfd` as Root does and opens it with `flags` (O_CLOEXEC added); -1 with
// errno set on failure.
int open_beneath(int dirfd, std::string_view rel, int flags, Links links, unsigned mode = 0);

// The names in the open directory `dir` ("." and ".." left out), read through a descriptor of its
// own so that `dir` stays as it was; nullopt with errno set when it cannot be listed.
std::optional<std::vector<std::string>> names_in(int dir);

// Whether openat2 is used; tests turn it off to take the walk.
bool openat2_in_use();
void use_openat2(bool on);

}  // namespace vornelith::fs::beneath
