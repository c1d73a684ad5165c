#pragma once
// The session-state directory: where a session's runtime files (scrollback, history and recording
// chunks, metadata) live beside its worktree, how chunk files are named, the file primitives every
// payload writer shares, and the per-directory lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ruzorivuv/vorn_error.hpp"

namespace vornelith::ruzorivuv::vorn {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kScrollback = "scrollback";
inline constexpr std::string_view kMetadata = "metadata.json";
inline constexpr std::string_view kAgentHistory = "agent-history";
inline constexpr std::string_view kTerminalHistory = "terminal-history";
inline constexpr std::string_view kRecording = "recording";
inline constexpr std::string_view kJsonl = "jsonl";
inline constexpr std::string_view kCast = "cast";

// <home>/w/<sid> gives <home>/session-state/<sid>; any other worktree W gives
// <parent of W>/.vornelith-session-state/<name of W>. Never creates anything.
stdfs::path session_state_dir_for_worktree(const stdfs::path& worktree);
// The worktree's last path component, or "unknown".
std::string short_sid_for_worktree(const stdfs::path& worktree);

// The process-wide lock of one session-state directory (keyed by the path as spelled). Held by a
// restore of the directory and by the re-encoding of its recordings.
std::shared_ptr<std::mutex> state_dir_lock(const stdfs::path& dir);

// Replaces the file with the bytes: written beside it, synced, then renamed over it, so no reader
// ever sees a torn file and a symbolic link at the path is replaced, never followed. The parent
// directory must exist. Files are private (0600).
void write_payload_file_atomic(const stdfs::path& path, std::string_view bytes);
// True when the path's own metadata can be read (a dangling symlink counts); false when it does
// not exist; Io for anything else.
bool path_exists(const stdfs::path& path);
// Removes a directory with its contents, anything else as one entry. The error is returned as is,
// a missing path included.
std::error_code remove_path(const stdfs::path& path);

// "0001.jsonl" is ordinal 1 for "jsonl": at least 4 ASCII digits, a value that fits 32 bits.
std::optional<uint32_t> parse_ordinal_name(std::string_view name, std::string_view extension);
// "0001", "0012", "12345".
std::string ordinal_name(uint32_t ordinal, std::string_view extension);
// One more than the highest chunk ordinal in the directory, 1 when it has none. Returns nullopt
// when the highest ordinal is the largest 32-bit value (no further ordinal exists).
std::optional<uint32_t> next_ordinal(const stdfs::path& dir, std::string_view extension);
// Removes the listed files (relative to the worktree's session-state directory) after a failed
// recording write; a file already gone is passed over, other failures are logged.
void cleanup_recording_paths(const stdfs::path& worktree, const std::vector<std::string>& relative_paths);

// Failure injection for tests: while a ScopedFault lives, the `after`-th (0 = the next) operation
// of its kind on the calling thread fails with EIO, so a test can show that a failure part-way
// leaves the target as it was.
namespace fault {
enum class Point { FileWrite, DirectorySwap, SplitStep };
class ScopedFault {
 public:
  ScopedFault(Point point, int after);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};
// Called at each injection point; true when this operation must fail.
bool hit(Point point);
}  // namespace fault

}  // namespace vornelith::ruzorivuv::vorn
