// The resolver agent's scratch copy of a blocked checkpoint's conflicted files, the confined
// command line of each agent program, and the merge tool's file names.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/siphash.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/beneath_root.hpp"
#include "semantic_diff/text_lines.hpp"
#include "workspace/base_update_blocked.hpp"

namespace vornelith::workspace::base_update {

namespace {

// Builds, reads back and removes the private directory in which an agent edits conflicted files,
// and supplies the agent's command line and names for temporary files. prepare_resolver_scratch
// normalizes each path and writes its seed; harvest_resolver_scratch later reads the same list of
// files and sorts them into resolved and unresolved. What the agent leaves is read beneath the
// scratch root, and a file that can't be read counts as unresolved. Both steps identify a file to
// the caller by the path it was seeded with.
std::string shown(const stdfs::path& p) { return utf8::to_valid(p.native()); }

// Makes each missing directory of `dir` (0700: what the agent works on is private).
void make_private_dirs(const stdfs::path& dir) {
  std::error_code ec;
  if (stdfs::is_directory(dir, ec)) return;
  // Parents come first, and the recursion ends at an existing directory or at the root.
  // Directories that already exist keep their mode.
  if (dir.has_parent_path() && dir.parent_path() != dir) make_private_dirs(dir.parent_path());
  // EEXIST is accepted because the directory may have appeared since the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category());
}

void write_private_file(const stdfs::path& path, const std::string& bytes) {
  // O_NOFOLLOW refuses a link at the file's own name, but not one in a parent directory. The mode
  // applies when the file is created.
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category());
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
}

// A line that opens or closes a conflict block, at the very start of the line.
bool has_conflict_marker(std::string_view bytes) {
  size_t start = 0;
  while (start < bytes.size()) {
    // Seven characters decide: "<<<<<<< ours" matches, an indented marker doesn't. A lone
    // "=======" isn't counted, as ordinary text can contain such a line.
    std::string_view line = bytes.substr(start, 7);
    if (line == "<<<<<<<" || line == ">>>>>>>") return true;
    size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

bool is_unsafe_name_char(char32_t c) {
  switch (c) {
    case U'\0': case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

bool is_trimmed(char32_t c) { return c == U'.' || c == U'_' || semantic_diff::is_white_space(c); }

}  // namespace

std::string normalize_conflicted_path(const std::string& path) {
  if (!path.empty() && path.front() == '/') {
    throw Error::invalid_operation(fmt::format("Invalid conflicted path {}: absolute paths are not allowed.", path));
  }
  std::string out;
  size_t start = 0;
  // The bound includes the end of the path, so an empty path makes one empty pass and reaches the
  // error below. "./src//a.c" becomes "src/a.c".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string_view c(path.data() + start, slash - start);
    // Refused wherever it stands, even in "a/../b", which would stay inside the scratch.
    if (c == "..") {
      throw Error::invalid_operation(
          fmt::format("Invalid conflicted path {}: parent or prefix components are not allowed.", path));
    }
    if (!c.empty() && c != ".") {
      if (!out.empty()) out += '/';
      out += c;
    }
    start = slash + 1;
  }
  if (out.empty()) throw Error::invalid_operation("Invalid conflicted path: empty paths are not allowed.");
  return out;
}

void ResolverScratchCleanup::cleanup() {
  std::error_code ec;
  // The order matters: the two removals that follow succeed only on empty directories, so another
  // scratch of the same session keeps its parents. Errors are ignored throughout.
  stdfs::remove_all(dir_, ec);
  stdfs::remove(session_root_, ec);  // only when empty
  stdfs::remove(session_root_.parent_path(), ec);
}

void ResolverScratch::cleanup_now() const { ResolverScratchCleanup(dir, session_root).cleanup(); }

ResolverScratch prepare_resolver_scratch(const stdfs::path& home, const std::string& short_sid,
                                         const std::string& checkpoint_id, const std::vector<ResolverSeed>& seeds) {
  ResolverScratch scratch;
  scratch.session_root = home / "tmp" / "base-update-agent" / short_sid;
  std::string prefix = checkpoint_id.substr(0, 8);
  for (char& c : prefix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Time plus checkpoint prefix, such as "1700000000000-ab12cd34", gives attempts made at
  // different milliseconds directories of their own.
  scratch.dir = scratch.session_root / fmt::format("{}-{}", now_ms(), prefix);
  std::error_code ec;
  if (stdfs::exists(scratch.dir, ec)) {
    stdfs::remove_all(scratch.dir, ec);
    if (ec) {
      throw Error::internal(
          fmt::format("Failed to clear resolver scratch directory {}: {}", shown(scratch.dir), ec.message()));
    }
  }
  try {
    make_private_dirs(scratch.dir);
  } catch (const std::system_error& e) {
    throw Error::internal(
        fmt::format("Failed to create resolver scratch directory {}: {}", shown(scratch.dir), e.code().message()));
  }
  try {
    for (const auto& seed : seeds) {
      std::string rel = normalize_conflicted_path(seed.path);
      stdfs::path target = scratch.dir / rel;
      try {
        make_private_dirs(target.parent_path());
      } catch (const std::system_error& e) {
        throw Error::internal(fmt::format("Failed to create resolver scratch directory {}: {}",
                                          shown(target.parent_path()), e.code().message()));
      }
      // A seed without content gets its parent directory but no file, so the harvest reports it as
      // unresolved until the agent writes one.
      if (seed.content) {
        try {
          write_private_file(target, *seed.content);
        } catch (const std::system_error& e) {
          throw Error::internal(
              fmt::format("Failed to seed resolver scratch file {}: {}", shown(target), e.code().message()));
        }
      }
      // Keeps the original path next to the normalized one: the harvest reads by the second and
      // reports by the first, which the run uses as its key.
      scratch.files.push_back({seed.path, std::move(rel), std::move(target)});
    }
  } catch (...) {
    // One bad path or failed write discards the files seeded so far; the error goes on to the
    // caller.
    stdfs::remove_all(scratch.dir, ec);
    throw;
  }
  return scratch;
}

HarvestResult harvest_resolver_scratch(const ResolverScratch& scratch) {
  HarvestResult out;
  // Stays empty if the scratch is a link or can't be opened, and every file then counts as
  // unresolved.
  std::optional<ruzorivuv::beneath::Root> root;
  std::error_code ec;
  // A scratch the agent swapped for a link is not read at all.
  if (!stdfs::is_symlink(scratch.dir, ec)) {
    try {
      root.emplace(scratch.dir);
    } catch (const std::exception&) {
    }
  }
  for (const auto& file : scratch.files) {
    std::optional<std::string> bytes;
    try {
      // Beneath the scratch, links refused: an agent's link to a file outside never gets harvested.
      if (root) bytes = root->read_regular(file.relative);
    } catch (const std::exception&) {
      bytes.reset();
    }
    // A missing file counts as unresolved, so deleting a file doesn't resolve its conflict.
    if (!bytes || has_conflict_marker(*bytes)) {
      out.unresolved.push_back(file.path);
    } else {
      out.resolved.emplace_back(file.path, std::move(*bytes));
    }
  }
  return out;
}

ResolverInvocation build_confined_resolver_invocation(const std::string& agent_type, const std::string& prompt) {
  // Print mode answers once without a dialogue, and acceptEdits lets file edits through without
  // asking. The prompt goes in on standard input, not among the arguments.
  if (agent_type == "claude-code") return {{"-p", "--permission-mode", "acceptEdits"}, prompt};
  if (agent_type == "codex") {
    // Writes are limited to the workspace, which is the scratch since the agent starts there.
    // Approval is never asked for, no git repository is needed, and the final "-" reads the prompt
    // from standard input.
    return {{"-c", "check_for_update_on_startup=false", "-s", "workspace-write", "-a", "never", "exec",
             "--skip-git-repo-check", "-"},
            prompt};
  }
  throw Error::invalid_operation(fmt::format(
      "The {} agent can't auto-resolve conflicts yet - resolve the files by hand or with your merge tool, then click "
      "Continue update.",
      agent_type));
}

std::string safe_temp_name(const std::string& name) {
  SipHasher13 hasher;
  // Hashes the name as given, so "a:b" and "a?b", which both clean to "a_b", still get different
  // prefixes.
  hasher.write(name);
  hasher.write_byte(0xFF);
  const uint64_t hash = hasher.finish();

  std::vector<std::pair<char32_t, std::string>> chars;
  for (size_t i = 0; i < name.size();) {
    utf8::Char c = utf8::char_at(name, i);
    if (is_unsafe_name_char(c.code_point)) {
      chars.emplace_back(U'_', "_");
    } else {
      chars.emplace_back(c.code_point, name.substr(i, c.length));
    }
    i += c.length;
  }
  // Trims after the replacement, so unsafe characters at the edges vanish: "/a?" turns into "_a_"
  // and then "a".
  size_t first = 0, last = chars.size();
  while (first < last && is_trimmed(chars[first].first)) ++first;
  while (last > first && is_trimmed(chars[last - 1].first)) --last;
  std::string cleaned;
  for (size_t i = first; i < last; ++i) {
    // Whole characters only: a long name is cut before the character that would pass 64 bytes.
    if (cleaned.size() + chars[i].second.size() > 64) break;
    cleaned += chars[i].second;
  }
  // A name such as "..." has nothing left after trimming.
  if (cleaned.empty()) cleaned = "blob";
  // The hash is padded to 16 digits, so the result is at most 16 + 1 + 64 = 81 bytes long.
  return fmt::format("{:016x}_{}", hash, cleaned);
}

}  // namespace vornelith::workspace::base_update
