#include "environment/session_objects.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <git2/sys/odb_backend.h>

#include "common/beneath.hpp"
#include "common/fs.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "environment/git2.hpp"
#include "environment/pack_shape.hpp"
#include "common/store_refs.hpp"
#include "environment/store_objects.hpp"

namespace vornelith::environment::session_objects {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::environment::session_objects"); }

// What one keep may spend, across all its packs and loose objects: objects looked at, bytes
// resolved (a delta's result counted once for every link of its chain, as libgit2 may resolve it
// from the chain's base), and time. Past any of them keep stops; what it has not kept stays where
// it is, and the checkpoint takes the files' contents itself, as for a refused object.
struct Budget {
  explicit Budget(const KeepLimits& limits)
      : limits(limits), objects(limits.objects), bytes(limits.bytes),
        deadline(std::chrono::steady_clock::now() + limits.time) {}
  KeepLimits limits;
  size_t objects;
  uint64_t bytes;
  std::chrono::steady_clock::time_point deadline;
  std::string spent;  // why keep stopped; empty while it goes on

  // Takes one object of `size` bytes at chain depth `depth`; false (and `spent` says why) when it
  // is past what is left.
  bool take(uint64_t size, unsigned depth) {
    if (!spent.empty()) return false;
    const uint64_t links = uint64_t{depth} + 1;
    const uint64_t cost = size > UINT64_MAX / links ? UINT64_MAX : size * links;
    if (objects == 0) spent = fmt::format("more than {} objects", limits.objects);
    else if (cost > bytes) spent = fmt::format("more than {} bytes to resolve", limits.bytes);
    else if (std::chrono::steady_clock::now() >= deadline)
      spent = fmt::format("more than {} ms", limits.time.count());
    if (!spent.empty()) return false;
    --objects;
    bytes -= cost;
    return true;
  }
};

using OdbPtr = Git2Ptr<git_odb, git_odb_free>;
using OdbObjectPtr = Git2Ptr<git_odb_object, git_odb_object_free>;
using StreamPtr = Git2Ptr<git_odb_stream, git_odb_stream_free>;

// A directory below `parent` by that very name: a link there is not followed.
int open_dir_at(int parent, const std::string& name) {
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// What a directory of the agent's holds; nothing where it cannot be listed.
std::vector<std::string> names_in(int dir) { return fs::beneath::names_in(dir).value_or(std::vector<std::string>{}); }

bool is_link_at(int dir, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A regular file below `dir` by that very name, opened for reading; -1 for anything else.
int open_file_at(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The files keep refused, as they were then: one the agent leaves in place is not read again at
// every open (a directory of large misnamed objects would otherwise cost their hashing each time).
class Refusals {
 public:
  using Key = std::array<int64_t, 8>;
  static Key key_of(int fd, size_t limit) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return {};
    return {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
            st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, static_cast<int64_t>(limit)};
  }
  bool known(const Key& key) {
    std::lock_guard lock(mutex_);
    return keys_.count(key) > 0;
  }
  void add(const Key& key) {
    std::lock_guard lock(mutex_);
    if (keys_.size() >= 100'000) keys_.clear();
    keys_.insert(key);
  }

 private:
  std::mutex mutex_;
  std::set<Key> keys_;
};

Refusals& refusals() {
  static Refusals r;
  return r;
}

bool same_file(int fd, const stdfs::path& path) {
  struct stat a{}, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// The loose object's header, "<type> <size>\0": nullopt when it is none git writes.
struct Header {
  git_object_t type = GIT_OBJECT_INVALID;
  uint64_t size = 0;
};
std::optional<Header> parse_header(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  Header h;
  h.type = git_object_string2type(std::string(text.substr(0, space)).c_str());
  if (h.type != GIT_OBJECT_BLOB && h.type != GIT_OBJECT_TREE && h.type != GIT_OBJECT_COMMIT &&
      h.type != GIT_OBJECT_TAG)
    return std::nullopt;
  std::string_view digits = text.substr(space + 1);
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    h.size = h.size * 10 + static_cast<uint64_t>(c - '0');
  }
  return h;
}

struct Sha1 {
  Sha1() : ctx(EVP_MD_CTX_new()) {
    if (ctx) EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  }
  ~Sha1() { EVP_MD_CTX_free(ctx); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(const char* data, size_t n) { EVP_DigestUpdate(ctx, data, n); }
  bool equals(const git_oid& id) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int n = 0;
    return EVP_DigestFinal_ex(ctx, digest.data(), &n) == 1 && n == GIT_OID_RAWSZ &&
           std::memcmp(digest.data(), id.id, GIT_OID_RAWSZ) == 0;
  }
  EVP_MD_CTX* ctx;
};

// Inflates the loose object in `fd` as a stream into the store: its header read first, and
// nothing written unless it declares at most `limit` bytes, holds exactly that many and hashes to
// `id`. Empty when kept, else why not.
std::string keep_loose_object(int fd, const git_oid& id, git_odb* store, size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "zlib cannot start";
  std::unique_ptr<z_stream, void (*)(z_stream*)> inflating(&z, [](z_stream* s) { inflateEnd(s); });
  constexpr size_t kChunk = 64 * 1024;
  std::vector<char> in(kChunk), out(kChunk);
  bool ended = false;
  // The next piece of the inflated object into `out`: its length, 0 at the end, -1 on an error.
  auto next = [&]() -> ssize_t {
    while (!ended) {
      if (z.avail_in == 0) {
        ssize_t n = ::read(fd, in.data(), in.size());
        if (n < 0) return -1;
        if (n == 0) return -1;  // cut short: the stream has not ended
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) ended = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR) return -1;
      const size_t got = out.size() - z.avail_out;
      if (got) return static_cast<ssize_t>(got);
      if (rc == Z_BUF_ERROR && z.avail_in != 0) return -1;
    }
    return 0;
  };

  // The header lies in the first bytes: at most "commit " and twenty digits before its NUL.
  std::string head;
  std::string_view body;
  while (true) {
    ssize_t n = next();
    if (n <= 0) return "its header cannot be read";
    const size_t before = head.size();
    head.append(out.data(), static_cast<size_t>(n));
    const size_t nul = head.find('\0');
    if (nul != std::string::npos) {
      body = std::string_view(out.data() + (nul - before) + 1, static_cast<size_t>(n) - (nul - before) - 1);
      head.resize(nul);
      break;
    }
    if (head.size() > 32) return "its header is not git's";
  }
  auto header = parse_header(head);
  if (!header) return "its header is not git's";
  if (header->size > limit)
    return fmt::format("it declares {} bytes, more than the {} a stored object may have", header->size, limit);

  git_odb_stream* raw = nullptr;
  if (int rc = git_odb_open_wstream(&raw, store, static_cast<git_object_size_t>(header->size), header->type); rc < 0)
    return git2_message(rc);
  StreamPtr stream(raw);
  Sha1 sha;
  sha.update(head.data(), head.size());
  sha.update("", 1);
  uint64_t total = 0;
  // Empty, or why the piece is not taken.
  auto take = [&](std::string_view piece) -> std::string {
    total += piece.size();
    if (total > header->size) return "it holds more than its header declares";
    sha.update(piece.data(), piece.size());
    if (int rc = git_odb_stream_write(stream.get(), piece.data(), piece.size()); rc < 0) return git2_message(rc);
    return {};
  };
  if (auto why = take(body); !why.empty()) return why;
  while (true) {
    ssize_t n = next();
    if (n < 0) return "it does not inflate whole";
    if (n == 0) break;
    if (auto why = take(std::string_view(out.data(), static_cast<size_t>(n))); !why.empty()) return why;
  }
  if (total != header->size) return "it holds less than its header declares";
  if (!sha.equals(id)) return "its content is not the object its name says";
  git_oid written{};
  if (int rc = git_odb_stream_finalize_write(&written, stream.get()); rc < 0) return git2_message(rc);
  if (!git_oid_equal(&written, &id)) return "the store names it otherwise";
  return {};
}

// A packed object read whole, its header first: written into the store when it is no larger than
// `limit`, the budget holds it, `held` (what the session holds) lacks it and it is the object its
// name says.
std::string keep_packed_object(git_odb* pack, git_odb* store, git_odb* held, const pack_shape::Entry& entry,
                               size_t limit, Budget& budget) {
  const git_oid& id = entry.id;
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (int rc = git_odb_read_header(&size, &type, pack, &id); rc < 0) return git2_message(rc);
  if (size > limit) return fmt::format("it declares {} bytes, more than the {} a stored object may have", size, limit);
  if (git_odb_exists(held, &id)) return {};
  if (!budget.take(size, entry.depth)) return "keep has spent what it may: " + budget.spent;
  git_odb_object* raw = nullptr;
  if (int rc = git_odb_read(&raw, pack, &id); rc < 0) return git2_message(rc);
  OdbObjectPtr object(raw);
  git_oid written{};
  if (int rc = git_odb_write(&written, store, git_odb_object_data(raw), git_odb_object_size(raw),
                             git_odb_object_type(raw));
      rc < 0)
    return git2_message(rc);
  if (!git_oid_equal(&written, &id)) return "its content is not the object its name says";
  return {};
}

OdbPtr database_of(git_odb_backend* backend) {
  git_odb* raw = nullptr;
  if (git_odb_new(&raw) < 0) {
    backend->free(backend);
    return nullptr;
  }
  OdbPtr odb(raw);
  if (git_odb_add_backend(raw, backend, 1) < 0) {
    backend->free(backend);
    return nullptr;
  }
  return odb;
}

// Counted every time, warned of once: the door keeps at every open.
void left_link(Kept& kept, const stdfs::path& path) {
  ++kept.links;
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mutex);
    if (warned.size() >= 10'000) warned.clear();
    if (!warned.insert(path.string()).second) return;
  }
  logger()->warn("Session objects: {} is a link, left alone", path.string());
}

void keep_loose(int dir, const stdfs::path& path, git_odb* store, git_odb* held, size_t limit, Kept& kept,
                Budget& budget) {
  for (const auto& fan : names_in(dir)) {
    if (fan.size() != 2 || !is_hex(fan)) continue;
    if (is_link_at(dir, fan)) {
      left_link(kept, path / fan);
      continue;
    }
    fs::UniqueFd sub(open_dir_at(dir, fan));
    if (!sub) continue;
    for (const auto& rest : names_in(sub.get())) {
      if (rest.size() != GIT_OID_HEXSZ - 2 || !is_hex(rest)) continue;
      git_oid id{};
      if (git_oid_fromstr(&id, (fan + rest).c_str()) < 0) continue;
      if (is_link_at(sub.get(), rest)) {
        left_link(kept, path / fan / rest);
        continue;
      }
      std::string why;
      if (!git_odb_exists(held, &id)) {
        fs::UniqueFd file(open_file_at(sub.get(), rest));
        const auto key = file ? Refusals::key_of(file.get(), limit) : Refusals::Key{};
        if (file && refusals().known(key)) {
          ++kept.refused;  // as it was when refused, and logged then
          continue;
        }
        // Counted by its file's size: its declared size is read only as it is inflated, and
        // inflating stops at the limit anyway.
        struct stat st{};
        if (file && (::fstat(file.get(), &st) != 0 || !budget.take(static_cast<uint64_t>(st.st_size), 0))) {
          ++kept.refused;  // left for a later keep, which has a budget of its own
          continue;
        }
        why = file ? keep_loose_object(file.get(), id, store, limit) : "it is no file";
        if (file && !why.empty()) refusals().add(key);
      }
      // Another keep of the same directory may have removed it first: the store holds it.
      if (why.empty() && (::unlinkat(sub.get(), rest.c_str(), 0) == 0 || errno == ENOENT)) {
        ++kept.objects;
      } else {
        ++kept.refused;
        logger()->warn("Session object {}{} in {} was not kept: {}", fan, rest, path.string(),
                       why.empty() ? std::string(std::strerror(errno)) : why);
      }
    }
    ::unlinkat(dir, fan.c_str(), AT_REMOVEDIR);  // when empty
  }
}

// A private directory naming a pack's two files by the descriptors they were opened with, for
// libgit2, which opens a pack by its index's path: no name the agent can change is read again. It
// lies in the store (which no agent writes), not in a /tmp an agent may share.
class PinnedPack {
 public:
  PinnedPack(const stdfs::path& store, int idx, int pack, const std::string& stem) {
    std::string tmpl = (store / "vornelith-pack-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    auto pin = [&](int fd, const char* ext) {
      return ::symlink(fmt::format("/proc/self/fd/{}", fd).c_str(), (dir_ / (stem + ext)).c_str()) == 0;
    };
    if (pin(idx, ".idx") && pin(pack, ".pack")) idx_ = dir_ / (stem + ".idx");
  }
  ~PinnedPack() {
    std::error_code ec;
    if (!dir_.empty()) stdfs::remove_all(dir_, ec);
  }
  PinnedPack(const PinnedPack&) = delete;
  PinnedPack& operator=(const PinnedPack&) = delete;
  const stdfs::path& idx() const { return idx_; }

 private:
  stdfs::path dir_, idx_;
};

// The index's bytes, when the file is no larger than an index of the most objects keep takes.
std::optional<std::string> index_bytes(int fd, size_t max_objects) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const uint64_t largest = 8 + 256 * 4 + uint64_t{max_objects} * (20 + 4 + 4 + 8) + 40;
  if (static_cast<uint64_t>(st.st_size) > largest) return std::nullopt;
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Why the pack is not read at all: its shape (pack_shape::read) refused, or its index too large;
// else its entries in the order of their offsets, which lets libgit2 reuse a base it has just
// resolved for the deltas after it.
std::variant<std::vector<pack_shape::Entry>, std::string> shape_of(int idx, int pack, size_t max_objects) {
  auto bytes = index_bytes(idx, max_objects);
  if (!bytes) return fmt::format("its index is larger than one of {} objects", max_objects);
  struct stat st{};
  if (::fstat(pack, &st) != 0) return std::string(std::strerror(errno));
  auto read_at = [pack](uint64_t offset, char* out, size_t size) -> size_t {
    ssize_t n = ::pread(pack, out, size, static_cast<off_t>(offset));
    return n > 0 ? static_cast<size_t>(n) : 0;
  };
  return pack_shape::read(*bytes, static_cast<uint64_t>(st.st_size), read_at, max_objects, kMaxChainDepth);
}

void keep_packs(int dir, const stdfs::path& path, const stdfs::path& store_dir, git_odb* store, git_odb* held,
                size_t limit, Kept& kept, Budget& budget) {
  if (is_link_at(dir, "pack")) {
    left_link(kept, path / "pack");
    return;
  }
  fs::UniqueFd packs(open_dir_at(dir, "pack"));
  if (!packs) return;
  for (const auto& name : names_in(packs.get())) {
    if (!name.starts_with("pack-") || !name.ends_with(".idx")) continue;
    if (!budget.spent.empty()) {
      ++kept.refused;  // not looked at: left for a later keep
      continue;
    }
    const std::string stem = name.substr(0, name.size() - 4);
    if (is_link_at(packs.get(), name) || is_link_at(packs.get(), stem + ".pack")) {
      left_link(kept, path / "pack" / stem);
      continue;
    }
    fs::UniqueFd idx_fd(open_file_at(packs.get(), name)), pack_fd(open_file_at(packs.get(), stem + ".pack"));
    if (!idx_fd || !pack_fd) continue;
    const auto key = Refusals::key_of(pack_fd.get(), limit);
    if (refusals().known(key)) {
      ++kept.refused;
      continue;
    }
    auto shape = shape_of(idx_fd.get(), pack_fd.get(), budget.limits.objects);
    if (auto* why = std::get_if<std::string>(&shape)) {
      ++kept.refused;
      refusals().add(key);
      logger()->warn("Session pack {} in {} was not kept: {}", name, path.string(), *why);
      continue;
    }
    const auto& entries = std::get<std::vector<pack_shape::Entry>>(shape);
    PinnedPack pinned(store_dir, idx_fd.get(), pack_fd.get(), stem);
    git_odb_backend* backend = nullptr;
    if (pinned.idx().empty() || git_odb_backend_one_pack(&backend, pinned.idx().c_str()) < 0) {
      ++kept.refused;
      refusals().add(key);
      logger()->warn("Session pack {} in {} cannot be read: {}", name, path.string(), git2_message(-1));
      continue;
    }
    OdbPtr pack = database_of(backend);
    if (!pack) continue;
    size_t refused = 0;
    for (const auto& entry : entries) {
      // Past the budget the rest of the pack is not read: the pack stays, its objects not kept.
      if (!budget.spent.empty()) {
        refused += static_cast<size_t>(&entries.back() - &entry) + 1;
        break;
      }
      std::string why = keep_packed_object(pack.get(), store, held, entry, limit, budget);
      if (why.empty()) continue;
      if (++refused <= 5)
        logger()->warn("Session object {} of pack {} was not kept: {}", oid_to_hex(entry.id), name, why);
    }
    pack.reset();
    if (refused) {
      refusals().add(key);
      kept.refused += refused;
      logger()->warn("Session pack {} in {}: {} objects were not kept", name, path.string(), refused);
      continue;
    }
    kept.objects += entries.size();
    for (const char* ext : {".keep", ".pack", ".idx", ".rev", ".bitmap", ".promisor", ".mtimes"})
      ::unlinkat(packs.get(), (stem + ext).c_str(), 0);
  }
}

// Anything for keep to look at: a fan-out directory, a link, a pack's index.
bool holds_objects(int dir) {
  for (const auto& name : names_in(dir)) {
    if (name.size() == 2 && is_hex(name)) return true;
    if (name != "pack") continue;
    if (is_link_at(dir, name)) return true;
    fs::UniqueFd packs(open_dir_at(dir, name));
    if (!packs) continue;
    for (const auto& file : names_in(packs.get()))
      if (file.ends_with(".idx")) return true;
  }
  return false;
}

}  // namespace

std::optional<stdfs::path> dir_of(git_repository* repo) {
  if (!git_repository_is_worktree(repo)) return std::nullopt;
  std::error_code ec;
  const stdfs::path git_dir = stdfs::canonical(git_repository_path(repo), ec);
  if (ec) return std::nullopt;
  const stdfs::path common = stdfs::canonical(git_repository_commondir(repo), ec);
  if (ec || git_dir.parent_path().filename() != "worktrees" || git_dir.parent_path().parent_path() != common)
    return std::nullopt;
  return git_dir / "objects";
}

Kept keep(git_repository* repo) {
  auto path = dir_of(repo);
  if (!path) return {};
  return keep_into(*path, git_repository_commondir(repo));
}

namespace {

Kept keep_dir(const stdfs::path& own, const stdfs::path& store, size_t limit, const KeepLimits& limits,
              std::string_view short_sid) {
  Kept kept;
  fs::UniqueFd dir(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) left_link(kept, own);
    return kept;
  }
  if (!holds_objects(dir.get())) return kept;
  std::error_code ec;
  const stdfs::path objects_dir = stdfs::canonical(store, ec) / "objects";
  if (ec || same_file(dir.get(), objects_dir) || same_file(dir.get(), objects_dir / "pack")) {
    logger()->warn("The session object directory {} is the store's own: nothing is kept", own.string());
    return kept;
  }
  const std::string sid(short_sid);
  // Written into the session's directory unless what it holds (that and the shared history) has
  // it: a copy only the store's own objects hold is none of the session's, the user's gc may
  // drop it.
  OdbPtr odb, held;
  try {
    if (!sid.empty()) {
      odb = store_objects::session_odb(objects_dir.parent_path(), sid);
      held = store_objects::sandbox_odb(objects_dir.parent_path(), sid);
    } else {
      git_odb* raw = nullptr;
      if (int rc = git_odb_open(&raw, objects_dir.c_str()); rc < 0) throw Error::git(git2_message(rc));
      odb.reset(raw);
    }
  } catch (const Error& e) {
    logger()->warn("The store's objects at {} cannot be opened: {}", objects_dir.string(), e.message());
    return kept;
  }
  Budget budget(limits);
  git_odb* lookup = held ? held.get() : odb.get();
  keep_packs(dir.get(), own, objects_dir.parent_path(), odb.get(), lookup, limit, kept, budget);
  keep_loose(dir.get(), own, odb.get(), lookup, limit, kept, budget);
  if (!budget.spent.empty())
    logger()->warn("Keeping the session objects of {} stopped after {}: the rest stay where they are", own.string(),
                   budget.spent);
  if (kept.objects)
    logger()->info("Kept {} session objects from {} in the store ({} left, {} links left alone)", kept.objects,
                   own.string(), kept.refused, kept.links);
  return kept;
}

}  // namespace

Kept keep_into(const stdfs::path& own, const stdfs::path& store, size_t limit, const KeepLimits& limits,
               std::string_view short_sid) {
  std::error_code ec;
  const stdfs::path common = stdfs::canonical(store, ec);
  if (ec) return {};
  // Into the session's own objects: a worktree entry's directory, or the place its agent's git
  // writes, is its session's by the entry's name. Any other goes into the store's whole database.
  std::string sid(short_sid);
  bool entry_objects = false;
  // Where `own` lies, not where it leads: a link there is left alone by the keep.
  const stdfs::path entry = stdfs::weakly_canonical(own.parent_path(), ec);
  if (!ec && own.filename() == "objects") {
    const std::string name = entry.filename().string();
    if (store_objects::is_session_name(name) && (sid.empty() || sid == name)) {
      if (entry.parent_path() == common / "worktrees") {
        sid = name;
        entry_objects = true;
      } else if (entry.parent_path() == stdfs::weakly_canonical(store_refs::session_entries_home(common), ec)) {
        sid = name;
      }
    }
  }
  Kept kept = keep_dir(own, store, limit, limits, sid);
  // What the agent's git and the walled steps write now lies outside the entry: kept with it.
  if (entry_objects) {
    Kept more = keep_dir(store_refs::agent_objects_place(common, sid), store, limit, limits, sid);
    kept.objects += more.objects;
    kept.refused += more.refused;
    kept.links += more.links;
  }
  return kept;
}

void keep_entries(const stdfs::path& common) {
  std::error_code ec;
  for (stdfs::directory_iterator it(common / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!store_objects::is_session_name(name) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    const stdfs::path own = it->path() / "objects";
    std::error_code list_ec;
    // Most are empty or absent: nothing to open a database for.
    if (!stdfs::is_directory(stdfs::symlink_status(own, list_ec)) || stdfs::is_empty(own, list_ec)) continue;
    keep_into(own, common);
  }
}

void make_agent_place(const stdfs::path& common, std::string_view short_sid) {
  if (!store_objects::is_session_name(short_sid)) return;
  const stdfs::path place = store_refs::agent_objects_place(common, short_sid);
  // Each level made by the program alone, never through a link.
  for (const stdfs::path& dir : {place.parent_path().parent_path(), place.parent_path(), place}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw Error::git(fmt::format("Failed to make {}: {}", dir.string(), std::strerror(errno)));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw Error::git(fmt::format("{} is not a directory", dir.string()));
  }
}

}  // namespace vornelith::environment::session_objects
