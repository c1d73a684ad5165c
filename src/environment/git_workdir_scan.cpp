// Which paths of a working tree can have changed: the index's recorded file stats compared with
// the files on many threads at once (git preloads its index the same way), and every tracked
// directory listed for names the index does not know. libgit2 then works out the status of
// those few paths alone instead of examining 50,000 files one after the other.

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cerrno>
#include <cstring>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <git2/sys/repository.h>

#include "common/hash.hpp"
#include "common/helper_threads.hpp"
#include "environment/git_door.hpp"
#include "environment/git_internal.hpp"

namespace vornelith::environment::detail {

namespace {

// One index entry as the file stores it (paths in `IndexFile::names`).
struct IndexEntry {
  uint32_t ctime_s, ctime_ns, mtime_s, mtime_ns, dev, ino, mode, uid, gid, size;
  uint16_t flags, extended;
  size_t name_offset, name_length;
  git_oid oid;
  size_t offset = 0;  // where the entry begins in the file
};

struct IndexFile {
  std::vector<IndexEntry>& entries;
  std::string& names;
  bool root_tree_valid = false;
  git_oid root_tree{};
  // Whether libgit2's reader accepts the file whenever its checksum matches: nothing in it that
  // reader reads and this one does not (a name libgit2 refuses or is not sure to take, a conflict extension, a cached tree it could refuse,
  // bytes past the last extension). Where not, libgit2 reads the file itself for its verdict.
  bool vouched = true;

  std::string_view path(const IndexEntry& e) const { return {names.data() + e.name_offset, e.name_length}; }
};

constexpr uint16_t kAssumeValid = 0x8000;
constexpr uint16_t kExtendedFlags = 0x4000;
constexpr uint16_t kIntentToAdd = 0x2000;
constexpr uint16_t kSkipWorktree = 0x4000;
constexpr uint32_t kModeFile = 0100644, kModeExecutable = 0100755, kModeLink = 0120000, kModeGitlink = 0160000;
// An index below this size (about 600 files) is small: libgit2 reads it, and walks its whole tree,
// for less than a thread or the scan would cost. A status lists such a tree whole; a scan of it
// reads the index first instead of on a thread alongside.
constexpr off_t kSmallIndexBytes = 64 * 1024;

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

enum class PathKind { Refused, Plain, Sure };

// Whether every component of an entry's path is a plain name: no "", ".", ".." or ".git" (libgit2
// refuses an index naming one, and the scan would look outside the working directory for it);
// Sure where, besides, libgit2's reader takes every one for sure and the path is not too long
// for it: it refuses ".git" in any case and, as a checkout on NTFS would take them for it, ".git"
// followed by dots or spaces or by a ':' or '\\', and "git~1": none of these, nor any name
// beginning with "git~". One pass over the path, as every entry's is read.
PathKind path_kind(std::string_view path) {
  bool sure = path.size() + 1 < 4096;
  for (;;) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty()) return PathKind::Refused;
    const char first = part.front();
    if (first == '.' && (part.size() == 1 || part == ".." || part == ".git")) return PathKind::Refused;
    if (first == '.' || first == 'g' || first == 'G') {
      const auto starts = [&](std::string_view with) {
        return part.size() >= with.size() && strncasecmp(part.data(), with.data(), with.size()) == 0;
      };
      if (starts("git~")) sure = false;
      if (starts(".git")) {
        const std::string_view rest = part.substr(4);
        if (rest.empty() || rest.front() == ':' || rest.front() == '\\' ||
            rest.find_first_not_of(". ") == std::string_view::npos)
          sure = false;
      }
    }
    if (slash == std::string_view::npos) return sure ? PathKind::Sure : PathKind::Plain;
    path.remove_prefix(slash + 1);
  }
}

// A decimal number of a cached tree's record as git writes it (an optional '-' where `negative`,
// then 1 to 10 digits) that fits 32 bits, at `p`; nullopt for anything else.
std::optional<int32_t> tree_number(const char*& p, const char* stop, bool negative) {
  const bool minus = negative && p < stop && *p == '-';
  if (minus) ++p;
  int64_t value = 0;
  int digits = 0;
  while (p < stop && *p >= '0' && *p <= '9' && digits <= 10) {
    value = value * 10 + (*p++ - '0');
    ++digits;
  }
  if (digits == 0 || digits > 10) return std::nullopt;
  value = minus ? -value : value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Whether libgit2 reads the cached tree `data` for sure (its records well formed, nothing after
// them); false also where it might refuse it or this reader is not sure.
bool sure_tree_extension(std::string_view data) {
  const char* p = data.data();
  const char* const stop = p + data.size();
  std::vector<int32_t> children_left{1};  // the root record, then each record's children
  while (!children_left.empty()) {
    if (children_left.back() == 0) {
      children_left.pop_back();
      continue;
    }
    --children_left.back();
    const char* nul = static_cast<const char*>(std::memchr(p, 0, stop - p));
    if (!nul || nul + 1 >= stop) return false;
    p = nul + 1;
    const auto entries = tree_number(p, stop, true);
    if (!entries || p >= stop || *p != ' ') return false;
    ++p;
    const auto children = tree_number(p, stop, false);
    if (!children || p >= stop || *p != '\n') return false;
    ++p;
    if (*entries >= 0) {
      if (stop - p < GIT_OID_RAWSZ) return false;
      p += GIT_OID_RAWSZ;
    }
    if (children_left.size() > 4096) return false;
    children_left.push_back(*children);
  }
  return p == stop;
}

// The index file's entries and whether its cached tree of the whole index is valid. false for
// anything this reader does not know (another version, an extension that must be understood
// such as a split or sparse index, a damaged file): the caller then leaves the work to libgit2.
bool parse_index(std::string_view data, IndexFile& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t end = data.size() >= 20 ? data.size() - 20 : 0;  // the trailing checksum
  if (end < 12 || std::memcmp(p, "DIRC", 4) != 0) return false;
  const uint32_t version = be32(p + 4), count = be32(p + 8);
  if (version < 2 || version > 4) return false;
  if (count > (end - 12) / 62) return false;  // no entry is shorter: a count the file cannot hold
  out.entries.reserve(count);
  out.names.reserve(data.size() / 2);
  size_t pos = 12;
  std::string current;  // version 4 names are the previous one less some bytes, then their own
  size_t previous_offset = 0, previous_length = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + 62 > end) return false;
    const unsigned char* e = p + pos;
    IndexEntry entry{be32(e),      be32(e + 4),  be32(e + 8),  be32(e + 12), be32(e + 16), be32(e + 20),
                     be32(e + 24), be32(e + 28), be32(e + 32), be32(e + 36), be16(e + 60), 0,
                     0,            0,            {}};
    git_oid_fromraw(&entry.oid, e + 40);
    entry.offset = pos;
    size_t name_at = pos + 62;
    if (entry.flags & kExtendedFlags) {
      if (version < 3 || name_at + 2 > end) return false;
      entry.extended = be16(p + name_at);
      name_at += 2;
    }
    size_t strip = 0;
    if (version == 4) {
      for (;;) {
        if (name_at >= end || strip > current.size()) return false;
        const unsigned char c = p[name_at++];
        strip = (strip << 7) | (c & 0x7f);
        if (!(c & 0x80)) break;
        ++strip;
      }
      if (strip > current.size()) return false;
    }
    const void* nul = std::memchr(p + name_at, 0, end - name_at);
    if (!nul) return false;
    const size_t length = static_cast<const unsigned char*>(nul) - (p + name_at);
    entry.name_offset = out.names.size();
    if (version == 4) {
      current.resize(current.size() - strip);
      current.append(data.substr(name_at, length));
      out.names += current;
      pos = name_at + length + 1;
    } else {
      out.names.append(data.substr(name_at, length));
      pos += ((name_at - pos) + length + 8) & ~size_t(7);
    }
    entry.name_length = out.names.size() - entry.name_offset;
    const std::string_view name(out.names.data() + entry.name_offset, entry.name_length);
    const PathKind kind = path_kind(name);
    if (kind == PathKind::Refused) return false;
    // Below version 4, libgit2 takes the entry's length from its flags where they hold the name's:
    // where they do not say where the name ends, it reads other entries than these.
    const size_t flagged = entry.flags & 0xfff;
    if (version < 4 && (length < 0xfff ? flagged != length : flagged != 0xfff)) return false;
    if (kind != PathKind::Sure) out.vouched = false;
    // Sorted by name (entries of one name by stage): the lookups below rely on it.
    if (i > 0 && name < std::string_view(out.names.data() + previous_offset, previous_length)) return false;
    out.entries.push_back(entry);
    previous_offset = entry.name_offset;
    previous_length = entry.name_length;
  }
  while (pos + 8 <= end) {
    const unsigned char* sig = p + pos;
    const size_t size = be32(p + pos + 4);
    const size_t body = pos + 8;
    if (body + size > end) return false;
    if (std::memcmp(sig, "TREE", 4) == 0) {
      if (!sure_tree_extension(data.substr(body, size))) out.vouched = false;
      // The first record is the whole index's: "" NUL, entry count (-1 when invalid), subtree count.
      const char* text = data.data() + body;
      const char* stop = text + size;
      const char* nul = static_cast<const char*>(std::memchr(text, 0, size));
      if (nul && nul == text) {
        const char* newline = static_cast<const char*>(std::memchr(nul, '\n', stop - nul));
        if (newline && nul[1] != '-' && newline + 1 + GIT_OID_RAWSZ <= stop) {
          git_oid_fromraw(&out.root_tree, reinterpret_cast<const unsigned char*>(newline + 1));
          out.root_tree_valid = true;
        }
      }
    } else if (sig[0] < 'A' || sig[0] > 'Z') {
      return false;  // an extension a reader must understand
    } else if (std::memcmp(sig, "REUC", 4) == 0 || std::memcmp(sig, "NAME", 4) == 0) {
      out.vouched = false;  // libgit2 reads these; this reader does not
    }
    pos = body + size;
  }
  if (pos != end) out.vouched = false;
  return true;
}

// Whether the file's trailer is the SHA-1 of everything before it, as libgit2 requires.
bool checksum_matches(std::string_view data) {
  if (data.size() < 20) return false;
  const auto digest = sha1(data.substr(0, data.size() - 20));
  return std::memcmp(digest.data(), data.data() + data.size() - 20, 20) == 0;
}

// The id of the tree the index's entries make, as a commit of the index would write it; nullopt
// where an entry cannot be in a tree as it stands (a conflict, an intent to add, a skipped file,
// an unusual mode). Equal to HEAD's tree id, the index stages nothing.
std::optional<git_oid> entries_tree(const IndexFile& index) {
  for (const auto& e : index.entries) {
    if (((e.flags >> 12) & 3) || e.extended) return std::nullopt;
    if (e.mode != kModeFile && e.mode != kModeExecutable && e.mode != kModeLink && e.mode != kModeGitlink)
      return std::nullopt;
  }
  const auto mode_text = [](uint32_t mode) {
    switch (mode) {
      case kModeFile: return "100644";
      case kModeExecutable: return "100755";
      case kModeLink: return "120000";
      default: return "160000";
    }
  };
  const auto append = [](std::string& object, const char* mode, std::string_view name, const unsigned char* id) {
    object.append(mode);
    object.push_back(' ');
    object.append(name);
    object.push_back('\0');
    object.append(reinterpret_cast<const char*>(id), GIT_OID_RAWSZ);
  };
  // The tree of entries [begin, end), whose paths all begin with the same `prefix` bytes.
  std::function<std::optional<git_oid>(size_t, size_t, size_t)> build =
      [&](size_t begin, size_t end, size_t prefix) -> std::optional<git_oid> {
    std::string object;
    for (size_t i = begin; i < end;) {
      const std::string_view rest = index.path(index.entries[i]).substr(prefix);
      const size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        append(object, mode_text(index.entries[i].mode), rest, index.entries[i].oid.id);
        ++i;
        continue;
      }
      const std::string_view dir = rest.substr(0, slash + 1);
      size_t j = i + 1;
      while (j < end && index.path(index.entries[j]).substr(prefix).starts_with(dir)) ++j;
      const auto sub = build(i, j, prefix + slash + 1);
      if (!sub) return std::nullopt;
      append(object, "40000", rest.substr(0, slash), sub->id);
      i = j;
    }
    git_oid id;
    if (git_odb_hash(&id, object.data(), object.size(), GIT_OBJECT_TREE) < 0) return std::nullopt;
    return id;
  };
  return build(0, index.entries.size(), 0);
}

// A file read whole from its start, with its stats as it was read. Read rather than mapped: the
// agent's side can shorten the file in place meanwhile, and a mapping then faults past its new
// end.
class FileBytes {
 public:
  explicit FileBytes(std::string& data) : data_(data) {}

  bool read(int fd) {
    if (::fstat(fd, &stat_) != 0 || !S_ISREG(stat_.st_mode) || stat_.st_size <= 0) return false;
    data_.resize(static_cast<size_t>(stat_.st_size));
    size_t got = 0;
    while (got < data_.size()) {
      const ssize_t n = ::pread(fd, data_.data() + got, data_.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got == data_.size();  // shorter than its stats said: changing, left to libgit2
  }
  std::string_view view() const { return data_; }
  const struct stat& stat() const { return stat_; }

 private:
  std::string& data_;
  struct stat stat_ {};
};

// The large buffers of a scan (the index file's bytes, its entries, names and paths), kept for the
// next one: taken from the allocator and given back every time, their pages cost the kernel more
// than a large tree's whole scan (a release also interrupts every core that ran a scan thread).
// One set is kept; a scan running meanwhile has its own.
struct ScanBuffers {
  std::string file;
  std::vector<IndexEntry> entries;
  std::string names;
  std::vector<std::string_view> paths;

  size_t bytes() const {
    return file.capacity() + entries.capacity() * sizeof(IndexEntry) + names.capacity() +
           paths.capacity() * sizeof(std::string_view);
  }
};
// Enough for an index of some 300,000 files; a larger one gives its pages back after each scan.
constexpr size_t kMostSpareBytes = size_t(64) << 20;
std::mutex spare_mutex;
std::unique_ptr<ScanBuffers> spare_buffers;

class BorrowedBuffers {
 public:
  BorrowedBuffers() {
    {
      std::lock_guard lock(spare_mutex);
      buffers_ = std::move(spare_buffers);
    }
    if (!buffers_) buffers_ = std::make_unique<ScanBuffers>();
  }
  ~BorrowedBuffers() {
    buffers_->file.clear();
    buffers_->entries.clear();
    buffers_->names.clear();
    buffers_->paths.clear();
    if (buffers_->bytes() > kMostSpareBytes) return;
    std::lock_guard lock(spare_mutex);
    if (!spare_buffers) spare_buffers = std::move(buffers_);
  }
  BorrowedBuffers(const BorrowedBuffers&) = delete;
  BorrowedBuffers& operator=(const BorrowedBuffers&) = delete;
  ScanBuffers* operator->() const { return buffers_.get(); }

 private:
  std::unique_ptr<ScanBuffers> buffers_;
};

bool same_stat(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the file still has the stats the index recorded for it, and was written before the
// index was (else a change within the same clock tick could hide behind equal stats). libgit2
// compares the same fields, fewer of them (no ctime without core.trustctime, no nanoseconds
// without its build option): a file passing here is one libgit2 calls unchanged too.
bool unchanged_since_indexed(const IndexEntry& e, const struct stat& st, const struct timespec& index_mtime) {
  if ((e.flags & kAssumeValid) || (e.flags >> 12) & 3) return false;
  if (e.extended & (kIntentToAdd | kSkipWorktree)) return false;
  if (S_ISREG(st.st_mode)) {
    if (e.mode != ((st.st_mode & S_IXUSR) ? kModeExecutable : kModeFile)) return false;
  } else if (!S_ISLNK(st.st_mode) || e.mode != kModeLink) {
    return false;
  }
  if (e.mtime_s != uint32_t(st.st_mtim.tv_sec) || e.mtime_ns != uint32_t(st.st_mtim.tv_nsec)) return false;
  if (e.ctime_s != uint32_t(st.st_ctim.tv_sec) || e.ctime_ns != uint32_t(st.st_ctim.tv_nsec)) return false;
  if (e.ino != uint32_t(st.st_ino) || e.uid != st.st_uid || e.gid != st.st_gid) return false;
  if (e.size != uint32_t(st.st_size)) return false;
  return st.st_mtim.tv_sec < index_mtime.tv_sec ||
         (st.st_mtim.tv_sec == index_mtime.tv_sec && st.st_mtim.tv_nsec < index_mtime.tv_nsec);
}

// A directory of the working tree by its path beneath the root's descriptor, neither ".." nor a
// link anywhere on the way followed: the agent may swap a directory for a link to one outside
// while the scan runs. -1 with errno when it cannot be opened so.
int open_directory_beneath(int root, std::string_view dir, int flags) {
  const std::string path = dir.empty() ? std::string(".") : std::string(dir);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_DIRECTORY | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) return static_cast<int>(fd);
  }
}

// Runs first(begin, end) over [0, first_count) in slices of `first_grain`, then second(...)
// likewise, on up to 16 threads (the calling one among them), as git's own index preload; and
// `beside`, if any, once on one of them (no thread of its own to start for it).
template <typename First, typename Second>
void parallel_slices(size_t first_count, size_t first_grain, First first, size_t second_count,
                     size_t second_grain, Second second, const std::function<void()>& beside) {
  std::atomic<size_t> next_first{0}, next_second{0};
  std::atomic<bool> beside_taken{false};
  auto work = [&](size_t) {
    if (beside && !beside_taken.exchange(true)) beside();
    for (size_t begin; (begin = next_first.fetch_add(first_grain)) < first_count;) {
      first(begin, std::min(first_count, begin + first_grain));
    }
    for (size_t begin; (begin = next_second.fetch_add(second_grain)) < second_count;) {
      second(begin, std::min(second_count, begin + second_grain));
    }
  };
  static const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t slices = (first_count + first_grain - 1) / first_grain + (second_count + second_grain - 1) / second_grain;
  // Handing a slice to another thread costs about as much as a few slices take: a small tree
  // stays on this one.
  constexpr size_t kSlicesWorthAThread = 4;
  const size_t threads =
      slices <= kSlicesWorthAThread ? 1 : std::min<size_t>({16, cores, std::max<size_t>(1, slices)});
  helper_threads::run(threads, threads, work);
}

// Waits, when it goes, for the work behind `f` (if not taken meanwhile).
template <typename T>
struct EndsFirst {
  std::future<T>& f;
  ~EndsFirst() {
    if (f.valid()) f.wait();
  }
};

struct Scan {
  const IndexFile& index;
  std::vector<std::string_view>& paths;  // each entry's path, in index order

  Scan(const IndexFile& i, std::vector<std::string_view>& p) : index(i), paths(p) {}

  int root_fd = -1;  // the working directory
  struct timespec index_mtime {};
  std::atomic<bool> vouched{true};
  std::mutex mutex;
  std::vector<std::string> candidates;
  std::vector<WorkdirChanges::Seen> seen;

  void add(std::vector<std::string>& found, std::vector<WorkdirChanges::Seen>* stats = nullptr) {
    if (found.empty()) return;
    std::lock_guard lock(mutex);
    for (auto& f : found) candidates.push_back(std::move(f));
    found.clear();
    if (!stats) return;
    for (auto& st : *stats) seen.push_back(std::move(st));
    stats->clear();
  }

  bool is_tracked_file(std::string_view path) const {
    return std::binary_search(paths.begin(), paths.end(), path);
  }
  bool is_tracked_directory(const std::string& with_slash) const {
    auto it = std::lower_bound(paths.begin(), paths.end(), std::string_view(with_slash));
    return it != paths.end() && it->starts_with(with_slash);
  }

  // Each entry's file examined through its directory's descriptor: one name to look up
  // instead of the whole path.
  void check_entries(size_t begin, size_t end) {
    std::vector<std::string> found;
    std::vector<WorkdirChanges::Seen> stats;
    std::string_view open_dir;
    int dir_fd = -1;
    bool dir_opened = false;
    std::string name;
    for (size_t i = begin; i < end; ++i) {
      const auto& entry = index.entries[i];
      const std::string_view path = paths[i];
      const size_t slash = path.rfind('/');
      const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      if (!dir_opened || dir != open_dir) {
        if (dir_fd >= 0) ::close(dir_fd);
        dir_fd = open_directory_beneath(root_fd, dir, O_PATH);
        if (dir_fd < 0 && errno == ENOSYS) {
          vouched = false;
          break;
        }
        open_dir = dir;
        dir_opened = true;
      }
      name.assign(slash == std::string_view::npos ? path : path.substr(slash + 1));
      struct stat st;
      const bool present = dir_fd >= 0 && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (present && S_ISDIR(st.st_mode) && entry.mode != kModeGitlink) {
        vouched = false;  // a tracked file became a directory
        break;
      }
      if (!present || !unchanged_since_indexed(entry, st, index_mtime)) {
        found.emplace_back(path);
        if (present) stats.push_back({std::string(path), static_cast<uint64_t>(st.st_size), static_cast<uint32_t>(st.st_mode)});
      }
    }
    if (dir_fd >= 0) ::close(dir_fd);
    add(found, &stats);
  }

  // Names in a tracked directory that the index does not know, directories with a trailing
  // '/' (libgit2 then lists their files, or leaves them out when ignored).
  void list_directory(const std::string& dir) {
    std::vector<std::string> found;
    const int fd = open_directory_beneath(root_fd, dir, O_RDONLY);
    if (fd < 0 && errno == ENOSYS) vouched = false;
    if (fd < 0) return;  // gone or a link now: its entries are candidates already
    DIR* handle = ::fdopendir(fd);
    if (!handle) {
      ::close(fd);
      vouched = false;
      return;
    }
    const std::string prefix = dir.empty() ? std::string() : dir + "/";
    while (const dirent* d = ::readdir(handle)) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        if (dir.empty()) continue;
        vouched = false;  // a repository inside a tracked directory
        break;
      }
      std::string path = prefix;
      path += name;
      bool is_dir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(::dirfd(handle), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_tracked_file(path)) continue;
      path += '/';
      if (is_tracked_directory(path)) {
        if (!is_dir) {
          vouched = false;  // a tracked directory replaced by a file or a link
          break;
        }
        continue;
      }
      if (!is_dir) path.pop_back();
      found.push_back(std::move(path));
    }
    ::closedir(handle);
    add(found);
  }
};

// An index in memory holding the entries of `paths` (sorted) and of every ".gitattributes" (read
// by libgit2's attribute look-ups) as the index file records them, so that libgit2 answers for
// those files exactly as with the file (a size alone differing is a change it reports without
// reading the file, where a filter would make the contents equal). An index in memory has no
// modification time to make an entry racily clean, so an entry libgit2 would distrust for being
// no older than the file (`index_mtime`) has no modification time recorded: libgit2 then reads
// that file as it would have. Null where an entry is one this copy could misrepresent (a
// conflict, an intent to add, a skipped worktree file, a submodule) or libgit2 refuses it: the
// repository's own index serves then.
IndexPtr changed_paths_index(const IndexFile& file, const std::vector<std::string>& paths,
                             const struct timespec& index_mtime) {
  const bool nanoseconds = (git_libgit2_features() & GIT_FEATURE_NSEC) != 0;
  const auto racy = [&](const IndexEntry& e) {
    if (index_mtime.tv_sec == 0) return false;  // libgit2 takes it for an index never read
    const auto seconds = static_cast<int32_t>(e.mtime_s), index_seconds = static_cast<int32_t>(index_mtime.tv_sec);
    if (index_seconds != seconds || !nanoseconds) return index_seconds <= seconds;
    return static_cast<uint32_t>(index_mtime.tv_nsec) <= e.mtime_ns;
  };
  git_index* raw = nullptr;
  if (git_index_new(&raw) < 0) return nullptr;
  IndexPtr out(raw);
  std::string path;
  // Both sorted by name: one walk through the two instead of a search per entry.
  auto next = paths.begin();
  for (const auto& e : file.entries) {
    const auto name = file.path(e);
    while (next != paths.end() && std::string_view(*next) < name) ++next;
    const bool listed = next != paths.end() && std::string_view(*next) == name;
    if (!listed && !(name == ".gitattributes" || name.ends_with("/.gitattributes"))) continue;
    if ((e.flags & kAssumeValid) || ((e.flags >> 12) & 3) || e.extended) return nullptr;
    if (e.mode != kModeFile && e.mode != kModeExecutable && e.mode != kModeLink) return nullptr;
    path.assign(name);
    git_index_entry entry{};
    entry.ctime = {static_cast<int32_t>(e.ctime_s), e.ctime_ns};
    if (!racy(e)) entry.mtime = {static_cast<int32_t>(e.mtime_s), e.mtime_ns};
    entry.dev = e.dev;
    entry.ino = e.ino;
    entry.mode = e.mode;
    entry.uid = e.uid;
    entry.gid = e.gid;
    entry.file_size = e.size;
    entry.id = e.oid;
    entry.path = path.c_str();
    if (git_index_add(raw, &entry) < 0) return nullptr;
  }
  return out;
}

std::string index_file_path(git_repository* repo) { return std::string(git_repository_path(repo)) + "index"; }

std::string_view file_type_name(mode_t type) {
  switch (type & S_IFMT) {
    case S_IFIFO: return "a named pipe";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    case S_IFSOCK: return "a socket";
    case S_IFDIR: return "a directory";
    default: return "not a regular file";
  }
}

}  // namespace

std::optional<bool> index_entries_all(std::string_view bytes, const std::function<bool(const IndexedEntry&)>& ok) {
  std::vector<IndexEntry> entries;
  std::string names;
  IndexFile index{entries, names};
  if (!parse_index(bytes, index) || !index.vouched || !checksum_matches(bytes)) return std::nullopt;
  for (const auto& e : index.entries)
    if (!ok({e.mode, e.oid, (e.flags >> 12) & 3, index.path(e)})) return false;
  return true;
}

OpenedIndexFile open_index_file(const std::string& path) {
  OpenedIndexFile out;
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOSYS) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  fs::UniqueFd owner(static_cast<int>(fd));
  struct stat st {};
  if (::fstat(owner.get(), &st) != 0) {
    out.error = errno;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = EINVAL;
    out.type = st.st_mode & S_IFMT;
    return out;
  }
  out.fd = fs::UniqueFd(owner.release());
  out.type = S_IFREG;
  return out;
}

HeldIndexFile::HeldIndexFile(git_repository* repo) {
  const std::string path = index_file_path(repo);
  OpenedIndexFile opened = open_index_file(path);
  const std::string step = fmt::format("Failed to open the index file {}", path);
  if (opened.error == ENOENT) return;
  if (opened.error == ELOOP) fail_text(step, "it is reached through a symbolic link");
  if (opened.error == EINVAL) fail_text(step, fmt::format("it is {}, not a regular file", file_type_name(opened.type)));
  if (opened.error) fail_text(step, std::error_code(opened.error, std::generic_category()).message());
  fd_ = fs::UniqueFd(opened.fd.release());
  libgit2_path_ = fmt::format("/proc/self/fd/{}", fd_.get());
  // The name must lead to this very file, or libgit2 would read another (or none, an empty index).
  struct stat held {}, named {};
  if (::fstat(fd_.get(), &held) != 0 || ::stat(libgit2_path_.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    fail_text(step, "its descriptor has no name under /proc/self/fd");
  }
}

int HeldIndexFile::adopt(git_repository* repo) {
  if (!adopted_) {
    git_index* index = nullptr;
    const int rc = fd_.get() < 0 ? git_index_new(&index) : git_index_open(&index, libgit2_path_.c_str());
    if (rc < 0) return rc;
    adopted_.reset(index);
  }
  return set_index(repo, adopted_.get());
}

std::optional<WorkdirChanges> scan_workdir_changes(git_repository* repo, bool want_stand_in, HeldIndexFile* held) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir || git_repository_is_bare(repo)) return std::nullopt;
  if (held && held->fd() < 0) return std::nullopt;  // no index file: libgit2's empty one serves
  const std::string index_path = index_file_path(repo);
  // Opened before anything reads it. A link or a pipe there is left to libgit2 as it was; the
  // scan neither follows nor waits on it, nor has libgit2 start reading it alongside.
  OpenedIndexFile own;
  if (!held) {
    own = open_index_file(index_path);
    if (own.fd.get() < 0) return std::nullopt;
  }
  const int index_fd = held ? held->fd() : own.fd.get();
  // For the diff's stand-in, an index libgit2 refuses is refused as before. Where this scan's own
  // reading cannot answer for libgit2's (below), libgit2 reads the file on its own alongside the
  // rest (the whole file checksummed and every entry allocated: the longest step). What it read
  // is kept, with the file's stats around the reading, for the repository to hold if it must read
  // the index itself after all (something staged): the same file, not read twice.
  struct CheckedIndex {
    IndexPtr index;
    struct stat stat {};
  };
  auto checked_index = std::make_shared<CheckedIndex>();
  std::future<bool> accepted;
  auto read_alongside = [&] {
    auto answer = std::make_shared<std::promise<bool>>();
    accepted = answer->get_future();
    helper_threads::start([answer, checked_index, keep = !held, read_path = held ? held->libgit2_path() : index_path]() mutable {
      struct stat before {}, after {};
      const bool stated = ::stat(read_path.c_str(), &before) == 0;
      git_index* checked = nullptr;
      const bool ok = git_index_open(&checked, read_path.c_str()) == 0;
      IndexPtr owner(checked);
      if (ok && keep && stated && ::stat(read_path.c_str(), &after) == 0 && same_stat(before, after)) {
        checked_index->index = std::move(owner);
        checked_index->stat = before;
      }
      // Let go before the answer: the index handed over is freed by the thread that used it, never
      // here (libgit2's reference counts are atomics no race detector sees).
      checked_index.reset();
      answer->set_value(ok);
    });
  };
  // It reads the held file by its descriptor's name: it ends before this call returns, unless
  // handed on with the answer (WorkdirChanges waits for it in turn).
  EndsFirst<bool> accepted_ends{accepted};
  int ignore_case = 0;
  {
    git_config* config = nullptr;
    if (git_repository_config_snapshot(&config, repo) < 0) return std::nullopt;
    ConfigPtr owner(config);
    if (git_config_get_bool(&ignore_case, config, "core.ignorecase") < 0) ignore_case = 0;
  }
  if (ignore_case) return std::nullopt;
  git_oid head_tree;
  {
    git_object* tree = nullptr;
    if (git_revparse_single(&tree, repo, "HEAD^{tree}") < 0) return std::nullopt;
    head_tree = *git_object_id(tree);
    git_object_free(tree);
  }

  // Without the stand-in, libgit2 reads the index for the status or diff that follows while this
  // scan runs. Nothing else touches the repository until it is done. An index it refuses (a
  // checksum that does not match...) is refused as before, never clean.
  std::atomic<bool> loaded_ok{false};
  auto load = [repo, held, &loaded_ok] {
    if (held) {
      loaded_ok = held->adopt(repo) == 0;
      return;
    }
    git_index* loaded = nullptr;
    if (git_repository_index(&loaded, repo) == 0) {
      git_index_free(loaded);
      loaded_ok = true;
    }
  };
  std::future<void> loader;
  bool loading = false;
  // A small index is read at once: handing it to another thread costs more than the reading.
  struct stat index_stat {};
  const bool small_index = ::fstat(index_fd, &index_stat) == 0 && index_stat.st_size < kSmallIndexBytes;
  auto start_loader = [&] {
    loading = true;
    if (small_index) {
      load();
      return;
    }
    loader = helper_threads::start(load);
  };
  // The loader works on the repository and this call's values: it ends before the call does.
  EndsFirst<void> loader_ends{loader};
  if (!want_stand_in) start_loader();

  BorrowedBuffers buffers;
  FileBytes file(buffers->file);
  if (!file.read(index_fd)) return std::nullopt;
  const struct stat& before = file.stat();
  IndexFile index{buffers->entries, buffers->names};
  if (!parse_index(file.view(), index)) return std::nullopt;
  // Nothing staged when the index's cached tree is HEAD's; else libgit2 compares the two.
  bool staged_known = index.root_tree_valid && git_oid_cmp(&index.root_tree, &head_tree) == 0;
  // This reading answers for libgit2's where the file holds nothing libgit2 reads that it does
  // not, once the file's checksum is found to match; where it has no cached tree of the whole
  // index (none, or one an add left invalid, as a checkpoint's staging does), the tree its entries
  // make tells whether anything is staged. Both worked out by one of the scan's threads.
  // (A cached tree of another commit than HEAD's most likely means something is staged: libgit2
  // reads the index alongside then, as it will be needed.)
  const bool own_check = want_stand_in && index.vouched && (staged_known || !index.root_tree_valid);
  struct OwnCheck {
    bool checksum = false;
    std::optional<git_oid> tree;
  } own_result;
  std::function<void()> own_job;
  if (own_check) {
    own_job = [&own_result, &index, data = file.view(), tree = !staged_known] {
      own_result.checksum = checksum_matches(data);
      if (own_result.checksum && tree) own_result.tree = entries_tree(index);
    };
  } else if (want_stand_in) {
    read_alongside();
  }
  WorkdirChanges out;
  // The stand-in spares the repository its index while nothing is staged; else the repository
  // holds the one read alongside, once the scan is done.
  // (With this reading's own answer, decided once the scan is done.)
  bool take_checked = false;
  if (want_stand_in && !own_check) {
    if (staged_known && accepted.valid()) {
      out.index_accepted = std::move(accepted);
    } else if (!held && accepted.valid()) {
      take_checked = true;
    } else {
      start_loader();
    }
  }

  Scan scan{index, buffers->paths};
  const int root_fd = ::open(workdir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return std::nullopt;
  struct CloseRoot {
    int fd;
    ~CloseRoot() { ::close(fd); }
  } close_root{root_fd};
  scan.root_fd = root_fd;
  scan.index_mtime = before.st_mtim;
  scan.paths.reserve(index.entries.size());
  for (const auto& e : index.entries) scan.paths.push_back(index.path(e));
  // Each tracked directory once: the entries beneath one are neighbours in the sorted index, so
  // a directory is new where the previous path does not lie beneath it.
  std::vector<std::string> directories{""};
  std::string_view before_path;
  for (auto path : scan.paths) {
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (before_path.size() > slash && before_path[slash] == '/' &&
          before_path.compare(0, slash, path, 0, slash) == 0) {
        continue;
      }
      directories.emplace_back(path.substr(0, slash));
    }
    before_path = path;
  }

  parallel_slices(
      index.entries.size(), 512, [&](size_t b, size_t e) { scan.check_entries(b, e); }, directories.size(), 8,
      [&](size_t b, size_t e) {
        for (size_t i = b; i < e && scan.vouched; ++i) scan.list_directory(directories[i]);
      },
      own_job);
  if (!scan.vouched) return std::nullopt;

  // Changed meanwhile? A held file is the one libgit2 reads as well, whatever the path names now.
  struct stat after;
  const int checked = held ? ::fstat(index_fd, &after) : ::stat(index_path.c_str(), &after);
  if (checked != 0 || !same_stat(before, after)) return std::nullopt;
  if (own_check) {
    // A checksum that does not match: libgit2's own road refuses the file, as it always did.
    if (!own_result.checksum) return std::nullopt;
    if (!staged_known && own_result.tree && git_oid_equal(&*own_result.tree, &head_tree)) staged_known = true;
    if (staged_known) {
      std::promise<bool> yes;
      yes.set_value(true);
      out.index_accepted = yes.get_future();
    } else {
      // Something staged: HEAD's tree against libgit2's reading of the index, of the file scanned.
      start_loader();
      if (loader.valid()) loader.get();
      const int again = held ? ::fstat(index_fd, &after) : ::stat(index_path.c_str(), &after);
      if (again != 0 || !same_stat(before, after)) return std::nullopt;
    }
  }
  if (loader.valid()) loader.get();
  if (take_checked) {
    // The very file read here (its stats unchanged around libgit2's reading), else read again.
    loading = true;
    const bool ok = accepted.get();
    git_index* checked = checked_index->index.get();
    if (ok && checked && same_stat(checked_index->stat, before) && set_index(repo, checked) == 0) {
      // Its capabilities from the repository's settings, as the repository's own reading sets them.
      loaded_ok = git_index_set_caps(checked, GIT_INDEX_CAPABILITY_FROM_OWNER) == 0;
      if (!loaded_ok) set_index(repo, nullptr);
    }
    if (!loaded_ok) load();
  }
  if (loading && !loaded_ok) return std::nullopt;
  // Nothing staged either where the index's cached tree is gone (a checkout, an add) but its
  // entries still hold HEAD's tree: the stand-in serves then too.
  bool none_staged = staged_known;
  if (!staged_known) {
    git_index* git_index = nullptr;
    if (git_repository_index(&git_index, repo) < 0) return std::nullopt;
    IndexPtr index_owner(git_index);
    git_tree* tree = nullptr;
    if (git_tree_lookup(&tree, repo, &head_tree) < 0) return std::nullopt;
    TreePtr tree_owner(tree);
    git_diff* staged = nullptr;
    if (git_diff_tree_to_index(&staged, repo, tree, git_index, nullptr) < 0) return std::nullopt;
    DiffPtr staged_owner(staged);
    none_staged = git_diff_num_deltas(staged) == 0;
    for (size_t i = 0, n = git_diff_num_deltas(staged); i < n; ++i) {
      const git_diff_delta* delta = git_diff_get_delta(staged, i);
      if (delta->old_file.path) scan.candidates.emplace_back(delta->old_file.path);
      if (delta->new_file.path) scan.candidates.emplace_back(delta->new_file.path);
    }
  }
  out.paths = std::move(scan.candidates);
  std::sort(out.paths.begin(), out.paths.end());
  out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
  out.seen = std::move(scan.seen);
  std::sort(out.seen.begin(), out.seen.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  // Past this many, listing the whole tree costs libgit2 little more than the list would.
  if (out.paths.size() > std::max<size_t>(512, index.entries.size() / 4)) return std::nullopt;
  // Where libgit2 read the index file itself (the loader), it accepted it already.
  if (want_stand_in && none_staged && (out.index_accepted.valid() || loaded_ok))
    out.index = changed_paths_index(index, out.paths, before.st_mtim);
  return out;
}

namespace {

// Enough paths per thread that each pays for the repository it opens; past four threads they
// mostly wait on each other in the kernel.
constexpr size_t kPathsPerRun = 32;
constexpr size_t kMostRuns = 4;

// The stand-in's entries for the paths of one run, with every ".gitattributes" entry besides.
IndexPtr run_stand_in(git_index* stand_in, const std::vector<std::string>& run) {
  git_index* raw = nullptr;
  if (git_index_new(&raw) < 0) return nullptr;
  IndexPtr out(raw);
  for (size_t i = 0, n = git_index_entrycount(stand_in); i < n; ++i) {
    const git_index_entry* entry = git_index_get_byindex(stand_in, i);
    const std::string_view path(entry->path);
    const bool attributes = path == ".gitattributes" || path.ends_with("/.gitattributes");
    if (!attributes && !std::binary_search(run.begin(), run.end(), path)) continue;
    if (git_index_add(raw, entry) < 0) return nullptr;
  }
  return out;
}

// Where a repository was opened, by name, to open it again for another thread.
struct RepositoryNames {
  std::string workdir, gitdir, commondir;

  explicit RepositoryNames(git_repository* repo) {
    const auto name = [](const char* text) { return std::string(text ? text : ""); };
    workdir = name(git_repository_workdir(repo));
    gitdir = name(git_repository_path(repo));
    commondir = name(git_repository_commondir(repo));
  }
  bool operator==(const RepositoryNames&) const = default;
};

// The same repository opened again: the same working tree, git directory and common directory by
// name, or null.
RepoPtr reopen(const RepositoryNames& names) {
  git_repository* raw = nullptr;
  if (names.workdir.empty() ||
      git_door::open_ext(&raw, names.workdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) {
    return nullptr;
  }
  RepoPtr out(raw);
  if (!(RepositoryNames(raw) == names)) return nullptr;
  return out;
}

}  // namespace

size_t run_count(size_t paths) {
  static const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({kMostRuns, cores, std::max<size_t>(1, paths / kPathsPerRun)});
}

void in_runs(git_repository* repo, git_index* stand_in, const std::vector<std::string>& paths, const RunWork& work) {
  const size_t runs = run_count(paths.size());
  if (runs <= 1) {
    work(0, repo, stand_in, paths);
    return;
  }
  struct Run {
    std::vector<std::string> paths;
    IndexPtr stand_in;
    RepoPtr own;  // the repository its thread works on
    bool done = false;
    std::exception_ptr failed;
  };
  std::vector<Run> all(runs);
  for (size_t r = 0; r < runs; ++r) {
    const size_t begin = paths.size() * r / runs, end = paths.size() * (r + 1) / runs;
    const auto from = paths.begin();
    all[r].paths.assign(from + static_cast<std::ptrdiff_t>(begin), from + static_cast<std::ptrdiff_t>(end));
    // The first run is the calling thread's, with the whole stand-in (its other entries are
    // never looked at: the work names its paths exactly).
    if (r > 0) {
      all[r].stand_in = run_stand_in(stand_in, all[r].paths);
      if (!all[r].stand_in) check(-1, "Failed to make a stand-in index");
    }
  }
  const RepositoryNames names(repo);
  // Under a walled step, the openings its earlier runs made (kept with its repository) serve
  // again: opening the repository costs about as much as a run of a small tree's status.
  std::vector<RepoPtr> kept = git_door::step_siblings(repo, runs - 1);
  for (size_t r = 1; r < runs && !kept.empty(); ++r) {
    all[r].own = std::move(kept.back());
    kept.pop_back();
    if (!(RepositoryNames(all[r].own.get()) == names)) all[r].own.reset();
  }
  helper_threads::run(runs, runs, [&](size_t r) {
    if (r == 0) {
      work(0, repo, stand_in, all[0].paths);
      return;
    }
    Run& run = all[r];
    try {
      if (!run.own) run.own = reopen(names);
      if (!run.own) return;  // left to the calling thread
      work(r, run.own.get(), run.stand_in.get(), run.paths);
      set_index(run.own.get(), nullptr);
      run.done = true;
    } catch (...) {
      run.failed = std::current_exception();
      run.own.reset();
    }
  });
  std::vector<RepoPtr> used;
  for (size_t r = 1; r < runs; ++r)
    if (all[r].done) used.push_back(std::move(all[r].own));
  git_door::keep_step_siblings(repo, std::move(used));
  for (size_t r = 1; r < runs; ++r) {
    if (all[r].failed) std::rethrow_exception(all[r].failed);
    if (!all[r].done) work(r, repo, all[r].stand_in.get(), all[r].paths);
  }
}

std::optional<std::string> index_with_gitlinks_marked(std::string_view data, int64_t written) {
  std::vector<IndexEntry> entries;
  std::string names;
  IndexFile index{entries, names};
  if (!parse_index(data, index)) return std::nullopt;
  const auto unmarked = [](const IndexEntry& e) {
    return e.mode == kModeGitlink && !(e.flags & kAssumeValid) && !((e.flags >> 12) & 3);
  };
  if (std::none_of(entries.begin(), entries.end(), unmarked)) return std::string();
  if (!checksum_matches(data)) return std::nullopt;
  const auto put = [](std::string& bytes, size_t at, uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value >>= 8) bytes[at + static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
  };
  std::string out(data);
  for (const auto& e : entries)
    if (unmarked(e)) put(out, e.offset + 60, e.flags | kAssumeValid, 2);
  for (const auto& e : entries)
    if (e.mode != kModeGitlink && static_cast<int64_t>(e.mtime_s) >= written) put(out, e.offset + 36, 0, 4);
  const auto digest = sha1(std::string_view(out).substr(0, out.size() - 20));
  std::memcpy(out.data() + out.size() - 20, digest.data(), 20);
  return out;
}

bool index_worth_scanning(git_repository* repo, HeldIndexFile* held) {
  struct stat index {};
  const int found = held ? (held->fd() < 0 ? -1 : ::fstat(held->fd(), &index))
                         : ::stat(index_file_path(repo).c_str(), &index);
  return found != 0 || index.st_size >= kSmallIndexBytes;
}

std::optional<std::vector<std::string>> workdir_change_candidates(git_repository* repo, HeldIndexFile* held) {
  auto changes = scan_workdir_changes(repo, false, held);
  if (!changes) return std::nullopt;
  return std::move(changes->paths);
}

}  // namespace vornelith::environment::detail
