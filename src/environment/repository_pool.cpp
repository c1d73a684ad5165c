#include "environment/repository_pool.hpp"

#include <sys/stat.h>
#include <time.h>

#include <git2/sys/repository.h>

#include <map>
#include <mutex>
#include <vector>

#include "environment/git_door.hpp"
#include "environment/git_internal.hpp"

namespace vornelith::environment {

namespace {

// What tells a file apart from the one it was: a rewrite (git writes a lock file and renames it
// over) changes the inode and the change time.
struct FileStamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {}, ctime {};

  bool operator==(const FileStamp& o) const {
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp stamp_of(const std::string& path) {
  FileStamp s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return s;
}

std::string found_config(int (*find)(git_buf*)) {
  git_buf buf = GIT_BUF_INIT;
  std::string out;
  if (find(&buf) == 0 && buf.ptr) out = buf.ptr;
  git_buf_dispose(&buf);
  return out;
}

// The files a repository opened at `path` was made from; libgit2 keeps values of the
// configuration (core.filemode, core.ignorecase...) from the time it read them.
std::vector<FileStamp> stamps_of(const std::string& path, git_repository* repo) {
  const std::string gitdir = git_repository_path(repo);
  const std::string common = git_repository_commondir(repo);
  std::vector<FileStamp> out;
  for (const std::string& file :
       {path, path + "/.git", gitdir, common, common + "/config", gitdir + "config.worktree",
        found_config(git_config_find_global), found_config(git_config_find_xdg), found_config(git_config_find_system)}) {
    out.push_back(file.empty() ? FileStamp{} : stamp_of(file));
  }
  return out;
}

// A file changed in the moment the repository was being opened may have been read before the
// change and stamped after it: such a repository is used once, not kept. The margin covers the
// coarse clock the kernel stamps change times with.
bool settled(const std::vector<FileStamp>& stamps, const struct timespec& opened) {
  constexpr long kMarginNs = 20'000'000;
  for (const auto& s : stamps) {
    if (!s.present) continue;
    const long long ns_after = (static_cast<long long>(s.ctime.tv_sec) - opened.tv_sec) * 1'000'000'000LL +
                               (s.ctime.tv_nsec - opened.tv_nsec);
    if (ns_after > -kMarginNs) return false;
  }
  return true;
}

}  // namespace

struct RepositoryStamps {
  std::vector<FileStamp> files;
};

namespace {

struct Kept {
  RepoPtr repo;
  std::shared_ptr<const RepositoryStamps> stamps;
};

constexpr size_t kMostPerPath = 4;
constexpr size_t kMostPaths = 64;

std::mutex pool_mutex;
std::map<std::string, std::vector<Kept>> kept;  // by path

}  // namespace

TakenRepository RepositoryPool::take(const std::string& path) {
  std::vector<Kept> candidates;
  {
    std::lock_guard lock(pool_mutex);
    if (auto it = kept.find(path); it != kept.end()) {
      candidates = std::move(it->second);
      kept.erase(it);
    }
  }
  // The stamps are read outside the lock; a kept repository whose files changed is dropped.
  while (!candidates.empty()) {
    Kept candidate = std::move(candidates.back());
    candidates.pop_back();
    if (stamps_of(path, candidate.repo.get()) != candidate.stamps->files) continue;
    // The links a sandboxed agent may rewrite are read again on every lend.
    git_door::check_opened(path, candidate.repo.get());
    if (!candidates.empty()) {
      std::lock_guard lock(pool_mutex);
      auto& back = kept[path];
      for (auto& other : candidates) {
        if (back.size() < kMostPerPath) back.push_back(std::move(other));
      }
    }
    return {std::move(candidate.repo), std::move(candidate.stamps)};
  }
  git2_init();
  struct timespec opened {};
  ::clock_gettime(CLOCK_REALTIME, &opened);
  RepoPtr repo(git_door::open_checked(path));
  git_repository* raw = repo.get();
  auto stamps = std::make_shared<RepositoryStamps>(RepositoryStamps{stamps_of(path, raw)});
  if (!settled(stamps->files, opened)) stamps.reset();
  return {std::move(repo), std::move(stamps)};
}

void RepositoryPool::give_back(const std::string& path, TakenRepository taken) {
  if (!taken.repo || !taken.stamps) return;  // not one to keep: freed here
  git_repository_set_index(taken.repo.get(), nullptr);
  std::lock_guard lock(pool_mutex);
  if (kept.size() >= kMostPaths && !kept.count(path)) kept.clear();
  auto& slot = kept[path];
  if (slot.size() < kMostPerPath) slot.push_back({std::move(taken.repo), std::move(taken.stamps)});
}

RepositoryPool& repository_pool() {
  static RepositoryPool pool;
  return pool;
}

}  // namespace vornelith::environment
