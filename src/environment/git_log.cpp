// Commit log pages (one branch or the whole graph, with a search filter), the history of one
// file, and the commits of HEAD since its merge base with the base branch.

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_service.hpp"

namespace vornelith::environment {

using detail::check;

namespace {

// Consecutive failing revwalk items after which the walk is given up, so that a walker stuck
// on one broken object cannot loop for ever.
constexpr int kMaxConsecutiveWalkErrors = 1000;

bool hidden_in_full_graph(std::string_view name) {
  return name == "refs/heads/vornelith/config" || name == "refs/remotes/origin/vornelith/config" ||
         name.starts_with("refs/heads/vornelith/deleted/") || name.starts_with("refs/remotes/origin/vornelith/deleted/");
}

RevwalkPtr new_walk(git_repository* repo, bool sorted) {
  git_revwalk* walk = nullptr;
  check(git_revwalk_new(&walk, repo), "Failed to create revwalk");
  RevwalkPtr owner(walk);
  if (sorted) check(git_revwalk_sorting(walk, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME), "Failed to set sorting");
  return owner;
}

// Calls fn(oid) for every id the walk yields; failing items are skipped.
template <class Fn>
void walk_each(git_revwalk* walk, Fn&& fn) {
  int errors = 0;
  for (;;) {
    git_oid oid;
    int rc = git_revwalk_next(&oid, walk);
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) {
      if (++errors > kMaxConsecutiveWalkErrors) break;
      continue;
    }
    errors = 0;
    fn(oid);
  }
}

CommitLogEntry make_entry(const git_oid& oid, git_commit* commit, const RefMap& refs) {
  CommitLogEntry e;
  e.oid = oid_to_hex(oid);
  e.short_oid = e.oid.substr(0, 7);
  e.message = detail::utf8_or_empty(git_commit_message(commit));
  const git_signature* author = git_commit_author(commit);
  e.author_name = detail::utf8_or_empty(author->name);
  e.author_email = detail::utf8_or_empty(author->email);
  e.author_time = author->when.time;
  unsigned n = git_commit_parentcount(commit);
  for (unsigned i = 0; i < n; ++i) e.parent_oids.push_back(oid_to_hex(*git_commit_parent_id(commit, i)));
  if (auto it = refs.find(e.oid); it != refs.end()) e.refs = it->second;
  return e;
}

// Counting and paging shared by both log pages: every passing commit counts; those after the
// offset fill the page up to the limit.
struct Pager {
  uint64_t offset;
  uint64_t limit;
  uint64_t skipped = 0;
  uint64_t total = 0;
  CommitLogPage page;

  // True when the entry should be built for the page.
  bool take() {
    ++total;
    if (skipped < offset) {
      ++skipped;
      return false;
    }
    return page.commits.size() < limit;
  }
  CommitLogPage finish() {
    page.total_count = total;
    page.has_more = total > offset + page.commits.size();
    return std::move(page);
  }
};

std::optional<git_oid> tree_entry_id(git_tree* tree, const std::string& path) {
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree, path.c_str()) < 0) return std::nullopt;
  git_oid id = *git_tree_entry_id(entry);
  git_tree_entry_free(entry);
  return id;
}

bool same_entry(const std::optional<git_oid>& a, const std::optional<git_oid>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || git_oid_equal(&*a, &*b);
}

}  // namespace

CommitLogPage GitService::commit_log_page(uint64_t offset, uint64_t limit, const std::optional<std::string>& branch,
                                          const std::optional<std::string>& search) const {
  git_repository* repo = repo_.get();
  RefMap refs = build_ref_map();
  auto walk = new_walk(repo, true);
  if (branch) {
    std::string hex = resolve_branch_oid(*branch);
    git_oid oid;
    git_oid_fromstr(&oid, hex.c_str());
    check(git_revwalk_push(walk.get(), &oid), "Failed to push to revwalk");
  } else {
    check(git_revwalk_push_head(walk.get()), "Failed to push HEAD");
    git_reference_iterator* it = nullptr;
    check(git_reference_iterator_new(&it, repo), "Failed to list references");
    ReferenceIteratorPtr it_owner(it);
    int errors = 0;
    for (;;) {
      git_reference* ref = nullptr;
      int rc = git_reference_next(&ref, it);
      if (rc == GIT_ITEROVER) break;
      if (rc < 0) {
        if (++errors > kMaxConsecutiveWalkErrors) break;
        continue;
      }
      errors = 0;
      ReferencePtr ref_owner(ref);
      const git_oid* target = git_reference_target(ref);
      if (!target) continue;
      // The application's own branches are simply not walked from. Hiding them would also hide
      // the history they share with the branches they were forked from.
      if (hidden_in_full_graph(git_reference_name(ref))) continue;
      git_revwalk_push(walk.get(), target);  // a ref to something that is not a commit adds nothing
    }
  }

  std::optional<std::string> needle;
  if (search) needle = utf8::to_lower(*search);

  Pager pager{offset, limit, 0, 0, {}};
  walk_each(walk.get(), [&](const git_oid& oid) {
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repo, &oid) < 0) return;
    CommitPtr owner(commit);
    if (needle && !needle->empty()) {
      bool pass = utf8::to_lower(detail::utf8_or_empty(git_commit_message(commit))).find(*needle) !=
                      std::string::npos ||
                  utf8::to_lower(detail::utf8_or_empty(git_commit_author(commit)->name)).find(*needle) !=
                      std::string::npos ||
                  oid_to_hex(oid).starts_with(*needle);
      if (!pass) return;
    }
    if (pager.take()) pager.page.commits.push_back(make_entry(oid, commit, refs));
  });
  return pager.finish();
}

CommitLogPage GitService::file_log(const std::string& path, uint64_t offset, uint64_t limit) const {
  git_repository* repo = repo_.get();
  RefMap refs = build_ref_map();
  auto walk = new_walk(repo, true);
  check(git_revwalk_push_head(walk.get()), "Failed to push HEAD");
  Pager pager{offset, limit, 0, 0, {}};
  walk_each(walk.get(), [&](const git_oid& oid) {
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repo, &oid) < 0) return;
    CommitPtr owner(commit);
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, commit) < 0) return;
    TreePtr tree_owner(tree);
    auto current = tree_entry_id(tree, path);
    bool touched;
    git_commit* parent = nullptr;
    if (git_commit_parentcount(commit) == 0) {
      touched = current.has_value();
    } else if (git_commit_parent(&parent, commit, 0) < 0) {
      touched = current.has_value();
    } else {
      CommitPtr parent_owner(parent);
      git_tree* parent_tree = nullptr;
      if (git_commit_tree(&parent_tree, parent) < 0) {
        touched = current.has_value();
      } else {
        TreePtr pt_owner(parent_tree);
        touched = !same_entry(current, tree_entry_id(parent_tree, path));
      }
    }
    if (!touched) return;
    if (pager.take()) pager.page.commits.push_back(make_entry(oid, commit, refs));
  });
  return pager.finish();
}

std::vector<CommitSinceBase> GitService::commit_log_since_base(const std::string& base) const {
  git_repository* repo = repo_.get();
  git_oid head_id = detail::head_target_or_fail(repo);
  git_oid base_id = detail::resolve_base_branch(repo, base);
  git_oid merge_base;
  check(git_merge_base(&merge_base, repo, &head_id, &base_id), "Cannot find merge-base");
  auto walk = new_walk(repo, false);
  check(git_revwalk_push(walk.get(), &head_id), "Failed to push HEAD");
  check(git_revwalk_hide(walk.get(), &merge_base), "Failed to hide merge-base");
  std::vector<CommitSinceBase> out;
  for (;;) {
    git_oid oid;
    int rc = git_revwalk_next(&oid, walk.get());
    if (rc == GIT_ITEROVER) break;
    check(rc, "Revwalk error");
    git_commit* commit = nullptr;
    check(git_commit_lookup(&commit, repo, &oid), "Failed to find commit");
    CommitPtr owner(commit);
    std::string message = detail::utf8_or_empty(git_commit_message(commit));
    std::string subject = message.substr(0, message.find('\n'));
    if (subject.ends_with('\r')) subject.pop_back();
    out.push_back(CommitSinceBase{oid_to_hex(oid).substr(0, 7), std::move(subject)});
  }
  return out;
}

}  // namespace vornelith::environment
