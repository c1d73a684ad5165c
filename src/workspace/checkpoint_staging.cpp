#include "workspace/checkpoint_staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <git2/sys/odb_backend.h>

#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "environment/git_service.hpp"
#include "environment/gitlinks.hpp"
#include "environment/object_pack.hpp"
#include "environment/sessions_view.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/file_limits.hpp"

namespace vornelith::workspace {

namespace {

namespace stdfs = std::filesystem;
using environment::ConfigPtr;
using environment::OdbPtr;
using FilterListPtr = environment::Git2Ptr<git_filter_list, git_filter_list_free>;
namespace beneath = fs::beneath;

constexpr uint64_t kLimit = ruzorivuv::file_limits::kMaxBlobBytes;
// Longer than this, a path would no longer open by its name.
constexpr size_t kMaxPathBytes = 4000;
// From this many files to read, their blobs are written as one pack: fewer stay loose, as a
// checkpoint after every turn would otherwise leave a pack of a few objects each time.
constexpr size_t kPackAtLeast = 1000;
// Blobs a worker hands a walled step's writer at once.
constexpr size_t kBatchBlobs = 256;
constexpr size_t kBatchBytes = size_t{1} << 20;

[[noreturn]] void fail_at(std::string_view path, std::string_view why) {
  throw Error::internal(fmt::format("ruzorivuv checkpoint staging failed: {}: {}", utf8::to_valid(std::string(path)), why));
}

// Runs job(i, worker) for i in [0, n) over `workers` threads (worker 0 the calling one); the first
// exception is thrown again once every thread has stopped.
void parallel_for(size_t n, size_t workers, const std::function<void(size_t, size_t)>& job) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::mutex mutex;
  auto run = [&](size_t worker) {
    for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;) {
      try {
        job(i, worker);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!first) first = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(run, w);
  run(0);
  for (auto& t : threads) t.join();
  if (first) std::rethrow_exception(first);
}

std::string child_of(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  if (!dir.empty()) {
    out.append(dir);
    out.push_back('/');
  }
  out.append(name);
  return out;
}

bool is_file_mode(uint32_t mode) { return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE; }

// What a directory read found.
struct Listing {
  std::vector<std::string> tracked_dirs;    // holding tracked entries: read next
  std::vector<std::string> untracked_dirs;  // to be read unless ignored
  std::vector<std::string> nested;          // untracked directories holding a repository
  std::vector<std::string> files;           // untracked files and links
  std::vector<std::string> attributes;      // its ".gitattributes", whatever it is
  std::string too_deep;                     // a directory nested past the limit
};

enum State : uint8_t { kUnseen = 0, kClean, kChanged, kGitlink };

size_t worker_count(size_t jobs, size_t per_worker) {
  return std::clamp<size_t>(jobs / per_worker, 1, std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency())));
}

class Stager {
 public:
  Stager(git_repository* repo, git_index* index, const stdfs::path& worktree, bool through_repository)
      : repo_(repo),
        index_(index),
        worktree_(worktree),
        root_(worktree, beneath::Links::None),
        through_repository_(through_repository) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) == 0) {
      ConfigPtr config(raw);
      int value = 1;
      if (git_config_get_bool(&value, config.get(), "core.filemode") == 0) trust_mode_ = value != 0;
    }
    struct stat st{};
    if (const char* path = git_index_path(index); path && ::stat(path, &st) == 0) index_time_ = st.st_mtim;
    const size_t n = git_index_entrycount(index);
    entries_.reserve(n);
    tracked_.reserve(n);
    tracked_dirs_.reserve(n / 8 + 16);
    for (size_t i = 0; i < n; ++i) {
      const git_index_entry* e = git_index_get_byindex(index, i);
      const std::string_view path(e->path);
      auto [it, fresh] = tracked_.try_emplace(path, entries_.size());
      if (fresh) entries_.push_back(e);
      if (GIT_INDEX_ENTRY_STAGE(e) != 0) conflicted_.insert(path);
      for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
        if (!tracked_dirs_.insert(path.substr(0, slash)).second) break;
      }
    }
    state_.assign(entries_.size(), kUnseen);
  }

  StagedWorktree run() {
    walk();
    std::vector<std::pair<std::string, uint64_t>> big;
    std::vector<std::string> to_read;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const git_index_entry* e = entries_[i];
      if (state_[i] == kChanged || (state_[i] == kClean && conflicted_.count(e->path))) to_read.emplace_back(e->path);
    }
    to_read.insert(to_read.end(), std::make_move_iterator(new_files_.begin()), std::make_move_iterator(new_files_.end()));
    if (!to_read.empty()) filters_may_apply_ = filters_may_apply();
    std::vector<Staged> staged = read_all(to_read, big);
    // Entries marked unchanged are not compared with their files: their blobs' own sizes count.
    git_index* raw = nullptr;
    if (int rc = git_index_new(&raw); rc < 0) fail_at(".", environment::git2_message(rc));
    environment::IndexPtr unchecked(raw);
    for (const git_index_entry* e : entries_) {
      if (!kept_as_is(*e)) continue;
      if (int rc = git_index_add(unchecked.get(), e); rc < 0) fail_at(e->path, environment::git2_message(rc));
    }
    if (git_index_entrycount(unchecked.get()) > 0) {
      if (auto too_large = ruzorivuv::file_limits::validate_index_blob_sizes(repo_, unchecked.get()))
        throw Error::invalid_operation(fmt::format(
            "Cannot save checkpoint because it contains file(s) larger than the 100 MiB Git provider limit: {}",
            *too_large));
    }
    if (!big.empty()) refuse_big(big);
    for (size_t i = 0; i < entries_.size(); ++i)
      if (state_[i] == kGitlink) nested_.emplace_back(entries_[i]->path);
    apply(staged);
    return std::move(result_);
  }

 private:
  struct Staged {
    std::string path;
    git_index_entry entry{};
    bool present = false;  // false: gone by the time it was read
    bool conflict = false;
  };

  // An entry marked unchanged is taken as it is, as git takes it; but a gitlink, whose mark is the
  // program's own (it keeps the user's git out of the nested repository), is read from its
  // directory whatever the mark.
  static bool kept_as_is(const git_index_entry& e) {
    if (e.mode == GIT_FILEMODE_COMMIT) return false;
    return (e.flags & GIT_INDEX_ENTRY_VALID) || (e.flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE);
  }

  // Whether the index's stat data still vouches for the entry's file (git's own comparison,
  // a racily clean entry counted as changed).
  bool clean(const git_index_entry& e, const struct stat& st) const {
    if (S_ISLNK(st.st_mode)) {
      if (e.mode != GIT_FILEMODE_LINK) return false;
    } else if (!S_ISREG(st.st_mode) || !is_file_mode(e.mode)) {
      return false;
    } else if (trust_mode_ && ((st.st_mode & S_IXUSR) != 0) != (e.mode == GIT_FILEMODE_BLOB_EXECUTABLE)) {
      return false;
    }
    if (e.file_size != static_cast<uint32_t>(st.st_size) || e.ino != static_cast<uint32_t>(st.st_ino) ||
        e.uid != st.st_uid || e.gid != st.st_gid ||
        e.mtime.seconds != static_cast<int32_t>(st.st_mtim.tv_sec) ||
        e.mtime.nanoseconds != static_cast<uint32_t>(st.st_mtim.tv_nsec) ||
        e.ctime.seconds != static_cast<int32_t>(st.st_ctim.tv_sec) ||
        e.ctime.nanoseconds != static_cast<uint32_t>(st.st_ctim.tv_nsec))
      return false;
    // Written in the same moment as the index or later: its stat data cannot tell.
    if (e.mtime.seconds > index_time_.tv_sec ||
        (e.mtime.seconds == index_time_.tv_sec && e.mtime.nanoseconds >= index_time_.tv_nsec))
      return false;
    return true;
  }

  // Reads one directory: its tracked entries compared with their stat data, the rest sorted out.
  Listing read_dir(const std::string& rel, size_t depth) {
    Listing out;
    fs::UniqueFd dir(rel.empty() ? ::openat(root_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                 : beneath::open_beneath(root_.fd(), rel, O_RDONLY | O_DIRECTORY, beneath::Links::None));
    if (!dir) {
      // Gone, or a link or a file by now: what it held is gone from the worktree.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV) return out;
      fail_at(rel.empty() ? "." : rel, std::strerror(errno));
    }
    DIR* stream = ::fdopendir(::dup(dir.get()));
    if (!stream) fail_at(rel.empty() ? "." : rel, std::strerror(errno));
    std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, ::closedir);
    for (;;) {
      // readdir tells its end from its failure only by errno: a listing broken off would leave the
      // tracked files it did not reach out of the checkpoint, as if deleted.
      errno = 0;
      const dirent* d = ::readdir(stream);
      if (!d) {
        if (errno != 0) fail_at(rel.empty() ? "." : rel, fmt::format("cannot list the directory: {}", std::strerror(errno)));
        break;
      }
      const std::string_view name(d->d_name);
      if (name == "." || name == ".." || name == ".git" || (rel.empty() && name == ".vorn")) continue;
      std::string path = child_of(rel, name);
      if (name == ".gitattributes") out.attributes.push_back(path);
      unsigned char type = d->d_type;
      auto it = tracked_.find(path);
      struct stat st{};
      const bool need_stat = it != tracked_.end() || type == DT_UNKNOWN;
      if (need_stat) {
        if (::fstatat(dir.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (it != tracked_.end()) {
        const git_index_entry& e = *entries_[it->second];
        if (kept_as_is(e)) {  // marked unchanged: not compared with its file, as git does
          state_[it->second] = kClean;
          continue;
        }
        if (e.mode == GIT_FILEMODE_COMMIT && type == DT_DIR) {
          // A submodule not checked out stays the commit it is.
          struct stat git{};
          const bool repository =
              ::fstatat(dir.get(), (std::string(name) + "/.git").c_str(), &git, AT_SYMLINK_NOFOLLOW) == 0;
          state_[it->second] = repository ? kGitlink : kClean;
          continue;
        }
        if (type == DT_REG || type == DT_LNK) {
          // One over the limit is looked at again, and refused from its stat.
          state_[it->second] =
              clean(e, st) && static_cast<uint64_t>(st.st_size) <= kLimit ? kClean : kChanged;
          continue;
        }
      }
      if (type == DT_DIR) {
        if (depth + 1 > kMaxStagedDirectoryDepth || path.size() > kMaxPathBytes) {
          if (out.too_deep.empty()) out.too_deep = path;
          continue;
        }
        if (tracked_dirs_.count(path)) {
          out.tracked_dirs.push_back(std::move(path));
        } else {
          struct stat git{};
          if (::fstatat(dir.get(), (std::string(name) + "/.git").c_str(), &git, AT_SYMLINK_NOFOLLOW) == 0)
            out.nested.push_back(std::move(path));
          else
            out.untracked_dirs.push_back(std::move(path));
        }
      } else if (type == DT_REG || type == DT_LNK) {
        out.files.push_back(std::move(path));
      }
    }
    return out;
  }

  static bool ignored(git_repository* repo, const std::string& path) {
    int yes = 0;
    if (int rc = git_ignore_path_is_ignored(&yes, repo, path.c_str()); rc < 0)
      fail_at(path, environment::git2_message(rc));
    return yes != 0;
  }

  // The repository for worker `w`: the caller's for the first, else one of the worker's own
  // (opened through the door as the caller's was): a repository serves one thread at a time, and
  // its ignore rules and attributes are looked up afresh for every path, the most of the time of
  // many new files.
  git_repository* repo_for(size_t w) {
    if (w == 0) return repo_;
    return own_repos_[w - 1].get();
  }
  size_t open_workers(size_t wanted) {
    while (own_repos_.size() + 1 < wanted) {
      git_repository* raw = nullptr;
      if (environment::git_door::open_ext(&raw, worktree_.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) break;
      own_repos_.emplace_back(raw);
    }
    return own_repos_.size() + 1;
  }

  // The worktree read a level of directories at a time (in parallel); an untracked directory is
  // entered only when not ignored.
  void walk() {
    std::vector<std::pair<std::string, size_t>> level{{"", 0}};
    while (!level.empty()) {
      std::vector<Listing> listings(level.size());
      parallel_for(level.size(), worker_count(level.size(), 64),
                   [&](size_t i, size_t) { listings[i] = read_dir(level[i].first, level[i].second); });
      size_t names = 0;
      for (size_t i = 0; i < level.size(); ++i) {
        Listing& l = listings[i];
        if (!l.too_deep.empty())
          throw Error::invalid_operation("Cannot save checkpoint because " +
                                         environment::nested_too_deep_text(l.too_deep));
        names += l.untracked_dirs.size() + l.nested.size() + l.files.size();
      }
      // The untracked names weighed against the ignore rules, a listing at a time.
      const size_t workers = names < 256 ? 1 : open_workers(worker_count(names, 256));
      parallel_for(level.size(), std::min(workers, level.size()), [&](size_t i, size_t w) {
        Listing& l = listings[i];
        git_repository* repo = repo_for(w);
        auto keep = [&](std::vector<std::string>& names, bool dirs) {
          std::erase_if(names, [&](const std::string& n) { return ignored(repo, dirs ? n + "/" : n); });
        };
        keep(l.untracked_dirs, true);
        keep(l.nested, true);
        keep(l.files, false);
      });
      std::vector<std::pair<std::string, size_t>> next;
      for (size_t i = 0; i < level.size(); ++i) {
        Listing& l = listings[i];
        const size_t depth = level[i].second + 1;
        for (auto& d : l.tracked_dirs) next.emplace_back(std::move(d), depth);
        for (auto& d : l.untracked_dirs) next.emplace_back(std::move(d), depth);
        for (auto& d : l.nested) nested_.push_back(std::move(d));
        for (auto& f : l.files) new_files_.push_back(std::move(f));
        for (auto& a : l.attributes) attribute_files_.push_back(std::move(a));
      }
      level = std::move(next);
    }
  }

  // Every file to stage read once and its blob written, in parallel; the filters (attributes and
  // configuration) are looked up first, on this thread, which owns the repository.
  std::vector<Staged> read_all(const std::vector<std::string>& paths, std::vector<std::pair<std::string, uint64_t>>& big) {
    std::vector<Staged> out(paths.size());
    std::mutex mutex;
    const size_t workers = paths.size() < 64 ? 1 : open_workers(worker_count(paths.size(), 64));
    // Each worker's repository's own database (a database is not shared between threads), and
    // its own writer of loose objects: a new blob is looked up without the database reading its
    // pack directory again, as its write would for every object it lacks.
    std::vector<git_odb*> odbs(workers, nullptr);
    std::vector<OdbPtr> owners(workers), loose(workers);
    // The session's own objects (a session worktree's), where its repository's database writes.
    const std::string objects = environment::store_objects::write_dir(repo_).string();
    // Where the caller's repository writes its objects elsewhere (a step under a session's walls,
    // whose database writes to the session's own directory or to memory), every blob goes through
    // it, one at a time; the workers' own repositories only look objects up.
    git_odb* own_writer = nullptr;
    OdbPtr own_writer_owner;
    std::mutex write_mutex;
    // Under a session's walls the step's writer takes the blobs straight to the store, past the
    // step's database (each looked up there, then copied to that writer, one thread at a time):
    // handed over in batches, a worker's own.
    environment::git_door::StepBlobSink* sink =
        through_repository_ ? environment::git_door::step_blob_sink(repo_) : nullptr;
    std::vector<std::vector<environment::git_door::NewBlob>> batches(workers);
    std::vector<size_t> batch_bytes(workers, 0);
    if (sink) {
      sink->expect(paths.size());
    } else if (through_repository_) {
      if (int rc = git_repository_odb(&own_writer, repo_); rc < 0) fail_at(".", environment::git2_message(rc));
      own_writer_owner.reset(own_writer);
    }
    // Many new blobs go into one pack of their own rather than a loose file each.
    std::optional<environment::ObjectPack> pack;
    if (!through_repository_ && paths.size() >= kPackAtLeast) pack.emplace(objects, workers);
    // A blob is written unless what the session holds (its directory, the shared history) has it:
    // a copy only the store's own objects hold is none of the session's, the user's gc may drop it
    // (another session's directory holding it too). A repository of no session's looks in its own.
    std::vector<OdbPtr> held(workers);
    std::vector<git_odb*> lookups(workers, nullptr);
    for (size_t w = 0; w < workers; ++w) {
      if (int rc = git_repository_odb(&odbs[w], repo_for(w)); rc < 0) fail_at(".", environment::git2_message(rc));
      owners[w].reset(odbs[w]);
      held[w] = environment::store_objects::held_odb(repo_for(w));
      lookups[w] = held[w] ? held[w].get() : w == 0 && own_writer ? own_writer : odbs[w];
      if (through_repository_ || pack) continue;
      git_odb_backend* backend = nullptr;
      git_odb* raw = nullptr;
      if (int rc = git_odb_backend_loose(&backend, objects.c_str(), -1, 0, 0, 0); rc < 0)
        fail_at(objects, environment::git2_message(rc));
      if (int rc = git_odb_new(&raw); rc < 0) {
        backend->free(backend);
        fail_at(objects, environment::git2_message(rc));
      }
      loose[w].reset(raw);
      if (int rc = git_odb_add_backend(raw, backend, 1); rc < 0) {
        backend->free(backend);
        fail_at(objects, environment::git2_message(rc));
      }
    }
    parallel_for(paths.size(), workers, [&](size_t i, size_t w) {
      git_repository* repo = repo_for(w);
      Staged& s = out[i];
      s.path = paths[i];
      auto r = read_file(paths[i]);
      if (!r) return;  // gone meanwhile: left out, as git add would find it
      if (r->too_big) {
        std::lock_guard lock(mutex);
        big.emplace_back(utf8::to_valid(paths[i]), r->size);
        return;
      }
      std::string_view content = r->bytes;
      git_buf buf = GIT_BUF_INIT;
      if (!r->link && filters_may_apply_) {
        // The attributes and configuration say which filters staging applies (line endings, ident,
        // a filter driver), as git add applies them.
        git_filter_list* raw = nullptr;
        if (int rc = git_filter_list_load(&raw, repo, nullptr, paths[i].c_str(), GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT);
            rc < 0)
          fail_at(paths[i], environment::git2_message(rc));
        FilterListPtr filters(raw);
        if (filters) {
          if (int rc = git_filter_list_apply_to_buffer(&buf, filters.get(), r->bytes.data(), r->bytes.size()); rc < 0) {
            git_buf_dispose(&buf);
            fail_at(paths[i], environment::git2_message(rc));
          }
          content = std::string_view(buf.ptr, buf.size);
        }
      }
      git_oid id{};
      int rc = git_odb_hash(&id, content.data(), content.size(), GIT_OBJECT_BLOB);
      if (rc == 0 && sink) {
        auto& batch = batches[w];
        // The file's own bytes move; filtered ones are copied out of libgit2's buffer.
        batch.push_back({id, buf.ptr ? std::string(content) : std::move(r->bytes)});
        batch_bytes[w] += content.size();
        if (batch.size() >= kBatchBlobs || batch_bytes[w] >= kBatchBytes) {
          try {
            sink->add(batch);
          } catch (...) {
            git_buf_dispose(&buf);
            throw;
          }
          batch_bytes[w] = 0;
        }
      } else if (rc == 0 && through_repository_) {
        std::lock_guard lock(write_mutex);
        if (!git_odb_exists_ext(lookups[0], &id, GIT_ODB_LOOKUP_NO_REFRESH))
          rc = git_odb_write(&id, own_writer, content.data(), content.size(), GIT_OBJECT_BLOB);
      } else if (rc == 0 && !git_odb_exists_ext(lookups[w], &id, GIT_ODB_LOOKUP_NO_REFRESH)) {
        if (pack) {
          try {
            pack->add(w, id, content);
          } catch (...) {
            git_buf_dispose(&buf);
            throw;
          }
        } else {
          rc = git_odb_write(&id, loose[w].get(), content.data(), content.size(), GIT_OBJECT_BLOB);
        }
      }
      git_buf_dispose(&buf);
      if (rc < 0) fail_at(paths[i], environment::git2_message(rc));
      git_index_entry& e = s.entry;
      const struct stat& st = r->st;
      environment::set_entry_stat(e, st, r->size_read);
      e.id = id;
      e.mode = r->link ? GIT_FILEMODE_LINK : mode_for(paths[i], st);
      // Staged from what was read just now: the index's own racy-entry check would read it again.
      e.flags_extended = GIT_INDEX_ENTRY_UPTODATE;
      s.present = true;
      std::lock_guard lock(mutex);
      result_.written.insert(id);
    });
    for (auto& batch : batches)
      if (sink) sink->add(batch);
    if (pack) {
      pack->commit();
      // The caller's repository looks its new blobs up in it from here on.
      if (int rc = git_odb_refresh(odbs[0]); rc < 0) fail_at(".", environment::git2_message(rc));
    } else if (!through_repository_ && !result_.written.empty()) {
      // Loose, past the session's database: into a repack's view made before them.
      environment::store_objects::link_into_running_view(
          objects, std::vector<git_oid>(result_.written.begin(), result_.written.end()));
    }
    return out;
  }

  struct Read {
    std::string bytes;
    struct stat st{};
    bool link = false;
    bool too_big = false;
    uint64_t size = 0;
    size_t size_read = 0;  // of `bytes` as read (they may have moved on since)
  };

  // The file's bytes as one read gives them: a link's text, or at most the size its descriptor
  // had before the read (a file growing meanwhile yields what it held then); a file over the limit
  // is not read. nullopt when it is gone, or is no longer a file or link.
  std::optional<Read> read_file(const std::string& path) const {
    Read r;
    // Opened first (most are files): a link refuses the open, and only then is the entry's own
    // status asked. Nothing else opens with a side effect here: a fifo opens without waiting, a
    // socket refuses, and no device can be made or linked in.
    fs::UniqueFd fd(beneath::open_beneath(root_.fd(), path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY,
                                          beneath::Links::None));
    if (!fd) {
      if (errno == ELOOP) {
        auto st = root_.status(path);
        if (!st || !S_ISLNK(st->st_mode)) return std::nullopt;
        auto text = root_.read(path);
        if (!text) return std::nullopt;
        r.bytes = std::move(*text);
        r.size_read = r.bytes.size();
        r.st = *st;
        r.link = true;
        return r;
      }
      if (errno == ENOENT || errno == ENOTDIR || errno == ENXIO) return std::nullopt;
      fail_at(path, fmt::format("cannot be opened: {}", std::strerror(errno)));
    }
    if (::fstat(fd.get(), &r.st) != 0) fail_at(path, fmt::format("cannot be read: {}", std::strerror(errno)));
    if (!S_ISREG(r.st.st_mode)) return std::nullopt;
    r.size = static_cast<uint64_t>(r.st.st_size);
    if (r.size > kLimit) {
      r.too_big = true;
      return r;
    }
    r.bytes.resize(static_cast<size_t>(r.size));
    size_t got = 0;
    while (got < r.bytes.size()) {
      ssize_t n = ::read(fd.get(), r.bytes.data() + got, r.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_at(path, fmt::format("cannot be read: {}", std::strerror(errno)));
      if (n == 0) break;  // cut short meanwhile: what it holds now
      got += static_cast<size_t>(n);
    }
    r.bytes.resize(got);
    r.size_read = got;
    if (got != r.size) {
      // Its stat data no longer says what was staged: the next checkpoint looks again.
      r.st.st_mtim.tv_nsec = 0;
      r.st.st_mtim.tv_sec = 0;
    }
    return r;
  }

  // Whether staging may filter any file: libgit2's filters for it are line endings (the `text`,
  // `eol` and `crlf` attributes, the `binary` macro, core.autocrlf) and `ident`. When
  // core.autocrlf is off and no attributes file (the system's, the user's, the repository's own,
  // every ".gitattributes" in the worktree or the index) so much as holds one of those words, no
  // path can have a filter, and none is looked up per path. Any file that cannot be read plainly
  // (a link in the worktree, a special file, one too large) leaves the lookup to libgit2.
  bool filters_may_apply() {
    {
      git_config* raw = nullptr;
      if (int rc = git_repository_config_snapshot(&raw, repo_); rc < 0) return true;
      ConfigPtr config(raw);
      int autocrlf = 0;
      int rc = git_config_get_bool(&autocrlf, config.get(), "core.autocrlf");
      if ((rc == 0 && autocrlf) || (rc < 0 && rc != GIT_ENOTFOUND)) return true;
      git_buf path = GIT_BUF_INIT;
      rc = git_config_get_path(&path, config.get(), "core.attributesFile");
      std::string user = rc == 0 && path.ptr ? path.ptr : "";
      git_buf_dispose(&path);
      if ((rc < 0 && rc != GIT_ENOTFOUND) || (!user.empty() && user.front() != '/')) return true;
      std::vector<std::string> outside;
      if (!user.empty()) outside.push_back(user);
      auto searched = [&](git_config_level_t level, const char* file) {
        git_buf dirs = GIT_BUF_INIT;
        if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &dirs) == 0 && dirs.ptr) {
          std::string_view list = dirs.ptr;
          while (!list.empty()) {
            const size_t end = std::min(list.find(GIT_PATH_LIST_SEPARATOR), list.size());
            if (end > 0) outside.push_back(std::string(list.substr(0, end)) + "/" + file);
            list.remove_prefix(std::min(end + 1, list.size()));
          }
        }
        git_buf_dispose(&dirs);
      };
      if (user.empty()) searched(GIT_CONFIG_LEVEL_XDG, "attributes");
      searched(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes");
      outside.push_back((stdfs::path(git_repository_path(repo_)) / "info" / "attributes").string());
      outside.push_back((stdfs::path(git_repository_commondir(repo_)) / "info" / "attributes").string());
      for (const auto& file : outside) {
        auto text = read_outside(file);
        if (!text || may_filter(*text)) return true;
      }
    }
    for (const auto& path : attribute_files_) {
      auto r = read_file(path);
      if (!r) continue;  // gone, or a directory
      if (r->link || r->too_big || may_filter(r->bytes)) return true;
    }
    for (size_t i = 0, n = git_index_entrycount(index_); i < n; ++i) {
      const git_index_entry* e = git_index_get_byindex(index_, i);
      const std::string_view path(e->path);
      if (path != ".gitattributes" && !path.ends_with("/.gitattributes")) continue;
      if (!is_file_mode(e->mode)) continue;
      git_blob* raw = nullptr;
      if (git_blob_lookup(&raw, repo_, &e->id) < 0) return true;
      environment::BlobPtr blob(raw);
      if (may_filter(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                      static_cast<size_t>(git_blob_rawsize(blob.get())))))
        return true;
    }
    return false;
  }

  static bool may_filter(std::string_view text) {
    for (std::string_view word : {"text", "eol", "crlf", "ident", "binary"})
      if (text.find(word) != std::string_view::npos) return true;
    return false;
  }

  // An attributes file outside the worktree: its bytes, "" when there is none, nullopt when it is
  // not a regular file that reads whole.
  static std::optional<std::string> read_outside(const std::string& path) {
    constexpr size_t kMaxBytes = 16u << 20;
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT || errno == ENOTDIR) return std::string();
      return std::nullopt;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxBytes)
      return std::nullopt;
    std::string out(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

  uint32_t mode_for(const std::string& path, const struct stat& st) const {
    if (!trust_mode_) {
      auto it = tracked_.find(path);
      if (it != tracked_.end() && is_file_mode(entries_[it->second]->mode)) return entries_[it->second]->mode;
      return GIT_FILEMODE_BLOB;
    }
    return (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  }

  [[noreturn]] void refuse_big(std::vector<std::pair<std::string, uint64_t>>& big) {
    std::sort(big.begin(), big.end());
    std::string out;
    for (size_t i = 0; i < big.size() && i < 5; ++i) {
      if (i) out += ", ";
      out += fmt::format("{} ({} MiB)", big[i].first, big[i].second / 1'048'576);
    }
    throw Error::invalid_operation(fmt::format(
        "Cannot save checkpoint because it contains file(s) larger than the 100 MiB Git provider limit: {}", out));
  }

  // The index made what the worktree holds: entries replaced where they are, and when entries
  // come or go in numbers, the whole index rebuilt in order (an insert or removal in place moves
  // every entry after it).
  void apply(std::vector<Staged>& staged) {
    // Everything decided before the index changes: its entries' paths go with them.
    std::vector<std::string> removed;
    size_t moves = 0;
    std::unordered_set<std::string_view> restaged;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const git_index_entry& e = *entries_[i];
      if (state_[i] == kUnseen && !kept_as_is(e)) removed.emplace_back(e.path);
    }
    for (auto& s : staged) {
      const bool tracked = tracked_.count(s.path) > 0;
      s.conflict = conflicted_.count(s.path) > 0;
      if (!s.present) {
        if (tracked) removed.push_back(s.path);
        continue;
      }
      s.entry.path = s.path.c_str();
      restaged.insert(s.path);
      if (!tracked || s.conflict) ++moves;
    }
    moves += removed.size();
    if (moves < 512) {
      for (const auto& path : removed)
        if (int rc = git_index_remove_bypath(index_, path.c_str()); rc < 0) fail_at(path, environment::git2_message(rc));
      for (const auto& s : staged) {
        if (!s.present) continue;
        if (s.conflict) git_index_conflict_remove(index_, s.path.c_str());
        if (int rc = git_index_add(index_, &s.entry); rc < 0) fail_at(s.path, environment::git2_message(rc));
      }
    } else {
      std::unordered_set<std::string_view> gone(removed.begin(), removed.end());
      std::vector<git_index_entry> all;
      std::vector<std::string> paths;  // copies: clearing the index frees the entries' own
      all.reserve(entries_.size() + staged.size());
      paths.reserve(entries_.size() + staged.size());
      for (size_t i = 0, n = git_index_entrycount(index_); i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index_, i);
        if (GIT_INDEX_ENTRY_STAGE(e) != 0 || gone.count(e->path) || restaged.count(e->path)) continue;
        all.push_back(*e);
        paths.emplace_back(e->path);
      }
      for (const auto& s : staged)
        if (s.present) all.push_back(s.entry);
      for (size_t i = 0; i < paths.size(); ++i) all[i].path = paths[i].c_str();
      std::sort(all.begin(), all.end(),
                [](const git_index_entry& a, const git_index_entry& b) { return std::strcmp(a.path, b.path) < 0; });
      if (int rc = git_index_clear(index_); rc < 0) fail_at(".", environment::git2_message(rc));
      for (const auto& e : all)
        if (int rc = git_index_add(index_, &e); rc < 0) fail_at(e.path, environment::git2_message(rc));
    }
    // A nested repository is its commit, as its HEAD names it (read by gitlinks::nested_head,
    // never opening it). One whose HEAD names none stays the commit the index holds for it, else is
    // left out: the checkpoint goes on.
    environment::gitlinks::PackedRefs packed;
    for (const auto& path : nested_) {
      const git_index_entry* held = git_index_get_bypath(index_, path.c_str(), 0);
      auto head = environment::gitlinks::nested_head(root_, path, &packed);
      if (!head) {
        if (!held) result_.left_out.push_back(path);
        continue;
      }
      git_index_entry entry{};
      if (held && held->mode == GIT_FILEMODE_COMMIT) entry = *held;
      entry.mode = GIT_FILEMODE_COMMIT;
      entry.id = *head;
      entry.path = path.c_str();
      if (int rc = git_index_add(index_, &entry); rc < 0) fail_at(path, environment::git2_message(rc));
    }
  }

  git_repository* repo_;
  git_index* index_;
  stdfs::path worktree_;
  beneath::Root root_;
  bool through_repository_ = false;
  std::vector<environment::RepoPtr> own_repos_;
  bool trust_mode_ = true;
  struct timespec index_time_{};
  std::vector<const git_index_entry*> entries_;  // one per path (its first stage)
  std::unordered_map<std::string_view, size_t> tracked_;
  std::unordered_set<std::string_view> tracked_dirs_;
  std::unordered_set<std::string_view> conflicted_;
  std::vector<uint8_t> state_;
  std::vector<std::string> new_files_;
  std::vector<std::string> nested_;
  std::vector<std::string> attribute_files_;  // every ".gitattributes" the walk saw
  bool filters_may_apply_ = true;
  StagedWorktree result_;
};

}  // namespace

StagedWorktree stage_worktree(git_repository* repo, git_index* index, const stdfs::path& worktree,
                              bool through_repository) {
  return Stager(repo, index, worktree, through_repository).run();
}

}  // namespace vornelith::workspace
