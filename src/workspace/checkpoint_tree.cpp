#include "workspace/checkpoint_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "environment/git2.hpp"
#include "environment/store_objects.hpp"
#include "environment/object_pack.hpp"

namespace vornelith::workspace {

namespace {

using environment::ConfigPtr;
using environment::OdbPtr;
using environment::TreePtr;
namespace stdfs = std::filesystem;

// From this many trees to write, they go into one pack of their own.
constexpr size_t kPackAtLeast = 256;

[[noreturn]] void fail(std::string_view why) {
  throw Error::internal(fmt::format("ruzorivuv index write_tree failed: {}", why));
}

const char* mode_text(const git_index_entry& e) {
  switch (e.mode) {
    case GIT_FILEMODE_BLOB: return "100644";
    case GIT_FILEMODE_BLOB_EXECUTABLE: return "100755";
    case GIT_FILEMODE_LINK: return "120000";
    case GIT_FILEMODE_COMMIT: return "160000";
    default: fail(fmt::format("{}: invalid filemode {:o}", e.path, e.mode));
  }
}

void append_entry(std::string& object, const char* mode, std::string_view name, const git_oid& id) {
  object.append(mode);
  object.push_back(' ');
  object.append(name);
  object.push_back('\0');
  object.append(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
}

// One directory of the index: the entries below it are [begin, end) of the sorted entries, whose
// paths all start with the directory's path and a slash (prefix_len bytes).
struct Dir {
  std::string name;  // empty for the root
  size_t begin = 0;
  size_t prefix_len = 0;
  std::vector<size_t> files;    // entries directly in it
  std::vector<size_t> subdirs;  // indices of Dirs
  std::string object;           // the tree object's content
  git_oid id{};
};

// The ids a session's view (its directory and the shared history: `held_odb`) was found to hold,
// kept for the program's life: an object leaves the directory only for the shared history, which
// never loses one, so an id found there once stays. A checkpoint then looks up only what it did
// not find before: every unchanged entry of each directory it changed was a look-up each time,
// the most of a checkpoint of a large tree. By the directory itself (device, inode, birth): one
// made again (its session forgotten, then back) is another. At most kMostKnownIds in all, the
// sessions least lately used let go first.
class KnownHeld {
 public:
  struct Session {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t born = 0;
    std::mutex mutex;          // held by the one checkpoint using it
    std::vector<git_oid> ids;  // sorted
    size_t counted = 0;        // of them in the total (KnownHeld's mutex)
  };

  static KnownHeld& instance() {
    static auto* known = new KnownHeld;  // never destroyed: a checkpoint may run as statics go
    return *known;
  }

  // The session whose directory `dir` is; none where it cannot be told.
  std::shared_ptr<Session> of(const stdfs::path& dir) {
    struct statx st {};
    if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0) return nullptr;
    const dev_t dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    // Without a birth time a directory is told by its inode alone: reused only once it is gone.
    const int64_t born = (st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec * 1'000'000'000LL + st.stx_btime.tv_nsec : 0;
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if ((*it)->dev != dev || (*it)->ino != st.stx_ino) continue;
      if ((*it)->born != born) {
        total_ -= (*it)->counted;
        sessions_.erase(it);
        break;
      }
      sessions_.splice(sessions_.begin(), sessions_, it);
      return sessions_.front();
    }
    auto made = std::make_shared<Session>();
    made->dev = dev;
    made->ino = st.stx_ino;
    made->born = born;
    sessions_.push_front(made);
    return made;
  }

  // `found` (sorted, none of them known) into the session's ids, its mutex held by the caller;
  // then the least lately used sessions let go while there are more than kMostKnownIds.
  void add(Session& session, std::vector<git_oid>& found) {
    const size_t before = session.ids.size();
    session.ids.insert(session.ids.end(), found.begin(), found.end());
    std::inplace_merge(session.ids.begin(), session.ids.begin() + static_cast<std::ptrdiff_t>(before),
                       session.ids.end(), less);
    std::lock_guard lock(mutex_);
    total_ += found.size();
    session.counted += found.size();
    // One let go while a checkpoint uses it keeps its ids until that one ends.
    while (total_ > kMostKnownIds && sessions_.size() > 1 && sessions_.back().get() != &session) {
      total_ -= sessions_.back()->counted;
      sessions_.pop_back();
    }
  }

  static bool less(const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; }

 private:
  static constexpr size_t kMostKnownIds = size_t{1} << 20;  // 20 MiB of ids
  std::mutex mutex_;
  std::list<std::shared_ptr<Session>> sessions_;  // most lately used first
  size_t total_ = 0;
};

class TreeWriter {
 public:
  TreeWriter(git_repository* repo, git_index* index, const OidSet& written) : repo_(repo), written_(written) {
    if (git_index_has_conflicts(index)) fail("cannot create a tree from a not fully merged index");
    const size_t n = git_index_entrycount(index);
    entries_.reserve(n);
    for (size_t i = 0; i < n; ++i) entries_.push_back(git_index_get_byindex(index, i));
    // Tree order is byte order of the full paths; a case-folding index keeps another.
    auto by_path = [](const git_index_entry* a, const git_index_entry* b) { return std::strcmp(a->path, b->path) < 0; };
    if (!std::is_sorted(entries_.begin(), entries_.end(), by_path)) {
      std::sort(entries_.begin(), entries_.end(), by_path);
    }
    git_odb* odb = nullptr;
    if (int rc = git_repository_odb(&odb, repo); rc < 0) fail(environment::git2_message(rc));
    odb_.reset(odb);
    held_ = environment::store_objects::held_odb(repo);
    if (held_) known_ = KnownHeld::instance().of(environment::store_objects::write_dir(repo));
    if (known_) known_lock_ = std::unique_lock(known_->mutex);
  }

  CheckpointTree write(const git_tree* parent) {
    build(0, entries_.size(), 0, "");
    const Dir& root = dirs_[0];
    CheckpointTree out{root.id, {}};
    if (!parent || !git_oid_equal(git_tree_id(parent), &root.id)) check(0, parent);
    if (!missing_.empty()) {
      out.missing = std::move(missing_);
      remember();
      return out;
    }
    // Every entry checked first: no tree is written that names what the store lacks. Many trees
    // go into one pack, as many blobs do.
    if (to_write_.size() >= kPackAtLeast) {
      environment::ObjectPack pack(environment::store_objects::write_dir(repo_), 1);
      for (size_t d : to_write_) {
        if (!git_odb_exists_ext(held(), &dirs_[d].id, GIT_ODB_LOOKUP_NO_REFRESH))
          pack.add(0, dirs_[d].id, dirs_[d].object, GIT_OBJECT_TREE);
      }
      pack.commit();
      if (int rc = git_odb_refresh(odb_.get()); rc < 0) fail(environment::git2_message(rc));
    } else {
      for (size_t d : to_write_) {
        const Dir& dir = dirs_[d];
        git_oid written{};
        if (int rc = git_odb_write(&written, odb_.get(), dir.object.data(), dir.object.size(), GIT_OBJECT_TREE); rc < 0)
          fail(environment::git2_message(rc));
      }
    }
    // Written into the session's directory: held from now on.
    if (known_)
      for (size_t d : to_write_) found_.push_back(dirs_[d].id);
    remember();
    return out;
  }

 private:
  // Hashes the directory of the entries [begin, end) and everything below it; returns its index.
  size_t build(size_t begin, size_t end, size_t prefix_len, std::string_view name) {
    const size_t me = dirs_.size();
    dirs_.emplace_back();
    std::vector<size_t> files, subdirs;
    std::string object;
    object.reserve((end - begin) * 40);
    for (size_t i = begin; i < end;) {
      const git_index_entry& e = *entries_[i];
      const char* rest = e.path + prefix_len;
      const char* slash = std::strchr(rest, '/');
      if (!slash) {
        append_entry(object, mode_text(e), rest, e.id);
        files.push_back(i++);
        continue;
      }
      const size_t sub_len = static_cast<size_t>(slash - rest);
      size_t j = i + 1;
      while (j < end && std::strncmp(entries_[j]->path + prefix_len, rest, sub_len + 1) == 0) ++j;
      size_t child = build(i, j, prefix_len + sub_len + 1, std::string_view(rest, sub_len));
      append_entry(object, "40000", dirs_[child].name, dirs_[child].id);
      subdirs.push_back(child);
      i = j;
    }
    Dir& dir = dirs_[me];
    dir.name = name;
    dir.begin = begin;
    dir.prefix_len = prefix_len;
    dir.files = std::move(files);
    dir.subdirs = std::move(subdirs);
    if (int rc = git_odb_hash(&dir.id, object.data(), object.size(), GIT_OBJECT_TREE); rc < 0) {
      fail(environment::git2_message(rc));
    }
    dir.object = std::move(object);
    return me;
  }

  // Checks a directory whose tree differs from `parent` (the parent commit's tree at its path, or
  // null) and those of its subdirectories that differ too, and marks them to be written, subtrees
  // first. Its entries the parent's tree holds are looked up in the store (a checkpoint of before
  // may have taken one the store lost); an entry this checkpoint wrote is known; others are read.
  // A subdirectory whose tree the store holds already is not walked again.
  void check(size_t index, const git_tree* parent) {
    const Dir& dir = dirs_[index];
    for (size_t f : dir.files) {
      const git_index_entry& e = *entries_[f];
      const char* name = e.path + dir.prefix_len;
      const git_tree_entry* known = parent ? git_tree_entry_byname(parent, name) : nullptr;
      if (known && git_oid_equal(git_tree_entry_id(known), &e.id) &&
          static_cast<uint32_t>(git_tree_entry_filemode(known)) == e.mode) {
        if (e.mode != GIT_FILEMODE_COMMIT && !is_known(e.id) && !holds(e.id)) missing_.push_back(&e);
        continue;
      }
      check_name(name, e.path);
      if (e.mode != GIT_FILEMODE_COMMIT && written_.count(e.id)) continue;
      check_object(e);
    }
    for (size_t s : dir.subdirs) {
      const Dir& sub = dirs_[s];
      const git_tree_entry* known = parent ? git_tree_entry_byname(parent, sub.name.c_str()) : nullptr;
      if (known && git_tree_entry_type(known) == GIT_OBJECT_TREE) {
        if (git_oid_equal(git_tree_entry_id(known), &sub.id) && (is_known(sub.id) || exists_held(sub.id))) continue;
        git_tree* raw = nullptr;
        TreePtr before(git_tree_lookup(&raw, repo_, git_tree_entry_id(known)) == 0 ? raw : nullptr);
        check(s, before.get());
        continue;
      }
      check_name(sub.name, std::string_view(entries_[sub.begin]->path, sub.prefix_len - 1));
      check(s, nullptr);
    }
    to_write_.push_back(index);
  }

  void check_object(const git_index_entry& e) {
    if (git_oid_is_zero(&e.id)) fail(fmt::format("{}: null object id", e.path));
    if (e.mode == GIT_FILEMODE_COMMIT) return;  // a submodule's commit lives in its own repository
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    int rc = git_odb_read_header(&size, &type, odb_.get(), &e.id);
    if (rc == GIT_ENOTFOUND) {
      missing_.push_back(&e);
      return;
    }
    if (rc < 0) fail(fmt::format("{}: {}", e.path, environment::git2_message(rc)));
    if (type != GIT_OBJECT_BLOB) {
      fail(fmt::format("{}: object {} is a {}, not a blob", e.path, environment::oid_to_hex(e.id),
                       git_object_type2string(type)));
    }
    if (held_ && !holds(e.id)) missing_.push_back(&e);
  }

  // What the session holds (its directory, the shared history), for a session's repository; its
  // repository's own database for any other.
  git_odb* held() const { return held_ ? held_.get() : odb_.get(); }

  // Whether an earlier look found the session holding `id`.
  bool is_known(const git_oid& id) const {
    return known_ && std::binary_search(known_->ids.begin(), known_->ids.end(), id, KnownHeld::less);
  }
  // Whether the session holds `id` now (remembered where it does).
  bool exists_held(const git_oid& id) {
    if (!git_odb_exists(held(), &id)) return false;
    if (known_) found_.push_back(id);
    return true;
  }
  // What this checkpoint found held, for the next one.
  void remember() {
    if (!known_ || found_.empty()) return;
    std::sort(found_.begin(), found_.end(), KnownHeld::less);
    found_.erase(std::unique(found_.begin(), found_.end(), [](const git_oid& a, const git_oid& b) {
                   return git_oid_equal(&a, &b);
                 }),
                 found_.end());
    found_.erase(std::remove_if(found_.begin(), found_.end(), [&](const git_oid& id) { return is_known(id); }),
                 found_.end());
    KnownHeld::instance().add(*known_, found_);
    found_.clear();
  }

  // Whether the session holds `id`, copied into its directory from the store's own objects where
  // only they hold it (staged there by the user's git, or by a step of before that skipped its
  // write): the user's gc drops that copy when another session's directory holds one too.
  bool holds(const git_oid& id) {
    if (exists_held(id)) return true;
    if (!held_) return false;
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb_.get(), &id) != 0) return false;
    std::unique_ptr<git_odb_object, decltype(&git_odb_object_free)> object(raw, &git_odb_object_free);
    git_oid written{};
    return git_odb_write(&written, odb_.get(), git_odb_object_data(raw), git_odb_object_size(raw),
                         git_odb_object_type(raw)) == 0 &&
           git_oid_equal(&written, &id);
  }

  // A name git refuses in a tree: empty, "." or "..", or one that a checkout would take for ".git"
  // (any case; with NTFS protection, also with trailing dots or spaces, or as its short name).
  void check_name(std::string_view name, std::string_view path) {
    std::string folded(name);
    std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
    bool bad = name.empty() || name == "." || name == ".." || folded == ".git";
    if (!bad && protect_ntfs()) {
      std::string_view trimmed(folded);
      while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
      bad = trimmed == ".git" || trimmed == "git~1";
    }
    if (bad) fail(fmt::format("{}: invalid name for a tree entry", path));
  }

  bool protect_ntfs() {
    if (protect_ntfs_ < 0) {
      protect_ntfs_ = 1;  // git's and libgit2's default
      git_config* raw = nullptr;
      if (git_repository_config_snapshot(&raw, repo_) == 0) {
        ConfigPtr config(raw);
        int value = 1;
        if (git_config_get_bool(&value, config.get(), "core.protectNTFS") == 0) protect_ntfs_ = value ? 1 : 0;
      }
    }
    return protect_ntfs_ == 1;
  }

  git_repository* repo_;
  const OidSet& written_;
  std::vector<const git_index_entry*> missing_;
  std::vector<size_t> to_write_;
  OdbPtr odb_;
  OdbPtr held_;  // none for a repository of no session's
  std::shared_ptr<KnownHeld::Session> known_;  // none where held_ is none
  std::unique_lock<std::mutex> known_lock_;
  std::vector<git_oid> found_;
  std::vector<const git_index_entry*> entries_;
  std::vector<Dir> dirs_;
  int protect_ntfs_ = -1;
};

}  // namespace

CheckpointTree write_checkpoint_tree(git_repository* repo, git_index* index, const git_tree* parent,
                                     const OidSet& written) {
  return TreeWriter(repo, index, written).write(parent);
}

}  // namespace vornelith::workspace
