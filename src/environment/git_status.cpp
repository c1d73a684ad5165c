// Working-tree status: changed files with their status words, the current branch, ahead/behind
// against the upstream and the base branch, and the repository state.

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <git2/sys/repository.h>

#include "common/beneath.hpp"
#include "environment/git_internal.hpp"
#include "environment/gitlinks.hpp"
#include "environment/git_service.hpp"

namespace vornelith::environment {

using detail::ahead_behind;
using detail::check;

namespace {

// The options of both halves of the status: untracked files listed one by one, no rename
// detection. A repository nested in the working tree is one entry whose commit may change: libgit2
// never looks at it (it would open it, read its configuration and index, and load the list of
// `.gitmodules`, whatever the agent wrote there); its commit is compared by gitlinks::moved.
git_diff_options status_diff_options(const std::vector<std::string>* paths, StrArrayView* pathspec) {
  git_diff_options opts = git2_options(git_diff_options_init, GIT_DIFF_OPTIONS_VERSION);
  opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
  opts.ignore_submodules = GIT_SUBMODULE_IGNORE_ALL;
  if (paths) {
    opts.pathspec = *pathspec->get();
    opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  }
  return opts;
}

// libgit2's status bits of each half (as its own status list computes them).
unsigned index_bits(const git_diff_delta* d) {
  switch (d->status) {
    case GIT_DELTA_ADDED:
    case GIT_DELTA_COPIED: return GIT_STATUS_INDEX_NEW;
    case GIT_DELTA_DELETED: return GIT_STATUS_INDEX_DELETED;
    case GIT_DELTA_MODIFIED: return GIT_STATUS_INDEX_MODIFIED;
    case GIT_DELTA_RENAMED: return GIT_STATUS_INDEX_RENAMED;
    case GIT_DELTA_TYPECHANGE: return GIT_STATUS_INDEX_TYPECHANGE;
    case GIT_DELTA_CONFLICTED: return GIT_STATUS_CONFLICTED;
    default: return 0;
  }
}
unsigned workdir_bits(const git_diff_delta* d) {
  switch (d->status) {
    case GIT_DELTA_ADDED:
    case GIT_DELTA_COPIED:
    case GIT_DELTA_UNTRACKED: return GIT_STATUS_WT_NEW;
    case GIT_DELTA_UNREADABLE: return GIT_STATUS_WT_UNREADABLE;
    case GIT_DELTA_DELETED: return GIT_STATUS_WT_DELETED;
    case GIT_DELTA_MODIFIED: return GIT_STATUS_WT_MODIFIED;
    case GIT_DELTA_IGNORED: return GIT_STATUS_IGNORED;
    case GIT_DELTA_RENAMED: return GIT_STATUS_WT_RENAMED;
    case GIT_DELTA_TYPECHANGE: return GIT_STATUS_WT_TYPECHANGE;
    case GIT_DELTA_CONFLICTED: return GIT_STATUS_CONFLICTED;
    default: return 0;
  }
}

// A changed file: its path and libgit2's status bits.
struct StatusEntry {
  std::string path;
  unsigned status;
};

// The status over exactly `paths` when given, else the whole tree, added to `out` (never the
// agents' own configuration files): HEAD against the index and the index against the working
// tree, paired by path in order, as libgit2's status list pairs them. Built here because that list
// takes each submodule's ignore rule from the agent's `.gitmodules`. With `none_staged` (the scan
// found the index's tree to be HEAD's) the first half is known empty and not worked out.
void list_status(git_repository* repo, const std::vector<std::string>* paths, std::vector<StatusEntry>& out,
                 bool none_staged = false) {
  std::optional<StrArrayView> pathspec;
  if (paths) pathspec.emplace(*paths);
  git_diff_options opts = status_diff_options(paths, pathspec ? &*pathspec : nullptr);
  git_index* raw_index = nullptr;
  check(git_repository_index(&raw_index, repo), "Failed to get status");
  IndexPtr index(raw_index);
  // Read again from its file when it has one and that changed, as a status does.
  if (git_index_path(raw_index) && git_index_read(raw_index, 0) < 0) git_error_clear();
  // The marks that keep the user's git out of nested repositories do not hide them here.
  gitlinks::Unmarked unmarked(raw_index);
  git_diff* raw = nullptr;
  if (!none_staged) {
    TreePtr head;
    git_object* tree = nullptr;
    const int rc = git_revparse_single(&tree, repo, "HEAD^{tree}");
    if (rc < 0 && rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) check(rc, "Failed to get status");
    head.reset(reinterpret_cast<git_tree*>(tree));
    check(git_diff_tree_to_index(&raw, repo, head.get(), raw_index, &opts), "Failed to get status");
  }
  DiffPtr staged(raw);
  raw = nullptr;
  check(git_diff_index_to_workdir(&raw, repo, raw_index, &opts), "Failed to get status");
  DiffPtr unstaged(raw);
  const bool icase = git_diff_is_sorted_icase(unstaged.get()) != 0;
  const auto before = [icase](const char* a, const char* b) { return (icase ? strcasecmp(a, b) : strcmp(a, b)) < 0; };
  // The working tree's half: libgit2's, and the gitlinks whose directory has another commit
  // checked out (libgit2 lists a gitlink only when its directory is gone or no directory).
  struct Change {
    const char* path;
    unsigned bits;
  };
  std::vector<Change> workdir_half;
  for (size_t j = 0, n = git_diff_num_deltas(unstaged.get()); j < n; ++j) {
    const git_diff_delta* d = git_diff_get_delta(unstaged.get(), j);
    workdir_half.push_back({d->old_file.path, workdir_bits(d)});
  }
  std::vector<gitlinks::Moved> moved;
  if (const char* workdir = git_repository_workdir(repo)) {
    try {
      moved = gitlinks::moved(raw_index, fs::beneath::Root(workdir, fs::beneath::Links::None), paths);
    } catch (const fs::beneath::Error&) {
      // The work tree gone meanwhile: libgit2's half says so.
    }
  }
  if (!moved.empty()) {
    for (const auto& m : moved) workdir_half.push_back({m.path.c_str(), GIT_STATUS_WT_MODIFIED});
    std::stable_sort(workdir_half.begin(), workdir_half.end(),
                     [&](const Change& a, const Change& b) { return before(a.path, b.path); });
  }
  const size_t n_staged = staged ? git_diff_num_deltas(staged.get()) : 0;
  const size_t n_unstaged = workdir_half.size();
  size_t i = 0, j = 0;
  while (i < n_staged || j < n_unstaged) {
    const git_diff_delta* a = i < n_staged ? git_diff_get_delta(staged.get(), i) : nullptr;
    const Change* b = j < n_unstaged ? &workdir_half[j] : nullptr;
    int order = !a ? 1 : !b ? -1 : (icase ? strcasecmp(a->new_file.path, b->path) : strcmp(a->new_file.path, b->path));
    const git_diff_delta* h2i = order <= 0 ? a : nullptr;
    const Change* i2w = order >= 0 ? b : nullptr;
    if (h2i) ++i;
    if (i2w) ++j;
    const unsigned bits = (h2i ? index_bits(h2i) : 0) | (i2w ? i2w->bits : 0);
    const char* name = h2i ? h2i->old_file.path : i2w->path;
    // Named as the diff names it: each byte that is not UTF-8 becomes U+FFFD, never an empty path.
    std::string path = detail::utf8_lossy(name);
    if (!is_mcp_managed_path(path)) out.push_back({std::move(path), bits});
  }
}

// libgit2 examines only the paths the parallel scan names, when it can name them: with the scan's
// stand-in as the index where it made one (nothing staged; in runs on several threads), else
// with the repository's own. The list is the whole tree's either way. Where libgit2 refuses the
// index file (read alongside a stand-in), the whole tree's status fails as it always did.
std::vector<StatusEntry> status_entries(git_repository* repo, detail::HeldIndexFile* held) {
  std::vector<StatusEntry> out;
  if (detail::index_worth_scanning(repo, held)) {
    if (auto changes = detail::scan_workdir_changes(repo, true, held)) {
      if (changes->index && !changes->paths.empty()) {
        // Afterwards the repository reads its own index again when asked (the held file's, if any).
        struct Restore {
          git_repository* repo;
          git_index* own;
          ~Restore() { detail::set_index(repo, own); }
        } restore{repo, held ? held->adopted() : nullptr};
        std::vector<std::vector<StatusEntry>> runs(detail::run_count(changes->paths.size()));
        // The tracked files the diff's direct route can tell are told from their bytes; the others,
        // and the new files (whose ignore rules libgit2 reads), by libgit2, which would list the
        // directories of every path and look their attributes up one by one.
        const auto direct = detail::DirectStatus::make(repo, changes->index.get(), changes->paths);
        detail::in_runs(repo, changes->index.get(), changes->paths,
                        [&](size_t run, git_repository* own, git_index* index, const std::vector<std::string>& paths) {
                          runs[run].clear();
                          std::vector<StatusEntry> told;
                          std::vector<std::string> left;
                          for (const auto& path : paths) {
                            const auto state = direct ? direct->of(index, path, changes->seen_at(path))
                                                      : detail::DirectStatus::State::LeftToLibgit2;
                            if (state == detail::DirectStatus::State::LeftToLibgit2) left.push_back(path);
                            if (state == detail::DirectStatus::State::Modified && !is_mcp_managed_path(path))
                              told.push_back({path, GIT_STATUS_WT_MODIFIED});
                          }
                          std::vector<StatusEntry> listed;
                          if (!left.empty()) {
                            check(detail::set_index(own, index), "Failed to get status");
                            list_status(own, &left, listed, true);
                          }
                          // Both in path order, as the run's status would list them.
                          std::merge(std::make_move_iterator(told.begin()), std::make_move_iterator(told.end()),
                                     std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()),
                                     std::back_inserter(runs[run]),
                                     [](const StatusEntry& a, const StatusEntry& b) { return a.path < b.path; });
                        });
        for (auto& run : runs) {
          for (auto& entry : run) out.push_back(std::move(entry));
        }
      } else if (!changes->index && !changes->paths.empty()) {
        if (held) check(held->adopt(repo), "Failed to get status");
        list_status(repo, &changes->paths, out);
      }
      if (!changes->index_accepted.valid() || changes->index_accepted.get()) return out;
      out.clear();
    }
  }
  if (held) check(held->adopt(repo), "Failed to get status");
  list_status(repo, nullptr, out);
  return out;
}

// The first status bit set decides the word and whether it came from the index side.
std::pair<const char*, bool> status_word(unsigned s) {
  if (s & GIT_STATUS_INDEX_NEW) return {"added", true};
  if (s & GIT_STATUS_INDEX_MODIFIED) return {"modified", true};
  if (s & GIT_STATUS_INDEX_DELETED) return {"deleted", true};
  if (s & GIT_STATUS_INDEX_RENAMED) return {"renamed", true};
  if (s & GIT_STATUS_WT_NEW) return {"untracked", false};
  if (s & GIT_STATUS_WT_MODIFIED) return {"modified", false};
  if (s & GIT_STATUS_WT_DELETED) return {"deleted", false};
  if (s & GIT_STATUS_WT_RENAMED) return {"renamed", false};
  if (s & GIT_STATUS_CONFLICTED) return {"conflict", false};
  return {"unknown", false};
}

const char* repo_state_word(int state) {
  switch (state) {
    case GIT_REPOSITORY_STATE_MERGE: return "merge";
    case GIT_REPOSITORY_STATE_REVERT:
    case GIT_REPOSITORY_STATE_REVERT_SEQUENCE: return "revert";
    case GIT_REPOSITORY_STATE_CHERRYPICK:
    case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE: return "cherry_pick";
    case GIT_REPOSITORY_STATE_REBASE:
    case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
    case GIT_REPOSITORY_STATE_REBASE_MERGE: return "rebase";
    default: return "clean";
  }
}

}  // namespace

GitStatus GitService::status_with_base(const std::optional<std::string>& base) const {
  GitStatus out;
  {
    std::vector<StatusEntry> entries;
    detail::on_worktree(repo_.get(), held_index_.get(),
                        [&](git_repository* repo, detail::HeldIndexFile* held) { entries = status_entries(repo, held); });
    out.files.reserve(entries.size());
    for (auto& e : entries) {
      auto [word, staged] = status_word(e.status);
      out.files.push_back(FileStatus{std::move(e.path), word, staged});
    }
  }
  try {
    out.branch = get_current_branch();
  } catch (const Error&) {
    out.branch = std::nullopt;
  }
  try {
    std::tie(out.ahead, out.behind) = get_ahead_behind(base);
  } catch (const Error&) {
    out.ahead = out.behind = 0;
  }
  if (base) std::tie(out.ahead_base, out.behind_base) = get_base_divergence(*base);
  out.has_remote = has_origin_remote();
  out.repo_state = repo_state_word(git_repository_state(repo_.get()));
  return out;
}

uint32_t GitService::status_count() const {
  size_t count = 0;
  detail::on_worktree(repo_.get(), held_index_.get(), [&](git_repository* repo, detail::HeldIndexFile* held) {
    count = status_entries(repo, held).size();
  });
  return static_cast<uint32_t>(count);
}

std::string GitService::get_current_branch() const {
  git_reference* head = nullptr;
  check(git_repository_head(&head, repo_.get()), "Failed to get HEAD");
  ReferencePtr owner(head);
  if (git_reference_is_branch(head)) {
    auto name = detail::utf8_or_none(git_reference_shorthand(head));
    if (!name) throw Error::git("Invalid branch name");
    return *name;
  }
  git_object* obj = nullptr;
  check(git_reference_peel(&obj, head, GIT_OBJECT_COMMIT), "Failed to get commit");
  ObjectPtr commit(obj);
  return oid_to_hex(*git_object_id(obj)).substr(0, 7);
}

std::string GitService::head_oid() const {
  git_reference* head = nullptr;
  check(git_repository_head(&head, repo_.get()), "Failed to resolve HEAD OID");
  ReferencePtr owner(head);
  const git_oid* target = git_reference_target(head);
  if (!target) detail::fail_text("Failed to resolve HEAD OID", "HEAD has no target");
  return oid_to_hex(*target);
}

std::pair<uint32_t, uint32_t> GitService::get_ahead_behind(const std::optional<std::string>& base) const {
  git_repository* repo = repo_.get();
  auto name = detail::head_branch_name(repo);
  if (!name) return {0, 0};

  git_reference* branch = nullptr;
  if (git_branch_lookup(&branch, repo, name->c_str(), GIT_BRANCH_LOCAL) < 0) return {0, 0};
  ReferencePtr branch_owner(branch);
  const git_oid* local = git_reference_target(branch);
  if (!local) throw Error::git("No local target");

  auto count = [&](const git_oid& other) -> std::pair<uint32_t, uint32_t> {
    size_t ahead = 0, behind = 0;
    check(git_graph_ahead_behind(&ahead, &behind, repo, local, &other), "Failed to get ahead/behind");
    return {static_cast<uint32_t>(ahead), static_cast<uint32_t>(behind)};
  };

  if (ReferencePtr upstream = detail::upstream_of(repo, branch)) {
    const git_oid* up = git_reference_target(upstream.get());
    if (!up) throw Error::git("No upstream target");
    return count(*up);
  }
  git_reference* same_name = nullptr;
  if (git_branch_lookup(&same_name, repo, ("origin/" + *name).c_str(), GIT_BRANCH_REMOTE) == 0) {
    ReferencePtr owner(same_name);
    if (const git_oid* target = git_reference_target(same_name)) return count(*target);
  }
  if (!base) return {0, 0};
  // Never pushed: how far the branch has gone beyond its base; behind is not meaningful here.
  std::optional<git_oid> base_oid;
  git_reference* remote_base = nullptr;
  if (git_branch_lookup(&remote_base, repo, ("origin/" + *base).c_str(), GIT_BRANCH_REMOTE) == 0) {
    ReferencePtr owner(remote_base);
    if (const git_oid* t = git_reference_target(remote_base)) base_oid = *t;
  }
  if (!base_oid) base_oid = detail::local_branch_target(repo, *base);
  if (!base_oid) return {0, 0};
  auto counts = ahead_behind(repo, *local, *base_oid);
  if (!counts) return {0, 0};
  return {static_cast<uint32_t>(counts->first), 0};
}

std::pair<uint32_t, uint32_t> GitService::get_base_divergence(const std::string& base) const {
  git_repository* repo = repo_.get();
  auto head_id = detail::head_target(repo);
  if (!head_id) return {0, 0};
  auto base_id = detail::reference_name_to_id(repo, "refs/remotes/origin/" + base);
  if (!base_id) base_id = detail::reference_name_to_id(repo, "refs/heads/" + base);
  if (!base_id) return {0, 0};
  auto counts = ahead_behind(repo, *head_id, *base_id);
  if (!counts) return {0, 0};
  return {static_cast<uint32_t>(counts->first), static_cast<uint32_t>(counts->second)};
}

}  // namespace vornelith::environment
