#include "environment/agent_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <git2/sys/repository.h>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/store_refs.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_internal.hpp"
#include "environment/session_objects.hpp"

namespace vornelith::environment::agent_entry {

namespace {

namespace stdfs = std::filesystem;
namespace beneath = fs::beneath;

auto logger() { return log::get("vornelith::git"); }

constexpr size_t kMostHeadBytes = 4096;
// An index past this is not copied: the agent's git then reads its own as it left it.
constexpr size_t kMostIndexBytes = size_t{1} << 30;
// A file past this is not read to vouch for its stat in a remade index: git reads it again.
constexpr size_t kMostHashedBytes = size_t{64} << 20;
// What the program last wrote into the agent's directory, kept beside it where only the program
// writes (the session's directory above it): the index's entries digest, then HEAD's text.
constexpr const char* kFollowedName = "followed";
constexpr const char* kFreshName = "entry.new";

// The session's directory of the program's own that holds the agent's directory.
stdfs::path session_dir_of(const git_door::SessionRecord& record) { return place_of(record).parent_path(); }

// What entries_digest hashes: each entry as "<mode in octal> <id> <stage> <path>" NUL, written
// out by hand (a format call for each of a large tree's entries took a good part of the look after
// every step).
class DigestText {
 public:
  explicit DigestText(size_t expected) { all_.reserve(expected); }
  void add(uint32_t mode, const git_oid& id, int stage, std::string_view path) {
    char octal[12];
    char* end = octal + sizeof octal;
    char* at = end;
    do {
      *--at = static_cast<char>('0' + (mode & 7));
      mode >>= 3;
    } while (mode != 0);
    all_.append(at, end);
    all_.push_back(' ');
    char hex[GIT_OID_HEXSZ];
    git_oid_fmt(hex, &id);
    all_.append(hex, sizeof hex);
    all_.push_back(' ');
    all_.push_back(static_cast<char>('0' + stage));
    all_.push_back(' ');
    all_.append(path);
    all_.push_back('\0');
  }
  std::string digest() const { return sha256_hex(all_); }

 private:
  std::string all_;
};

// The file's entries as the working tree's scan reads an index, each passed to `may_stay` (when
// given), and their digest (entries_digest's) into `digest` where every one may stay: nullopt
// where that reading does not answer for libgit2's, false where an entry may not stay.
std::optional<bool> digest_entries(std::string_view bytes, std::string& digest,
                                   const std::function<bool(std::string_view)>& may_stay = nullptr) {
  DigestText text(bytes.size());
  const auto all = detail::index_entries_all(bytes, [&](const detail::IndexedEntry& e) {
    if (may_stay && !may_stay(e.path)) return false;
    text.add(e.mode, e.id, e.stage, e.path);
    return true;
  });
  if (all == true) digest = text.digest();
  return all;
}

// The program's index of a session, read once through one descriptor: its bytes and its entries'
// digest (paths, modes, object names and stages: what a checkout of it writes).
struct IndexRead {
  fs::FileStamp stamp;
  struct timespec mtime {};
  std::string bytes;
  std::string digest;
};

// The entry's `index` opened (no link followed, a regular file of at most kMostIndexBytes) and
// read whole; none when there is none. Throws beneath::Error.
std::optional<IndexRead> read_index_bytes(const beneath::Root& entry, fs::UniqueFd& fd) {
  fd = fs::UniqueFd(beneath::open_beneath(entry.fd(), "index", O_RDONLY | O_NONBLOCK, beneath::Links::None));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw beneath::Error(errno, "open");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw beneath::Error(errno, "stat");
  if (!S_ISREG(st.st_mode)) throw beneath::Error(EINVAL, "open");
  if (static_cast<uint64_t>(st.st_size) > kMostIndexBytes) throw beneath::Error(EFBIG, "read");
  IndexRead out;
  out.stamp = fs::file_stamp(st);
  out.mtime = st.st_mtim;
  out.bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.bytes.size()) {
    ssize_t n = ::pread(fd.get(), out.bytes.data() + got, out.bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw beneath::Error(n < 0 ? errno : EIO, "read");
    got += static_cast<size_t>(n);
  }
  return out;
}

// The same with its entries' digest: the one `known` holds where the file is the one it was read
// from, else read as the working tree's scan reads an index (where that reading answers for
// libgit2's) or by libgit2. Throws beneath::Error or Error.
std::optional<IndexRead> read_index(const beneath::Root& entry, const std::optional<fs::FileStamp>& known_stamp = std::nullopt,
                                    const std::string& known_digest = {}) {
  fs::UniqueFd fd(-1);
  std::optional<IndexRead> read = read_index_bytes(entry, fd);
  if (!read) return std::nullopt;
  IndexRead& out = *read;
  if (known_stamp && *known_stamp == out.stamp) {
    out.digest = known_digest;
    return read;
  }
  if (digest_entries(out.bytes, out.digest) == true) return read;
  git_index* raw = nullptr;
  const std::string name = "/proc/self/fd/" + std::to_string(fd.get());
  if (int rc = git_index_open(&raw, name.c_str()); rc < 0)
    throw Error::git(fmt::format("Failed to read {}: {}", name, git2_message(rc)));
  IndexPtr index(raw);
  out.digest = entries_digest(index.get());
  return read;
}

// `bytes` put in place of `name` in the directory `dir` as git does it: written into git's lock
// `<name>.lock` (made exclusively, no link followed), then renamed over it. False, with nothing
// changed, while a git holds that lock.
bool replace_under_lock(int dir, const std::string& name, std::string_view bytes, const struct timespec* mtime) {
  const std::string lock = name + ".lock";
  fs::UniqueFd fd(::openat(dir, lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    throw beneath::Error(errno, "create " + lock);
  }
  auto fail = [&](const char* step) {
    const int err = errno;
    ::unlinkat(dir, lock.c_str(), 0);
    throw beneath::Error(err, std::string(step) + " " + lock);
  };
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write");
    done += static_cast<size_t>(n);
  }
  // The copy keeps the index's own time: git takes an entry whose file changed after that time as
  // racily clean and reads it again, which a later time would hide.
  if (mtime) {
    struct timespec times[2] = {{0, UTIME_OMIT}, *mtime};
    if (::futimens(fd.get(), times) != 0) fail("stamp");
  }
  if (::renameat(dir, lock.c_str(), dir, name.c_str()) != 0) fail("rename");
  return true;
}

struct Followed {
  std::string digest;
  std::string head;
};

Followed read_followed(const beneath::Root& dir) {
  Followed out;
  std::optional<std::string> text;
  try {
    text = dir.read_regular(kFollowedName, 2 * kMostHeadBytes);
  } catch (const beneath::Error&) {
  }
  if (!text) return out;
  const size_t nl = text->find('\n');
  if (nl == std::string::npos) return out;
  out.digest = text->substr(0, nl);
  out.head = text->substr(nl + 1);
  return out;
}

void write_followed(const beneath::Root& dir, const Followed& f) {
  dir.write(kFollowedName, f.digest + "\n" + f.head, {.mode = 0600});
}

// One session's follow at a time, and one making of its agent's directory; and the digest of the
// entry's index as last read, by its stamp.
struct SessionState {
  std::mutex mutex;
  std::mutex making;
  std::optional<fs::FileStamp> stamp;
  std::string digest;
};

std::shared_ptr<SessionState> state_of(std::string_view short_sid) {
  // Never destroyed: the entry watch's thread outlives static objects.
  static auto* mutex = new std::mutex;
  static auto* states = new std::map<std::string, std::shared_ptr<SessionState>, std::less<>>;
  std::lock_guard lock(*mutex);
  auto it = states->find(short_sid);
  if (it == states->end()) it = states->emplace(std::string(short_sid), std::make_shared<SessionState>()).first;
  return it->second;
}

bool is_dir_no_follow(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string entries_digest(git_index* index) {
  const size_t n = git_index_entrycount(index);
  DigestText text(n * 96);
  for (size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    text.add(e->mode, e->id, git_index_entry_stage(e), e->path);
  }
  return text.digest();
}

stdfs::path place_of(const git_door::SessionRecord& record) {
  return store_refs::agent_entry_place(record.store, record.short_sid);
}

stdfs::path entry_of(const git_door::SessionRecord& record) { return record.store / "worktrees" / record.short_sid; }

bool checkable_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos)
    return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view c = path.substr(start, slash - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (c.size() == 4 && (c[0] == '.') && (c[1] | 0x20) == 'g' && (c[2] | 0x20) == 'i' && (c[3] | 0x20) == 't')
      return false;
    start = slash + 1;
  }
  return true;
}

namespace {

// Whether an entry's path may stay in the index: checkable_path, and none of its leading
// directories a link in the worktree (each looked at once).
class PathCheck {
 public:
  explicit PathCheck(const beneath::Root& work_tree) : work_tree_(work_tree) {}

  bool ok(std::string_view path) {
    if (!checkable_path(path)) return false;
    // An index lists a directory's entries one after another: its way was found passable for the
    // entry before.
    const size_t last = path.rfind('/');
    if (last == std::string_view::npos) return true;
    const std::string_view parent = path.substr(0, last);
    if (parent == passed_) return true;
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      if (!passes(path.substr(0, slash))) return false;
    passed_.assign(parent);
    return true;
  }

 private:
  // True where the path may go on through the directory `dir`.
  bool passes(std::string_view dir) {
    if (auto it = passable_.find(dir); it != passable_.end()) return it->second;
    bool ok = true;
    try {
      // A link there, or on the way to it (ELOOP), leads the checkout elsewhere; a missing
      // directory is made, and a file in the way replaced, by git itself.
      if (auto st = work_tree_.status(dir)) ok = !S_ISLNK(st->st_mode);
    } catch (const beneath::Error&) {
      ok = false;
    }
    passable_.emplace(std::string(dir), ok);
    return ok;
  }

  const beneath::Root& work_tree_;
  std::map<std::string, bool, std::less<>> passable_;
  std::string passed_;  // the directory of the last entry found passable
};

}  // namespace

std::vector<std::string> drop_unsafe_entries(git_index* index, const beneath::Root& work_tree) {
  PathCheck check(work_tree);
  std::vector<std::string> dropped;
  for (size_t i = 0; i < git_index_entrycount(index);) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    const std::string_view path(e->path);
    if (check.ok(path)) {
      ++i;
      continue;
    }
    dropped.emplace_back(path);
    if (git_index_remove(index, e->path, git_index_entry_stage(e)) < 0) {
      git_error_clear();
      ++i;  // left as it is: the caller's write then keeps it, which its check reports
    }
  }
  return dropped;
}

std::vector<std::string> remake_index(git_repository* repo, const stdfs::path& entry, const stdfs::path& work_tree) {
  const beneath::Root entry_root(entry);
  // The file the agent's git wrote is not read: libgit2 starts from no index at all.
  entry_root.remove("index");
  git_index* raw = nullptr;
  if (int rc = git_index_open(&raw, (entry / "index").c_str()); rc < 0)
    throw Error::git(fmt::format("Failed to make the index of {}: {}", entry.string(), git2_message(rc)));
  IndexPtr index(raw);
  git_object* head = nullptr;
  if (git_revparse_single(&head, repo, "HEAD^{tree}") == 0) {
    ObjectPtr tree(head);
    if (int rc = git_index_read_tree(index.get(), reinterpret_cast<git_tree*>(tree.get())); rc < 0)
      throw Error::git(fmt::format("Failed to make the index of {}: {}", entry.string(), git2_message(rc)));
  }
  git_error_clear();
  const beneath::Root files(work_tree);
  for (size_t i = 0, n = git_index_entrycount(index.get()); i < n; ++i) {
    git_index_entry e = *git_index_get_byindex(index.get(), i);
    if (e.mode != GIT_FILEMODE_BLOB && e.mode != GIT_FILEMODE_BLOB_EXECUTABLE) continue;
    fs::UniqueFd fd(beneath::open_beneath(files.fd(), e.path, O_RDONLY | O_NONBLOCK, beneath::Links::None));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMostHashedBytes)
      continue;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t r = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    git_oid id{};
    if (got != bytes.size() || git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0 ||
        !git_oid_equal(&id, &e.id))
      continue;
    set_entry_stat(e, st, static_cast<uint64_t>(st.st_size));
    if (int rc = git_index_add(index.get(), &e); rc < 0)
      throw Error::git(fmt::format("Failed to make the index of {}: {}", entry.string(), git2_message(rc)));
  }
  std::vector<std::string> dropped = drop_unsafe_entries(index.get(), files);
  if (int rc = git_index_write(index.get()); rc < 0)
    throw Error::git(fmt::format("Failed to write the index of {}: {}", entry.string(), git2_message(rc)));
  // The repository's own opening of the index read the file that is gone.
  git_repository_set_index(repo, nullptr);
  git_door::index_dropped(repo);
  return dropped;
}


Settled settle_index(const stdfs::path& entry, const stdfs::path& work_tree,
                     const std::function<RepoPtr()>& open_repository) {
  const stdfs::path file = entry / "index";
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Where the file's own reading answers for libgit2's and every entry may stay, there is nothing
  // to write: libgit2's reading of it all (every entry allocated, the file checksummed again) was
  // the longest part of a walled staging of a large tree.
  try {
    fs::UniqueFd fd(-1);
    if (const auto read = read_index_bytes(beneath::Root(entry), fd)) {
      const beneath::Root files(work_tree);
      PathCheck check(files);
      std::string digest;
      if (digest_entries(read->bytes, digest, [&](std::string_view path) { return check.ok(path); }) == true)
        return {.dropped = {}, .remade = false, .read = read->stamp, .digest = std::move(digest)};
    }
  } catch (const beneath::Error&) {
    // libgit2's own reading below says what it makes of it.
  }
  git_index* raw = nullptr;
  if (git_index_open(&raw, file.c_str()) < 0) {
    // libgit2 reads no index holding a path outside the worktree or into a `.git`, which neither
    // it nor git writes: made again from the trees and the worktree.
    git_error_clear();
    RepoPtr repo = open_repository();
    Settled remade;
    remade.dropped = remake_index(repo.get(), entry, work_tree);
    remade.remade = true;
    return remade;
  }
  IndexPtr index(raw);
  Settled out;
  out.dropped = drop_unsafe_entries(index.get(), beneath::Root(work_tree));
  if (out.dropped.empty()) return out;
  if (int rc = git_index_write(index.get()); rc < 0)
    throw Error::git(fmt::format("Failed to write the index of {} without the entries it must not hold: {}",
                                 entry.string(), git2_message(rc)));
  return out;
}

void tell_left_out(std::string_view short_sid, const Settled& settled) {
  if (settled.remade) {
    git_door::tell_session(short_sid, "made the worktree's index again from HEAD's tree and the worktree: it held "
                                      "entries git must not check out there (a path outside the worktree or into a "
                                      ".git directory)");
  }
  if (settled.dropped.empty()) return;
  const auto& dropped = settled.dropped;
  std::string named;
  for (size_t i = 0; i < dropped.size() && i < 8; ++i) named += (i ? ", " : "") + utf8::to_valid(dropped[i]);
  if (dropped.size() > 8) named += fmt::format(" and {} more", dropped.size() - 8);
  git_door::tell_session(short_sid, fmt::format("left out of the worktree's index {} (a path outside the worktree, "
                                                "into a .git directory or through a link), which git would check out "
                                                "there",
                                                named));
}

bool make(const git_door::SessionRecord& record) {
  const stdfs::path place = place_of(record);
  if (is_dir_no_follow(place)) return false;
  auto state = state_of(record.short_sid);
  std::lock_guard making(state->making);
  if (is_dir_no_follow(place)) return false;  // made meanwhile by another run's start
  const stdfs::path entry = entry_of(record);
  if (!is_dir_no_follow(entry)) throw Error::git(fmt::format("The worktree entry {} is missing", entry.string()));
  // Its directory and the session's above it, each made by the program, never through a link.
  session_objects::make_agent_place(record.store, record.short_sid);
  const beneath::Root entry_root(entry);
  // Written by the agent's git until now: nothing of it is left where the user's git reads it.
  entry_root.write("config.worktree", "", {.mode = 0644});
  {
    git_repository* raw = nullptr;
    if (int rc = git_door::open_ext(&raw, record.work_tree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0)
      throw Error::git(fmt::format("Failed to open {}: {}", record.work_tree.string(), git2_message(rc)));
    RepoPtr repo(raw);
    Settled settled;
    git_door::worktree_step(repo.get(), [&](git_repository* on) { settled.dropped = remake_index(on, entry, record.work_tree); });
    tell_left_out(record.short_sid, settled);
  }
  const beneath::Root session(session_dir_of(record));
  session.remove_all(kFreshName);
  fs::UniqueFd fresh_fd = session.make_dirs(kFreshName, 0700);
  const beneath::Root fresh(session_dir_of(record) / kFreshName);
  Followed followed;
  if (auto head = entry_root.read_regular("HEAD", kMostHeadBytes)) {
    fresh.write("HEAD", *head, {.mode = 0644});
    followed.head = *head;
  }
  if (auto index = read_index(entry_root)) {
    if (!replace_under_lock(fresh.fd(), "index", index->bytes, &index->mtime))
      throw Error::git("Failed to make the agent's index: it is locked");
    followed.digest = index->digest;
  }
  fresh.write("commondir", record.store.string() + "/\n", {.mode = 0644});
  fresh.write("gitdir", (record.work_tree / ".git").string() + "\n", {.mode = 0644});
  fresh.write("config.worktree", "", {.mode = 0644});
  fresh.make_dirs("logs", 0755);
  write_followed(session, followed);
  if (::renameat(session.fd(), kFreshName, session.fd(), place.filename().c_str()) != 0)
    throw Error::git(fmt::format("Failed to make {}: {}", place.string(), std::strerror(errno)));
  logger()->info("git: session {}: its agent's git works in {} from now on", record.short_sid, place.string());
  return true;
}

void follow(const git_door::SessionRecord& record, bool put_back, const Settled* settled) {
  const stdfs::path place = place_of(record);
  if (!is_dir_no_follow(place)) return;
  auto state = state_of(record.short_sid);
  std::lock_guard lock(state->mutex);
  // The file's digest as the settling read it, kept by its stamp as any look's.
  if (settled && settled->read) {
    state->stamp = settled->read;
    state->digest = settled->digest;
  }
  try {
    const beneath::Root entry(entry_of(record));
    const beneath::Root agent(place);
    const beneath::Root session(session_dir_of(record));
    const std::optional<std::string> head = entry.read_regular("HEAD", kMostHeadBytes);
    if (!head) return;
    const Followed was = read_followed(session);
    // The index's entries, read again only where its file changed since the last look.
    struct stat st {};
    std::optional<IndexRead> index;
    const bool present = ::fstatat(entry.fd(), "index", &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::string digest;
    if (present && state->stamp && *state->stamp == fs::file_stamp(st)) {
      digest = state->digest;
    } else if (present) {
      index = read_index(entry);
      if (index) {
        state->stamp = index->stamp;
        state->digest = index->digest;
        digest = index->digest;
      }
    }
    // Between the program's steps the agent's git is its own: only a step (or the user's git)
    // that moved the entry's HEAD or changed its index's entries, or a put-back, writes it.
    const bool moved = *head != was.head || (present && digest != was.digest);
    if (!moved && !put_back) return;
    Followed now = was;
    std::optional<std::string> agent_head;
    try {
      agent_head = agent.read_regular("HEAD", kMostHeadBytes);
    } catch (const beneath::Error&) {
      // Not a file of git's: written again below as any other.
    }
    // The agent's own checkout of another commit wrote its index from that commit's tree: it goes
    // with its HEAD.
    const bool agents_own = agent_head != was.head;
    if (agent_head != *head) {
      if (replace_under_lock(agent.fd(), "HEAD", *head, nullptr)) {
        now.head = *head;
        if (agents_own) {
          std::string named = agent_head ? utf8::to_valid(agent_head->substr(0, agent_head->find('\n'))) : "";
          if (named.empty()) named = agent_head ? "nothing" : "no file";
          git_door::tell_session(record.short_sid,
                                 fmt::format("wrote back HEAD of its agent's git directory, which named {}, as the "
                                             "worktree's entry has it ({})",
                                             named, utf8::to_valid(head->substr(0, head->find('\n')))));
        }
      }
    } else {
      now.head = *head;
    }
    if (present && (digest != was.digest || agents_own)) {
      if (!index) index = read_index(entry, state->stamp, state->digest);
      if (index) {
        // Held by the agent's git: written once it lets go (the next look finds it still owed).
        now.digest = replace_under_lock(agent.fd(), "index", index->bytes, &index->mtime) ? index->digest : "";
      }
    }
    if (now.digest != was.digest || now.head != was.head) write_followed(session, now);
  } catch (const std::exception& e) {
    logger()->warn("git: session {}: its agent's HEAD and index are not brought into step with its worktree "
                   "entry's: {}",
                   record.short_sid, e.what());
  }
}

void follow_repository(git_repository* repo) {
  if (!repo || git_repository_is_worktree(repo) != 1) return;
  if (auto record = git_door::session_record_of(git_repository_path(repo))) follow(*record);
}

}  // namespace vornelith::environment::agent_entry
