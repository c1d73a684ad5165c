#include "ruzorivuv/wip.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "common/beneath.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/file_limits.hpp"
#include "environment/git_door.hpp"
#include "environment/git_service.hpp"
#include "environment/gitlinks.hpp"
#include "environment/session_objects.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/payload_commit.hpp"
#include "ruzorivuv/payload_tree.hpp"
#include "ruzorivuv/session_ref_dirs.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/tree_objects.hpp"
#include "ruzorivuv/worktree_steps.hpp"

namespace vornelith::ruzorivuv::worktree {

namespace stdfs = std::filesystem;
namespace beneath = fs::beneath;

namespace {

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Puts the repository's index object back to what its file holds, whatever a capture added to
// it in memory, so nothing of the capture ever reaches the index file.
class IndexRestore {
 public:
  explicit IndexRestore(git_index* index) : index_(index) {}
  ~IndexRestore() {
    if (index_) git_index_read(index_, 1);
  }
  IndexRestore(const IndexRestore&) = delete;
  IndexRestore& operator=(const IndexRestore&) = delete;

 private:
  git_index* index_;
};

// The tree "git add -A" would record, built from the parent's tree and only the paths that differ
// from it in the worktree (the index serving as the stat cache): one scan of the worktree and no
// rebuild of unchanged directories. nullopt when the changes are of a kind it leaves to the
// index (a nested repository, a file taking the place of a directory), or on any failure; the
// caller then adds everything through an in-memory index, which gives the same tree.
// `oversized` gets the changed files larger than the hosting providers' limit ("path (N MiB)",
// the first five), which are never read: the capture is then refused.
std::optional<git_oid> tree_from_workdir(git_repository* repo, const git_tree* parent_tree, std::string& oversized) {
  git_diff_options opts = environment::git2_options(git_diff_options_init, GIT_DIFF_OPTIONS_VERSION);
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_INCLUDE_TYPECHANGE;
  // A nested repository is its commit, read below; libgit2 never looks at it.
  opts.ignore_submodules = GIT_SUBMODULE_IGNORE_ALL;
  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repo) != 0) return std::nullopt;
  environment::IndexPtr index(raw_index);
  const auto workdir_path = environment::git_door::work_tree_of(repo);
  if (!workdir_path) return std::nullopt;
  std::optional<beneath::Root> root;
  try {
    root.emplace(*workdir_path, beneath::Links::None);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  git_diff* raw = nullptr;
  {
    environment::gitlinks::Unmarked unmarked(raw_index);
    if (git_diff_tree_to_workdir_with_index(&raw, repo, const_cast<git_tree*>(parent_tree), &opts) != 0) {
      return std::nullopt;
    }
  }
  environment::DiffPtr diff(raw);
  size_t n = git_diff_num_deltas(diff.get());
  if (const char* workdir = git_repository_workdir(repo)) {
    size_t found = 0;
    for (size_t i = 0; i < n; ++i) {
      const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
      if (d->status == GIT_DELTA_DELETED || !d->new_file.path) continue;
      struct stat st {};
      if (::lstat((std::string(workdir) + d->new_file.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (static_cast<uint64_t>(st.st_size) <= file_limits::kMaxBlobBytes) continue;
      if (found++ < 5) {
        oversized += (oversized.empty() ? "" : ", ") + utf8::to_valid(d->new_file.path) + " (" +
                     std::to_string(static_cast<uint64_t>(st.st_size) >> 20) + " MiB)";
      }
    }
    if (found) return std::nullopt;
  }
  std::vector<std::string> paths;
  paths.reserve(n);
  std::vector<git_tree_update> updates;
  updates.reserve(n);
  std::set<std::string_view> removed;
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
    // A gitlink the index holds is taken below, as its directory's commit.
    if (d->status != GIT_DELTA_DELETED && d->new_file.mode == GIT_FILEMODE_COMMIT && d->new_file.path &&
        git_index_get_bypath(raw_index, d->new_file.path, 0))
      continue;
    if (d->status == GIT_DELTA_DELETED) removed.insert(d->old_file.path);
    git_tree_update u{};
    switch (d->status) {
      case GIT_DELTA_DELETED:
        paths.emplace_back(d->old_file.path);
        u.action = GIT_TREE_UPDATE_REMOVE;
        break;
      case GIT_DELTA_ADDED:
      case GIT_DELTA_MODIFIED:
      case GIT_DELTA_UNTRACKED: {
        std::string_view path = d->new_file.path;
        uint16_t mode = d->new_file.mode;
        bool file = mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE || mode == GIT_FILEMODE_LINK;
        if (!file || path.empty() || path.back() == '/') return std::nullopt;
        if (git_blob_create_from_workdir(&u.id, repo, d->new_file.path) != 0) return std::nullopt;
        paths.emplace_back(path);
        u.action = GIT_TREE_UPDATE_UPSERT;
        u.filemode = static_cast<git_filemode_t>(mode);
        break;
      }
      case GIT_DELTA_UNMODIFIED:
      case GIT_DELTA_IGNORED:
        continue;
      default:
        // Type changes, conflicts, unreadable entries: left to the index.
        return std::nullopt;
    }
    updates.push_back(u);
  }
  // Each gitlink of the index as `git add -A` records it: the commit checked out in its directory,
  // else the one it holds (gone, it was among the deletions above).
  environment::gitlinks::PackedRefs packed;
  for (size_t i = 0, count = git_index_entrycount(raw_index); i < count; ++i) {
    const git_index_entry* e = git_index_get_byindex(raw_index, i);
    if (e->mode != GIT_FILEMODE_COMMIT || GIT_INDEX_ENTRY_STAGE(e) != 0 || removed.count(e->path)) continue;
    const git_oid id = environment::gitlinks::nested_head(*root, e->path, &packed).value_or(e->id);
    git_tree_entry* held = nullptr;
    const bool same = git_tree_entry_bypath(&held, parent_tree, e->path) == 0 &&
                      git_tree_entry_filemode(held) == GIT_FILEMODE_COMMIT && git_oid_equal(git_tree_entry_id(held), &id);
    git_tree_entry_free(held);
    git_error_clear();
    if (same) continue;
    git_tree_update u{};
    u.action = GIT_TREE_UPDATE_UPSERT;
    u.filemode = GIT_FILEMODE_COMMIT;
    u.id = id;
    paths.emplace_back(e->path);
    updates.push_back(u);
  }
  for (size_t i = 0; i < updates.size(); ++i) updates[i].path = paths[i].c_str();
  git_oid tree;
  if (git_tree_create_updated(&tree, repo, const_cast<git_tree*>(parent_tree), updates.size(), updates.data()) != 0) {
    return std::nullopt;
  }
  return tree;
}

}  // namespace

std::string wip_message(const std::optional<std::string>& title, const std::optional<std::string>& description) {
  std::string t = title ? trim(*title) : std::string();
  if (t.empty()) t = "wip";
  std::string d = description ? trim(*description) : std::string();
  std::string message = d.empty() ? t + "\n\nVornelith-Kind: wip\n" : t + "\n\n" + d + "\n\nVornelith-Kind: wip\n";
  if (message.back() != '\n') message += '\n';
  return message;
}

std::optional<CapturedWip> capture_wip(const stdfs::path& home, std::string_view sid,
                                       const std::optional<std::string>& title,
                                       const std::optional<std::string>& description) {
  require_short_sid(sid);
  stdfs::path w = session_worktree_path(home, sid);
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(w, repo); rc < 0) throw Error::open_bare_repo(w, store_git::message(rc));
  return capture_wip_in_repo(repo.get(), sid, title, description);
}

std::optional<CapturedWip> capture_wip_in_repo(git_repository* repo, std::string_view sid,
                                               const std::optional<std::string>& title,
                                               const std::optional<std::string>& description) {
  require_short_sid(sid);
  // The snapshot stands on what a sandboxed agent's git staged: into the store with it first.
  environment::session_objects::keep(repo);
  git_object* raw_parent = nullptr;
  {
    // HEAD read as data, one step: the parent is the tip of a line of this session's, or of its
    // review ref in review mode, never what HEAD would lead to (another session's line, or its
    // entry through a link).
    git_reference* head = nullptr;
    int rc = git_reference_lookup(&head, repo, "HEAD");
    store_git::ReferencePtr owned_head(head);
    const char* target = rc == 0 && git_reference_type(head) == GIT_REFERENCE_SYMBOLIC
                             ? git_reference_symbolic_target(head)
                             : nullptr;
    if (rc == 0 && (!target || (std::string_view(target).rfind(line_prefix(sid), 0) != 0 &&
                                std::string_view(target) != review_ref_name(sid))))
      throw Error::git(sid, "head (wip parent)",
                       "HEAD names " + (target ? utf8::to_valid(target) : std::string("no line")) +
                           ", not a line of the session");
    git_reference* line = nullptr;
    if (rc == 0) rc = git_reference_lookup(&line, repo, target);
    store_git::ReferencePtr owned_line(line);
    if (rc == 0) rc = git_reference_peel(&raw_parent, line, GIT_OBJECT_COMMIT);
    if (rc < 0) throw Error::git_last(sid, "head peel_to_commit (wip parent)", rc);
  }
  environment::ObjectPtr parent_obj(raw_parent);
  const git_commit* parent = reinterpret_cast<const git_commit*>(parent_obj.get());
  git_tree* raw_parent_tree = nullptr;
  if (int rc = git_commit_tree(&raw_parent_tree, parent); rc < 0) throw Error::git_last(sid, "parent.tree (wip)", rc);
  environment::TreePtr parent_tree(raw_parent_tree);

  const auto workdir = environment::git_door::work_tree_of(repo);
  if (!workdir) throw Error::write_payload_ref(sid);
  std::string wd = workdir->string();
  while (wd.size() > 1 && wd.back() == '/') wd.pop_back();
  const git_oid parent_tree_id = *git_tree_id(parent_tree.get());
  git_oid tree_id;
  // Reading the worktree by path is done under the session's walls (when it is sandboxed); what it
  // writes reaches the store once it is over.
  environment::git_door::worktree_step(repo, [&](git_repository* step_repo) {
    git_tree* raw_base = nullptr;
    if (int rc = git_tree_lookup(&raw_base, step_repo, &parent_tree_id); rc < 0)
      throw Error::git_last(sid, "parent.tree (wip)", rc);
    environment::TreePtr base(raw_base);
    git_index* repo_index = nullptr;
    if (int rc = git_repository_index(&repo_index, step_repo); rc < 0) throw Error::git_last(sid, "index() (wip)", rc);
    environment::IndexPtr settled_index(repo_index);
    // What the agent staged from a directory of its own is written again from its file first; the
    // index file itself is left as it is.
    IndexRestore settled(repo_index);
    if (auto why = tree_objects::settle_index(step_repo, repo_index)) throw Error::git(sid, "write_tree (wip)", *why);
    std::string oversized;
    auto fast = tree_from_workdir(step_repo, base.get(), oversized);
    if (!oversized.empty()) {
      throw Error::git(sid, "wip",
                       "the workspace holds file(s) larger than the 100 MiB Git provider limit: " + oversized);
    }
    if (fast) {
      tree_id = *fast;
      return;
    }
    git_index* index = nullptr;
    if (int rc = git_repository_index(&index, step_repo); rc < 0) throw Error::git_last(sid, "index() (wip)", rc);
    environment::IndexPtr owned_index(index);
    IndexRestore restore(index);
    std::vector<std::string> all{"*"};
    environment::StrArrayView pathspec(all);
    // Each repository nested in the worktree as its commit, none of them opened.
    if (auto added = environment::gitlinks::add_all(index, wd, pathspec.get()); added.rc < 0) {
      const std::string op = std::string(added.step) + " (wip)";
      // libgit2 names no directory where the nesting stopped its walk: found here, under the walls.
      const std::string why = environment::git2_message(added.rc);
      if (why.find("directory nesting too deep") != std::string::npos)
        if (auto deep = environment::directory_nested_too_deep(step_repo))
          throw Error::git(sid, op, environment::nested_too_deep_text(*deep));
      throw Error::git(sid, op, why);
    }
    if (auto why = tree_objects::settle_index(step_repo, index)) throw Error::git(sid, "write_tree (wip)", *why);
    if (int rc = git_index_write_tree(&tree_id, index); rc < 0) throw Error::git_last(sid, "write_tree (wip)", rc);
  });
  // The parent's entries too: the snapshot stands on the store's objects alone.
  if (auto why = tree_objects::missing_in_tree(repo, tree_id)) throw Error::git(sid, "write_tree (wip)", *why);
  if (git_oid_equal(&tree_id, git_tree_id(parent_tree.get()))) return std::nullopt;

  const git_oid* parent_id = git_commit_id(parent);
  if (auto existing = existing_wip_for_tree(repo, sid, *parent_id, tree_id)) return existing;

  git_tree* raw_tree = nullptr;
  if (int rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc < 0) throw Error::git_last(sid, "find_tree (wip)", rc);
  environment::TreePtr tree(raw_tree);
  store_git::SignaturePtr sig = store_git::store_signature(repo);
  if (!sig) throw Error::git_last(sid, "signature (wip)", -1);

  std::string message = wip_message(title, description);
  git_oid commit;
  const git_commit* parents[1] = {parent};
  if (int rc = git_commit_create(&commit, repo, nullptr, sig.get(), sig.get(), nullptr, message.c_str(), tree.get(), 1,
                                 parents);
      rc < 0) {
    throw Error::git_last(sid, "commit (wip)", rc);
  }

  std::string wip_id = new_short_sid();
  {
    git_reference* out = nullptr;
    int rc = git_reference_create(&out, repo, wip_ref_name(sid, wip_id).c_str(), &commit, 0,
                                  "ruzorivuv restore: wip capture");
    git_reference_free(out);
    if (rc < 0) throw Error::git_last(sid, "create wip ref", rc);
  }
  // A first capture made the session's WIP directory in the store: moved to its place, where no
  // other session's sandbox reads it.
  session_ref_dirs::split(git_repository_commondir(repo));

  try {
    vorn::write_payload_metadata_for_commit(wd, commit, "wip");
    vorn::write_payload_ref_for_commit(wd, sid, commit);
  } catch (const vorn::VornError& e) {
    throw Error::hydrate_payload(sid, e.what());
  }
  return CapturedWip{wip_id, commit};
}

std::optional<CapturedWip> existing_wip_for_tree(git_repository* repo, std::string_view sid, const git_oid& parent,
                                                 const git_oid& tree) {
  require_short_sid(sid);
  std::string prefix = wip_prefix(sid);
  std::optional<CapturedWip> found;
  int rc = store_git::visit_refs(repo, wip_glob(sid), [&](git_reference* ref) {
    std::string_view name = git_reference_name(ref);
    if (!utf8::is_valid(name) || name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return true;
    std::string_view rest = name.substr(prefix.size());
    if (rest.find('/') != std::string_view::npos) return true;
    store_git::CommitPtr c = environment::try_peel_to_commit(ref);
    if (!c || git_commit_parentcount(c.get()) == 0) return true;
    if (git_oid_equal(git_commit_parent_id(c.get(), 0), &parent) && git_oid_equal(git_commit_tree_id(c.get()), &tree)) {
      found = CapturedWip{std::string(rest), *git_commit_id(c.get())};
      return false;
    }
    return true;
  });
  if (rc < 0) throw Error::git_last(sid, "references_glob(existing wip)", rc);
  return found;
}

std::vector<std::string> wip_refs_pointing_at(const stdfs::path& bare_repo, std::string_view sid,
                                              const git_oid& commit) {
  require_short_sid(sid);
  store_git::RepoPtr bare = steps::open_bare(bare_repo);
  std::vector<std::string> out;
  int rc = store_git::visit_refs(bare.get(), wip_glob(sid), [&](git_reference* ref) {
    std::string_view name = git_reference_name(ref);
    if (!utf8::is_valid(name)) return true;
    const git_oid* target = git_reference_target(ref);
    if (target && git_oid_equal(target, &commit)) out.emplace_back(name);
    return true;
  });
  if (rc < 0) throw Error::git_last(sid, "references_glob(wip)", rc);
  return out;
}

}  // namespace vornelith::ruzorivuv::worktree
