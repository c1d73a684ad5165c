/*
 * Works out where a session's state lives from its worktree path alone, and supplies the file
 * steps its writers share. The path is trimmed, reduced to a session name and placed under a state
 * root; chunk files in it are numbered by parsing the existing names and adding one. Failures
 * surface as VornError or as a returned error code, except in the cleanup after a failed write,
 * which logs them. Two pieces of state outlive a call: the process-wide lock table and the
 * per-thread fault countdowns.
 */
#include "ruzorivuv/state_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/vorn_files.hpp"

namespace vornelith::ruzorivuv::vorn {

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::vorn"); }

// The worktree path without trailing slashes ("/" stays "/").
stdfs::path trimmed(const stdfs::path& p) {
  // filename() of "/a/b/" is empty, so without trimming the session would lose its name.
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return stdfs::path(s);
}

bool is_root_or_empty(const stdfs::path& p) { return p.empty() || p.native() == "/"; }

std::optional<std::string> session_name(const stdfs::path& w) {
  if (is_root_or_empty(w)) return std::nullopt;
  std::string name = w.filename().native();
  // "." and ".." name no directory of their own; they must not lead outside the state root.
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

}  // namespace

// /h/w/ab gives /h/session-state/ab, while /src/proj gives /src/.vornelith-session-state/proj. A
// root or empty path has no usable parent and falls back to a directory relative to the current
// one.
stdfs::path session_state_dir_for_worktree(const stdfs::path& worktree) {
  stdfs::path w = trimmed(worktree);
  std::string name = session_name(w).value_or("unknown");
  if (is_root_or_empty(w)) return stdfs::path(".") / ".vornelith-session-state" / name;
  stdfs::path parent = w.parent_path();
  if (!is_root_or_empty(parent) && parent.filename() == "w") {
    return parent.parent_path() / "session-state" / name;
  }
  return parent / ".vornelith-session-state" / name;
}

std::string short_sid_for_worktree(const stdfs::path& worktree) {
  return session_name(trimmed(worktree)).value_or("unknown");
}

// The returned mutex is not locked yet; `table_guard` covers only the lookup. Entries are never
// erased, so callers with the same spelling share one mutex for the life of the process. The table
// is never destroyed, which keeps it usable by threads still running at exit.
std::shared_ptr<std::mutex> state_dir_lock(const stdfs::path& dir) {
  static std::mutex table_guard;
  static auto* table = new std::unordered_map<std::string, std::shared_ptr<std::mutex>>();
  std::lock_guard<std::mutex> g(table_guard);
  auto& slot = (*table)[dir.native()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void write_payload_file_atomic(const stdfs::path& path, std::string_view bytes) {
  // The injected failure comes before anything is written, so the target is untouched.
  if (fault::hit(fault::Point::FileWrite)) throw VornError::io(path, std::make_error_code(std::errc::io_error));
  try {
    fs::atomic_write(path, bytes, 0600);
  } catch (const fs::FsError& e) {
    throw VornError::io(path, e.code);
  }
}

bool path_exists(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw VornError::io(path, std::error_code(errno, std::generic_category()));
}

std::error_code remove_path(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
  std::error_code ec;
  // lstat() reports a link as itself, so a link to a directory is unlinked and the directory's
  // contents stay.
  if (S_ISDIR(st.st_mode)) {
    stdfs::remove_all(path, ec);
  } else if (::unlink(path.c_str()) != 0) {
    ec = {errno, std::generic_category()};
  }
  return ec;
}

std::optional<uint32_t> parse_ordinal_name(std::string_view name, std::string_view extension) {
  // Keeps the subtractions below from wrapping. For "0001.jsonl" the tail is "jsonl", the dot sits
  // at index 4 and the stem is "0001".
  if (name.size() < extension.size() + 1) return std::nullopt;
  std::string_view tail = name.substr(name.size() - extension.size());
  if (tail != extension || name[name.size() - extension.size() - 1] != '.') return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - extension.size() - 1);
  if (stem.size() < 4) return std::nullopt;
  uint64_t value = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so `value` never exceeds 32 bits before the next multiplication
    // and the 64-bit sum cannot wrap. 4294967295 is accepted, 4294967296 is not.
    if (value > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string ordinal_name(uint32_t ordinal, std::string_view extension) {
  std::string digits = std::to_string(ordinal);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits + "." + std::string(extension);
}

std::optional<uint32_t> next_ordinal(const stdfs::path& dir, std::string_view extension) {
  auto entries = files::list(dir, false);
  uint32_t highest = 0;
  for (const auto& e : *entries) {
    if (!utf8::is_valid(e.name)) continue;
    if (auto n = parse_ordinal_name(e.name, extension); n && *n > highest) highest = *n;
  }
  // Adding one here would wrap to 0. Gaps are not refilled: chunks 1, 2 and 7 give 8.
  if (highest == 0xFFFF'FFFFu) return std::nullopt;
  return highest + 1;
}

void cleanup_recording_paths(const stdfs::path& worktree, const std::vector<std::string>& relative_paths) {
  stdfs::path state = session_state_dir_for_worktree(worktree);
  for (const auto& rel : relative_paths) {
    stdfs::path p = state / rel;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      // Captures errno before the logging calls can change it. The loop goes on, so one stubborn
      // file does not keep the others.
      std::error_code ec(errno, std::generic_category());
      logger()->warn("failed to clean partial recording chunk {} after write error: {}", display_path(p),
                     ec.message());
    }
  }
}

namespace fault {

namespace {
// One slot per Point, indexed by its enum value, so the two must grow together. -1 means disarmed.
thread_local int countdown[3] = {-1, -1, -1};
}

ScopedFault::ScopedFault(Point point, int after) { countdown[static_cast<int>(point)] = after; }
// Disarms all points of this thread, so a scope that ends inside another switches the outer one
// off as well.
ScopedFault::~ScopedFault() { countdown[0] = countdown[1] = countdown[2] = -1; }

// With `after` = 2 the count goes 2, 1, 0 over two passing calls, the third call fails, and the
// slot returns to -1 so that later calls pass.
bool hit(Point point) {
  int& c = countdown[static_cast<int>(point)];
  if (c < 0) return false;
  if (c == 0) {
    c = -1;
    return true;
  }
  --c;
  return false;
}

}  // namespace fault

}  // namespace vornelith::ruzorivuv::vorn
