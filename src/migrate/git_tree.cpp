#include "migrate/git_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;

namespace {

std::string shown(std::string_view bytes) { return utf8::to_valid(bytes); }

[[noreturn]] void fail_io(std::string_view step, std::string_view where, int err) {
  throw Error::io(std::string(step) + " " + shown(where) + ": " + std::error_code(err, std::generic_category()).message());
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string read_whole(int fd, size_t size_hint, std::string_view where) {
  std::string out(size_hint, '\0');
  size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() + 65536);
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_io("read", where, errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

std::string read_link(int dir, const char* name, size_t size_hint, std::string_view where) {
  std::string target(size_hint > 0 ? size_hint + 1 : 256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) fail_io("read link", where, errno);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

class Walker {
 public:
  Walker(git_repository* repo, std::string root_text) : root_text_(std::move(root_text)) {
    git_odb* odb = nullptr;
    environment::git2_check(git_repository_odb(&odb, repo), "open the object database");
    odb_.reset(odb);
  }

  struct Found {
    std::string path;
    git_oid id;
    uint32_t mode;
    size_t size;
  };
  std::vector<Found> found;

  // `prefix`: the directory's path relative to the root, raw bytes ("" for the root).
  void walk(int dir_fd, std::string& prefix) {
    int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) fail_io("read directory", where(prefix), errno);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
    if (!dir) {
      int err = errno;
      ::close(listing);
      fail_io("read directory", where(prefix), err);
    }
    const int fd = ::dirfd(dir.get());
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(dir.get());
      if (!e) {
        if (errno) fail_io("read directory", where(prefix), errno);
        break;
      }
      const char* name = e->d_name;
      if (!std::strcmp(name, ".") || !std::strcmp(name, "..") || !std::strcmp(name, ".git") ||
          !std::strcmp(name, ".vorn"))
        continue;
      const size_t mark = prefix.size();
      if (!prefix.empty()) prefix += '/';
      prefix += name;
      visit(fd, name, e->d_type, prefix);
      prefix.resize(mark);
    }
  }

 private:
  std::string where(std::string_view rel) const { return rel.empty() ? root_text_ : root_text_ + "/" + std::string(rel); }

  void add(const std::string& path, const git_oid& id, uint32_t mode, size_t size) {
    found.push_back({path, id, mode, size});
  }

  // Straight to the object database: it hashes first and writes only an object it lacks (the blob
  // call would stream every file into a temporary object file before it knows).
  git_oid blob(std::string_view bytes, const std::string& path) {
    git_oid id;
    environment::git2_check(git_odb_write(&id, odb_.get(), bytes.data(), bytes.size(), GIT_OBJECT_BLOB),
                            "write blob for " + shown(path));
    return id;
  }

  void visit(int dir_fd, const char* name, unsigned char d_type, std::string& path) {
    struct stat st {};
    bool have_stat = false;
    if (d_type == DT_UNKNOWN || d_type == DT_LNK) {
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail_io("stat", where(path), errno);
      have_stat = true;
      d_type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }
    switch (d_type) {
      case DT_LNK: {
        // A link is stored as its target's bytes and never followed, also to a directory.
        std::string target = read_link(dir_fd, name, have_stat ? static_cast<size_t>(st.st_size) : 0, where(path));
        add(path, blob(target, path), GIT_FILEMODE_LINK, target.size());
        break;
      }
      case DT_REG: {
        fs::UniqueFd file(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (file.get() < 0) fail_io("open", where(path), errno);
        struct stat fst {};
        if (::fstat(file.get(), &fst) != 0) fail_io("stat", where(path), errno);
        if (!S_ISREG(fst.st_mode)) break;  // replaced by something else meanwhile
        std::string bytes = read_whole(file.get(), static_cast<size_t>(fst.st_size), where(path));
        uint32_t mode = (fst.st_mode & 0111) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
        add(path, blob(bytes, path), mode, bytes.size());
        break;
      }
      case DT_DIR: {
        fs::UniqueFd sub(::openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) fail_io("open directory", where(path), errno);
        walk(sub.get(), path);
        break;
      }
      default:
        break;  // pipes, sockets and devices have no place in a tree
    }
  }

  environment::OdbPtr odb_;
  std::string root_text_;
};

}  // namespace

git_index_entry make_index_entry(const std::string& path, const git_oid& id, uint32_t mode, uint32_t size) {
  git_index_entry entry{};
  entry.path = path.c_str();
  entry.id = id;
  entry.mode = mode;
  entry.file_size = size;
  return entry;
}

void walk_for_index(git_repository* repo, git_index* index, const stdfs::path& root, const stdfs::path& directory) {
  const stdfs::path relative = directory.lexically_normal().lexically_relative(root.lexically_normal());
  const std::string rel = relative.native();
  if (relative.empty() || rel == ".." || rel.starts_with("../") || relative.is_absolute())
    throw Error::io("walk " + shown(directory.native()) + ": not under " + shown(root.native()));
  std::string prefix = rel == "." ? std::string() : rel;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  fs::UniqueFd dir(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail_io("open directory", directory.native(), errno);
  Walker walker(repo, root.native());
  walker.walk(dir.get(), prefix);
  // Added in index order, so that every insertion lands at the end of libgit2's sorted list.
  std::sort(walker.found.begin(), walker.found.end(),
            [](const Walker::Found& a, const Walker::Found& b) { return a.path < b.path; });
  for (const auto& f : walker.found) {
    git_index_entry entry = make_index_entry(f.path, f.id, f.mode, static_cast<uint32_t>(f.size));
    environment::git2_check(git_index_add(index, &entry), "add " + shown(f.path) + " to the index");
  }
}

void copy_gitlinks_into_index(git_repository* repo, git_index* index, const git_tree* tree, std::string_view prefix) {
  const size_t count = git_tree_entrycount(tree);
  for (size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    std::string path = prefix.empty() ? std::string() : std::string(prefix) + "/";
    path += git_tree_entry_name(entry);
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (mode == GIT_FILEMODE_TREE) {
      git_tree* raw = nullptr;
      if (git_tree_lookup(&raw, repo, git_tree_entry_id(entry)) < 0) continue;
      environment::TreePtr subtree(raw);
      copy_gitlinks_into_index(repo, index, raw, path);
    } else if (mode == GIT_FILEMODE_COMMIT) {
      // The gitlink stands for its whole path: files the walk found in the submodule's checkout,
      // or a file where one of its directories goes, make way (libgit2 would keep both).
      git_index_remove_directory(index, path.c_str(), 0);
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        git_index_remove(index, path.substr(0, slash).c_str(), 0);
      git_error_clear();
      git_index_entry e = make_index_entry(path, *git_tree_entry_id(entry), GIT_FILEMODE_COMMIT, 0);
      environment::git2_check(git_index_add(index, &e), "add gitlink " + shown(path) + " to the index");
    }
  }
}

git_oid snapshot_directory_to_tree(git_repository* repo, const stdfs::path& directory,
                                   const std::optional<git_oid>& base_commit) {
  git_index* raw_index = nullptr;
  environment::git2_check(git_index_new(&raw_index), "create an in-memory index");
  environment::IndexPtr index(raw_index);
  walk_for_index(repo, raw_index, directory, directory);

  if (base_commit) {
    git_commit* raw_commit = nullptr;
    git_tree* raw_tree = nullptr;
    if (git_commit_lookup(&raw_commit, repo, &*base_commit) == 0) {
      environment::CommitPtr commit(raw_commit);
      if (git_commit_tree(&raw_tree, raw_commit) == 0) {
        environment::TreePtr tree(raw_tree);
        copy_gitlinks_into_index(repo, raw_index, raw_tree, "");
      }
    }
    git_error_clear();
  }

  git_oid tree_id;
  environment::git2_check(git_index_write_tree_to(&tree_id, raw_index, repo), "write the snapshot tree");
  return tree_id;
}

}  // namespace vornelith::migrate
