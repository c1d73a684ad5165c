#include "ruzorivuv/tree_objects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "environment/git2.hpp"
#include "environment/session_objects.hpp"
#include "ruzorivuv/beneath_root.hpp"

namespace vornelith::ruzorivuv::tree_objects {

namespace {

using OdbPtr = environment::Git2Ptr<git_odb, git_odb_free>;
using FilterListPtr = environment::Git2Ptr<git_filter_list, git_filter_list_free>;

std::string missing(std::string_view path, const git_oid& id) {
  return fmt::format("{}: object {} is missing from the store, and no file of the worktree holds it", path,
                     environment::oid_to_hex(id));
}

// The bytes the entry's worktree file holds for a blob: a link's text for a link, a regular
// file's content otherwise; nullopt when the leaf is not of that kind, larger than the limit, or
// reached only through a link.
std::optional<std::string> worktree_bytes(const beneath::Root& root, std::string_view path, uint32_t mode) {
  const size_t slash = path.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::optional<fs::UniqueFd> dir;
  try {
    dir = root.open_dir(parent);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!dir) return std::nullopt;
  struct stat st{};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > environment::session_objects::kMaxObjectBytes) return std::nullopt;
  if (mode == GIT_FILEMODE_LINK) {
    if (!S_ISLNK(st.st_mode)) return std::nullopt;
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(dir->get(), name.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<size_t>(n) >= text.size()) return std::nullopt;
    text.resize(static_cast<size_t>(n));
    return text;
  }
  fs::UniqueFd file(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > environment::session_objects::kMaxObjectBytes)
    return std::nullopt;
  std::string bytes;
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
    if (bytes.size() > environment::session_objects::kMaxObjectBytes) return std::nullopt;
  }
  return bytes;
}

// The entry's file written as a blob, as staging would write it.
std::optional<git_oid> write_from_worktree(git_repository* repo, const beneath::Root& root, const git_index_entry& e) {
  auto bytes = worktree_bytes(root, e.path, e.mode);
  if (!bytes) return std::nullopt;
  git_buf filtered = GIT_BUF_INIT;
  git_filter_list* raw = nullptr;
  std::string_view content = *bytes;
  if (e.mode != GIT_FILEMODE_LINK) {
    if (git_filter_list_load(&raw, repo, nullptr, e.path, GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT) < 0)
      return std::nullopt;
  }
  FilterListPtr filters(raw);
  if (filters) {
    if (git_filter_list_apply_to_buffer(&filtered, filters.get(), bytes->data(), bytes->size()) < 0) {
      git_buf_dispose(&filtered);
      return std::nullopt;
    }
    content = std::string_view(filtered.ptr, filtered.size);
  }
  git_oid id{};
  int rc = git_blob_create_from_buffer(&id, repo, content.data(), content.size());
  git_buf_dispose(&filtered);
  if (rc < 0) return std::nullopt;
  return id;
}

struct Walk {
  git_odb* odb;
  std::optional<std::string> why;
};

}  // namespace

std::optional<std::string> settle_index(git_repository* repo, git_index* index) {
  git_odb* raw = nullptr;
  if (int rc = git_repository_odb(&raw, repo); rc < 0) return environment::git2_message(rc);
  OdbPtr odb(raw);
  const char* workdir = git_repository_workdir(repo);
  std::optional<beneath::Root> root;
  std::vector<git_index_entry> rewritten;
  for (size_t i = 0, n = git_index_entrycount(index); i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e->mode == GIT_FILEMODE_COMMIT || git_odb_exists(odb.get(), &e->id)) continue;
    std::optional<git_oid> id;
    if (workdir) {
      try {
        if (!root) root.emplace(workdir);
        id = write_from_worktree(repo, *root, *e);
      } catch (const std::exception&) {
        id.reset();
      }
    }
    if (!id) return missing(e->path, e->id);
    git_index_entry copy = *e;
    copy.id = *id;
    rewritten.push_back(copy);
  }
  // Added after the walk: an add may reorder the entries.
  for (const auto& e : rewritten)
    if (int rc = git_index_add(index, &e); rc < 0) return fmt::format("{}: {}", e.path, environment::git2_message(rc));
  return std::nullopt;
}

std::optional<std::string> missing_in_tree(git_repository* repo, const git_oid& tree) {
  git_odb* raw = nullptr;
  if (int rc = git_repository_odb(&raw, repo); rc < 0) return environment::git2_message(rc);
  OdbPtr odb(raw);
  if (!git_odb_exists(odb.get(), &tree)) return missing("/", tree);
  git_tree* root_raw = nullptr;
  if (int rc = git_tree_lookup(&root_raw, repo, &tree); rc < 0) return environment::git2_message(rc);
  environment::TreePtr root(root_raw);
  Walk walk{odb.get(), std::nullopt};
  auto visit = [](const char* base, const git_tree_entry* entry, void* payload) -> int {
    auto* w = static_cast<Walk*>(payload);
    const git_object_t type = git_tree_entry_type(entry);
    if (type != GIT_OBJECT_BLOB && type != GIT_OBJECT_TREE) return 0;  // a submodule's commit
    if (git_odb_exists(w->odb, git_tree_entry_id(entry))) return 0;
    w->why = missing(std::string(base) + git_tree_entry_name(entry), *git_tree_entry_id(entry));
    return -1;
  };
  int rc = git_tree_walk(root.get(), GIT_TREEWALK_PRE, visit, &walk);
  if (walk.why) return walk.why;
  if (rc < 0) return environment::git2_message(rc);
  return std::nullopt;
}

namespace {

// `tree` (at `prefix`) against `checked`, the tree at the same path that was found whole, or null.
std::optional<std::string> walk_beyond(git_repository* repo, git_odb* odb, const git_tree* tree,
                                       const git_tree* checked, const std::string& prefix) {
  for (size_t i = 0, n = git_tree_entrycount(tree); i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(tree, i);
    const git_object_t type = git_tree_entry_type(e);
    if (type != GIT_OBJECT_BLOB && type != GIT_OBJECT_TREE) continue;  // a submodule's commit
    const git_oid* id = git_tree_entry_id(e);
    const git_tree_entry* had = checked ? git_tree_entry_byname(checked, git_tree_entry_name(e)) : nullptr;
    if (had && git_tree_entry_type(had) == type && git_oid_equal(git_tree_entry_id(had), id)) continue;
    const std::string path = prefix + git_tree_entry_name(e);
    if (!git_odb_exists(odb, id)) return missing(path, *id);
    if (type != GIT_OBJECT_TREE) continue;
    git_tree* sub_raw = nullptr;
    if (int rc = git_tree_lookup(&sub_raw, repo, id); rc < 0) return environment::git2_message(rc);
    environment::TreePtr sub(sub_raw);
    environment::TreePtr sub_checked;
    if (had && git_tree_entry_type(had) == GIT_OBJECT_TREE) {
      git_tree* raw = nullptr;
      if (int rc = git_tree_lookup(&raw, repo, git_tree_entry_id(had)); rc < 0) return environment::git2_message(rc);
      sub_checked.reset(raw);
    }
    if (auto why = walk_beyond(repo, odb, sub.get(), sub_checked.get(), path + "/")) return why;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> missing_beyond(git_repository* repo, const git_oid& tree, const git_tree* checked) {
  git_odb* raw = nullptr;
  if (int rc = git_repository_odb(&raw, repo); rc < 0) return environment::git2_message(rc);
  OdbPtr odb(raw);
  if (checked && git_oid_equal(git_tree_id(checked), &tree)) return std::nullopt;
  if (!git_odb_exists(odb.get(), &tree)) return missing("/", tree);
  git_tree* root_raw = nullptr;
  if (int rc = git_tree_lookup(&root_raw, repo, &tree); rc < 0) return environment::git2_message(rc);
  environment::TreePtr root(root_raw);
  return walk_beyond(repo, odb.get(), root.get(), checked, "");
}

}  // namespace vornelith::ruzorivuv::tree_objects
