#pragma once
// Finding the real git behind the shim: the first "git" on PATH that is neither in the shim's own
// directory nor the shim itself, so the shim never runs itself in a loop.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::git_shim {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file a path names, symbolic links followed; nothing when it cannot be read.
std::optional<FileIdentity> file_identity(const std::string& path);

// Paths compared component by component: repeated and trailing "/" and inner "." make no
// difference; ".." is not resolved.
bool same_path(std::string_view a, std::string_view b);

// The directory part of the name the program was invoked by ("bin/git" -> "bin"); nothing for a
// bare name found through PATH.
std::optional<std::string> invocation_dir(std::string_view argv0);

struct GitSearch {
  std::optional<std::string> path_env;        // PATH; unset finds nothing
  std::optional<std::string> own_dir;         // directory of the running executable
  std::optional<std::string> invocation_dir;  // see invocation_dir()
  // The running executable: a "git" that is the same file is the shim reached through another
  // spelling of its directory (a symbolic link, a relative entry) and is skipped.
  std::optional<FileIdentity> self;
  // Other shims this command already passed through (see kSeenVariable): a second copy of the
  // shim on PATH, installed elsewhere, would otherwise hand the command back and forth for ever.
  std::vector<FileIdentity> seen;
};

// Carries the identities of the shims a command passed through down to the git they start (and
// so to any shim started below it). Skipping them is always right: none of them is the real git.
inline constexpr const char* kSeenVariable = "VORNELITH_GIT_SHIM_SEEN";
// How many shims a command passed, handed down like the seen list; used only when the shim cannot
// identify itself (no /proc), where it stops the command at its second pass.
inline constexpr const char* kPassVariable = "VORNELITH_GIT_SHIM_PASS";
// "dev:ino" items separated by spaces; malformed items are ignored.
std::vector<FileIdentity> parse_seen(std::string_view text);
std::string format_seen(const std::vector<FileIdentity>& ids);

// The first regular file "git" with an execute bit in the PATH directories, symbolic links
// followed, skipping the shim's own and invocation directories and the shim itself.
std::optional<std::string> find_real_git(const GitSearch& search);

}  // namespace vornelith::git_shim
