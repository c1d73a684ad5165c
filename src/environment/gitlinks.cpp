#include "environment/gitlinks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "common/file_stamp.hpp"
#include "environment/git2.hpp"
#include "environment/git_internal.hpp"

namespace vornelith::environment::gitlinks {

namespace {

namespace beneath = fs::beneath;

// The largest HEAD, loose ref or `.git` file read; packed-refs may be larger, within reason, and
// those of one pass over an index together within a budget.
constexpr size_t kSmallFile = 4096;
constexpr size_t kPackedRefsLimit = size_t{32} << 20;
constexpr size_t kPackedRefsBudget = size_t{64} << 20;
// How many symbolic refs a HEAD may lead through, as git allows.
constexpr int kMaxRefDepth = 5;

bool is_gitlink(const git_index_entry* e) { return e && e->mode == GIT_FILEMODE_COMMIT; }

// A regular file `rel` beneath `dir` (no link anywhere on the way or at its end, no wait on a
// FIFO), opened; none for anything else.
fs::UniqueFd open_regular(int dir, std::string_view rel, struct stat& st) {
  fs::UniqueFd fd(beneath::open_beneath(dir, rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, beneath::Links::None));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fs::UniqueFd(-1);
  return fd;
}

// The bytes of `fd` (as open_regular opened it), at most `limit`; none past it.
std::optional<std::string> read_all(int fd, size_t limit) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A regular file `rel` beneath `dir` as open_regular opens it, at most `limit` bytes.
std::optional<std::string> read_small(int dir, std::string_view rel, size_t limit) {
  struct stat st {};
  fs::UniqueFd fd = open_regular(dir, rel, st);
  if (fd.get() < 0 || static_cast<uint64_t>(st.st_size) > limit) return std::nullopt;
  return read_all(fd.get(), limit);
}

// The lines of `packed-refs` text that name a ref (an id's hex, a space, the name), as (name, hex),
// by name; those of one name in the text's order, the first being the one git reads.
using PackedRefLines = std::vector<std::pair<std::string_view, std::string_view>>;
PackedRefLines packed_ref_lines(std::string_view text) {
  PackedRefLines out;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= GIT_OID_HEXSZ + 1 || line[GIT_OID_HEXSZ] != ' ') continue;
    out.emplace_back(line.substr(GIT_OID_HEXSZ + 1), line.substr(0, GIT_OID_HEXSZ));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::string_view without_line_end(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

std::optional<git_oid> hex_id(std::string_view text) {
  if (text.size() != GIT_OID_HEXSZ) return std::nullopt;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  git_oid id;
  if (git_oid_fromstrn(&id, text.data(), text.size()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return id;
}

// The id `refs` (packed_ref_lines) give the ref `name`.
std::optional<git_oid> packed_lookup(const PackedRefLines& refs, std::string_view name) {
  auto found = std::lower_bound(refs.begin(), refs.end(), name,
                                [](const auto& ref, std::string_view n) { return ref.first < n; });
  if (found == refs.end() || found->first != name) return std::nullopt;
  return hex_id(found->second);
}

// The refs git keeps in a worktree's own git directory; every other lies in the common one.
bool per_worktree(std::string_view name) {
  for (std::string_view prefix : {"refs/bisect/", "refs/worktree/", "refs/rewritten/"})
    if (name.starts_with(prefix)) return true;
  return false;
}

// The nested repository's git directory and common directory, opened O_PATH.
struct NestedGit {
  fs::UniqueFd git{-1};
  fs::UniqueFd common{-1};
};

std::optional<NestedGit> open_nested(const beneath::Root& work_tree, std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  fs::UniqueFd dir(beneath::open_beneath(work_tree.fd(), path, O_PATH | O_DIRECTORY, beneath::Links::None));
  if (dir.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir.get(), ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  NestedGit out;
  if (S_ISDIR(st.st_mode)) {
    out.git = fs::UniqueFd(::openat(dir.get(), ".git", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  } else if (S_ISREG(st.st_mode)) {
    // A `.git` file names the git directory, relative to the nested directory or absolute, as git
    // follows it.
    auto text = read_small(dir.get(), ".git", kSmallFile);
    auto target = text ? detail::gitfile_target(*text) : std::nullopt;
    if (!target) return std::nullopt;
    out.git = fs::UniqueFd(::openat(dir.get(), target->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    return std::nullopt;
  }
  if (out.git.get() < 0) return std::nullopt;
  if (auto common = read_small(out.git.get(), "commondir", kSmallFile)) {
    const std::string named(without_line_end(*common));
    if (named.empty() || named.find('\0') != std::string::npos) return std::nullopt;
    out.common = fs::UniqueFd(::openat(out.git.get(), named.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    out.common = fs::UniqueFd(::fcntl(out.git.get(), F_DUPFD_CLOEXEC, 0));
  }
  if (out.common.get() < 0) return std::nullopt;
  return out;
}

std::unordered_set<std::string_view> path_set(const std::vector<std::string>* paths) {
  std::unordered_set<std::string_view> out;
  if (paths)
    for (const auto& p : *paths) out.insert(p);
  return out;
}

// Sets or clears an entry's assume-unchanged mark; false where libgit2 refuses.
bool set_mark(git_index* index, const git_index_entry& entry, bool marked) {
  git_index_entry copy = entry;
  if (marked) copy.flags |= GIT_INDEX_ENTRY_VALID;
  else copy.flags &= static_cast<uint16_t>(~GIT_INDEX_ENTRY_VALID);
  if (git_index_add(index, &copy) == 0) return true;
  git_error_clear();
  return false;
}

// The stage-0 gitlinks of `index`: copies of their paths (adding entries may move the index's own).
std::vector<std::string> gitlink_paths(git_index* index, bool only_marked) {
  std::vector<std::string> out;
  for (size_t i = 0, n = git_index_entrycount(index); i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (!is_gitlink(e) || GIT_INDEX_ENTRY_STAGE(e) != 0) continue;
    if (only_marked && !(e->flags & GIT_INDEX_ENTRY_VALID)) continue;
    out.emplace_back(e->path);
  }
  return out;
}

// The repositories nested in the work tree that an add of everything meets untracked (a directory
// holding a `.git`), passed over by the add itself: libgit2 would open each as a repository.
struct NestedRepositories {
  const beneath::Root* work_tree;
  std::vector<std::string> paths;
};

int pass_nested(const char* path, const char*, void* payload) {
  auto& nested = *static_cast<NestedRepositories*>(payload);
  std::string rel(path);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  if (rel.empty()) return 0;
  try {
    auto st = nested.work_tree->status(rel);
    if (!st || !S_ISDIR(st->st_mode) || !nested.work_tree->status(rel + "/.git")) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  if (std::find(nested.paths.begin(), nested.paths.end(), rel) == nested.paths.end()) nested.paths.push_back(rel);
  return 1;
}

}  // namespace

namespace detail {

std::optional<RefValue> parse_ref_file(std::string_view text) {
  text = without_line_end(text);
  RefValue out;
  if (text.starts_with("ref: ")) {
    std::string name(text.substr(5));
    if (!name.starts_with("refs/") || name.find('\0') != std::string::npos) return std::nullopt;
    git2_init();
    int valid = 0;
    if (git_reference_name_is_valid(&valid, name.c_str()) != 0 || !valid) {
      git_error_clear();
      return std::nullopt;
    }
    out.target = std::move(name);
    return out;
  }
  out.id = hex_id(text);
  if (!out.id) return std::nullopt;
  return out;
}

std::optional<git_oid> packed_ref(std::string_view text, std::string_view name) {
  return packed_lookup(packed_ref_lines(text), name);
}

std::optional<std::string> gitfile_target(std::string_view text) {
  text = without_line_end(text);
  if (!text.starts_with("gitdir: ")) return std::nullopt;
  std::string target(text.substr(8));
  if (target.empty() || target.find('\0') != std::string::npos || target.find('\n') != std::string::npos)
    return std::nullopt;
  return target;
}

}  // namespace detail

size_t mark_unchanged(git_index* index) {
  size_t marked = 0;
  for (const auto& path : gitlink_paths(index, false)) {
    const git_index_entry* e = git_index_get_bypath(index, path.c_str(), 0);
    if (!is_gitlink(e) || (e->flags & GIT_INDEX_ENTRY_VALID)) continue;
    if (set_mark(index, *e, true)) ++marked;
  }
  return marked;
}

FileMarks mark_index_file(const std::filesystem::path& file) {
  // Read without following a link or waiting on a pipe, which the agent may have left there.
  environment::detail::OpenedIndexFile opened = environment::detail::open_index_file(file.string());
  if (opened.fd.get() < 0) return opened.error == ENOENT ? FileMarks::Unchanged : FileMarks::Failed;
  struct stat before {};
  if (::fstat(opened.fd.get(), &before) != 0) return FileMarks::Failed;
  auto data = read_all(opened.fd.get(), static_cast<size_t>(before.st_size));
  if (!data || data->size() != static_cast<size_t>(before.st_size)) return FileMarks::Failed;
  auto marked = environment::detail::index_with_gitlinks_marked(*data, before.st_mtim.tv_sec);
  if (!marked) return FileMarks::Failed;
  if (marked->empty()) return FileMarks::Unchanged;
  // Written as git writes an index: into its `index.lock`, taken first (a git writing the index
  // meanwhile holds it: tried again later), and only while the file is still the one read (a
  // writer's newer file would lose its change to the marks), then renamed over it.
  const std::string lock = file.string() + ".lock";
  fs::UniqueFd out(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return FileMarks::Failed;
  struct stat now {};
  bool written = ::lstat(file.c_str(), &now) == 0 && fs::file_stamp(now) == fs::file_stamp(before);
  for (size_t done = 0; written && done < marked->size();) {
    const ssize_t n = ::write(out.get(), marked->data() + done, marked->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<size_t>(n);
  }
  if (::close(out.release()) != 0) written = false;
  if (written && ::rename(lock.c_str(), file.c_str()) == 0) return FileMarks::Marked;
  ::unlink(lock.c_str());
  return FileMarks::Failed;
}

Unmarked::Unmarked(git_index* index) : index_(index) {
  if (!index_) return;
  for (auto& path : gitlink_paths(index_, true)) {
    const git_index_entry* e = git_index_get_bypath(index_, path.c_str(), 0);
    if (e && set_mark(index_, *e, false)) paths_.push_back(std::move(path));
  }
}

Unmarked::~Unmarked() {
  for (const auto& path : paths_) {
    const git_index_entry* e = git_index_get_bypath(index_, path.c_str(), 0);
    if (is_gitlink(e)) set_mark(index_, *e, true);
  }
}

// One `packed-refs` file as read: its lines of a ref, by name, in the file's order among those of
// one name (the first is the one git reads).
struct PackedRefs::File {
  fs::FileStamp stamp;
  std::string text;
  PackedRefLines refs;
};

PackedRefs::PackedRefs() = default;
PackedRefs::~PackedRefs() = default;

std::optional<git_oid> PackedRefs::find(int common_dir, std::string_view name) {
  struct stat st {};
  fs::UniqueFd fd = open_regular(common_dir, "packed-refs", st);
  if (fd.get() < 0) return std::nullopt;
  const fs::FileStamp stamp = fs::file_stamp(st);
  auto it = std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.stamp == stamp; });
  if (it == files_.end()) {
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > kPackedRefsLimit || size > kPackedRefsBudget - read_) return std::nullopt;
    auto text = read_all(fd.get(), std::min<size_t>(kPackedRefsLimit, kPackedRefsBudget - read_));
    if (!text) return std::nullopt;
    read_ += text->size();
    File& file = files_.emplace_back();
    file.stamp = stamp;
    file.text = std::move(*text);
    file.refs = packed_ref_lines(file.text);
    it = std::prev(files_.end());
  }
  return packed_lookup(it->refs, name);
}

std::optional<git_oid> nested_head(const beneath::Root& work_tree, std::string_view path, PackedRefs* packed) {
  auto nested = open_nested(work_tree, path);
  if (!nested) return std::nullopt;
  PackedRefs own;
  if (!packed) packed = &own;
  std::string name = "HEAD";
  for (int depth = 0; depth <= kMaxRefDepth; ++depth) {
    const int dir = name == "HEAD" || per_worktree(name) ? nested->git.get() : nested->common.get();
    std::optional<detail::RefValue> value;
    if (auto text = read_small(dir, name, kSmallFile)) {
      value = detail::parse_ref_file(*text);
      if (!value) return std::nullopt;
    } else if (name != "HEAD") {
      return packed->find(nested->common.get(), name);
    } else {
      return std::nullopt;
    }
    if (value->id) return value->id;
    name = std::move(value->target);
  }
  return std::nullopt;
}

std::vector<Moved> moved(git_index* index, const beneath::Root& work_tree, const std::vector<std::string>* paths) {
  std::vector<Moved> out;
  const auto wanted = path_set(paths);
  PackedRefs packed;
  for (size_t i = 0, n = git_index_entrycount(index); i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (!is_gitlink(e) || GIT_INDEX_ENTRY_STAGE(e) != 0) continue;
    if (paths && !wanted.count(e->path)) continue;
    auto head = nested_head(work_tree, e->path, &packed);
    if (head && !git_oid_equal(&*head, &e->id)) out.push_back({e->path, e->id, *head});
  }
  return out;
}

AddAll add_all(git_index* index, const std::filesystem::path& work_tree, const git_strarray* pathspec) {
  std::optional<beneath::Root> root;
  try {
    root.emplace(work_tree, beneath::Links::None);
  } catch (const std::exception& e) {
    git_error_set_str(GIT_ERROR_OS, e.what());
    return {-1, "add_all"};
  }
  // Each gitlink marked while libgit2 adds: it then takes the entry as it is, opening nothing.
  struct Gitlink {
    std::string path;
    bool marked;
  };
  std::vector<Gitlink> gitlinks;
  for (auto& path : gitlink_paths(index, false)) {
    const git_index_entry* e = git_index_get_bypath(index, path.c_str(), 0);
    if (!e) continue;
    const bool marked = (e->flags & GIT_INDEX_ENTRY_VALID) != 0;
    if (!marked) set_mark(index, *e, true);
    gitlinks.push_back({std::move(path), marked});
  }
  NestedRepositories nested{&*root, {}};
  int rc = git_index_add_all(index, pathspec, GIT_INDEX_ADD_DEFAULT, pass_nested, &nested);
  const char* step = "add_all";
  if (rc >= 0) {
    rc = git_index_update_all(index, pathspec, pass_nested, &nested);
    step = "update_all";
  }
  git_pathspec* raw_spec = nullptr;
  if (rc >= 0 && git_pathspec_new(&raw_spec, pathspec) < 0) rc = -1;
  Git2Ptr<git_pathspec, git_pathspec_free> spec(raw_spec);
  PackedRefs packed;
  for (const auto& g : gitlinks) {
    const git_index_entry* e = git_index_get_bypath(index, g.path.c_str(), 0);
    if (!is_gitlink(e)) continue;
    if (rc < 0 || !git_pathspec_matches_path(spec.get(), 0, g.path.c_str())) {
      set_mark(index, *e, g.marked);
      continue;
    }
    std::optional<struct stat> st;
    try {
      st = root->status(g.path);
    } catch (const std::exception&) {
      set_mark(index, *e, g.marked);
      continue;
    }
    if (!st) {
      if (int removed = git_index_remove_bypath(index, g.path.c_str()); removed < 0) return {removed, "add_all"};
      continue;
    }
    if (S_ISREG(st->st_mode) || S_ISLNK(st->st_mode)) {
      if (int added = git_index_add_bypath(index, g.path.c_str()); added < 0) return {added, "add_all"};
      continue;
    }
    git_index_entry entry = *e;
    if (auto head = S_ISDIR(st->st_mode) ? nested_head(*root, g.path, &packed) : std::nullopt) entry.id = *head;
    if (g.marked) entry.flags |= GIT_INDEX_ENTRY_VALID;
    else entry.flags &= static_cast<uint16_t>(~GIT_INDEX_ENTRY_VALID);
    if (int added = git_index_add(index, &entry); added < 0) return {added, "add_all"};
  }
  if (rc < 0) return {rc, step};
  // An untracked nested repository is its commit; one whose HEAD names none is left out.
  for (const auto& path : nested.paths) {
    auto head = nested_head(*root, path, &packed);
    if (!head) continue;
    git_index_entry entry{};
    entry.mode = GIT_FILEMODE_COMMIT;
    entry.id = *head;
    entry.path = path.c_str();
    if (int added = git_index_add(index, &entry); added < 0) return {added, "add_all"};
  }
  return {};
}

size_t commit_changes(git_index* index, const git_tree* head, const beneath::Root& work_tree) {
  size_t count = 0;
  PackedRefs packed;
  for (size_t i = 0, n = git_index_entrycount(index); i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (!is_gitlink(e) || GIT_INDEX_ENTRY_STAGE(e) != 0) continue;
    bool staged = false;
    if (head) {
      git_tree_entry* raw = nullptr;
      if (git_tree_entry_bypath(&raw, head, e->path) == 0) {
        staged = git_tree_entry_filemode(raw) == GIT_FILEMODE_COMMIT && !git_oid_equal(git_tree_entry_id(raw), &e->id);
        git_tree_entry_free(raw);
      } else {
        git_error_clear();
      }
    }
    auto checked_out = staged ? std::nullopt : nested_head(work_tree, e->path, &packed);
    if (staged || (checked_out && !git_oid_equal(&*checked_out, &e->id))) ++count;
  }
  return count;
}

size_t commit_changes(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return 0;
  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repo) != 0) {
    git_error_clear();
    return 0;
  }
  IndexPtr index(raw_index);
  git_object* head = nullptr;
  if (git_revparse_single(&head, repo, "HEAD^{tree}") != 0) git_error_clear();
  ObjectPtr head_tree(head);
  try {
    return commit_changes(raw_index, reinterpret_cast<const git_tree*>(head), beneath::Root(workdir, beneath::Links::None));
  } catch (const beneath::Error&) {
    return 0;
  }
}

}  // namespace vornelith::environment::gitlinks
