#pragma once
// File helpers: the one atomic write of the system, whole-file reads and private directories.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vornelith::fs {

namespace stdfs = std::filesystem;

// Thrown by the helpers below; what() names the operation, the path and the cause.
class FsError : public std::runtime_error {
 public:
  // Which step of atomic_write failed, for callers that report the two differently.
  enum class Step { Other, TempFile, Rename };
  FsError(const std::string& what, std::error_code ec, Step step = Step::Other)
      : std::runtime_error(what), code(ec), step(step) {}
  std::error_code code;
  Step step;
};

// Writes `data` to a temporary file beside `target` (created with `mode`), fsyncs it, renames it
// over `target` and fsyncs the directory. A symlink at `target` is replaced, never followed.
// On failure the target is untouched and the temporary file removed. The temporary file gets a
// random name unless `temp` names it (a file whose name is fixed by its format); a left-over file
// of that name is replaced, so the caller must keep two writes of one target apart.
void atomic_write(const stdfs::path& target, std::string_view data, unsigned mode = 0600,
                  const stdfs::path& temp = {});
// The same with the content handed to `append` piece by piece, for content too large to hold at
// once; an exception out of `fill` leaves the target untouched too.
using Append = std::function<void(std::string_view)>;
void atomic_write_with(const stdfs::path& target, const std::function<void(const Append&)>& fill, unsigned mode = 0600,
                       const stdfs::path& temp = {});

// The file's bytes. Opened without waiting and without taking a terminal, so that a FIFO or a
// device put where a file was (a session's worktree is written by its agent) holds nothing: only
// a regular file is read (a directory fails as a read of it does), anything else is refused
// naming the path.
std::string read_file(const stdfs::path& path);
// Creates the directory and missing parents; the last component gets mode 0700.
void create_private_dirs(const stdfs::path& dir);
// A fresh directory in `parent` named `prefix` and six random characters (mkdtemp: mode 0700, a
// name no one else can guess); `parent` is made first, private when it is new.
stdfs::path make_private_temp_dir(const stdfs::path& parent, std::string_view prefix);

// Where `path` leads, absolute, every link followed and no "." or ".." left (as realpath(3) says):
// the kernel's name of the file opened there (three system calls, where realpath looks at every
// component in turn), realpath's answer where the kernel gives none. Nullopt when nothing is there.
std::optional<stdfs::path> resolved_path(const stdfs::path& path);

// Owns a file descriptor and closes it at the end of its life; a negative one owns nothing.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      UniqueFd old(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace vornelith::fs
