/*
 * Works on one repository's local branches and linked worktrees through a single libgit2 handle,
 * which open fills and every later call shares. Nothing about branches or worktrees is cached, so
 * each call asks the repository again. A raw pointer from libgit2 goes to an owning wrapper once
 * the call that filled it has been checked, so a later throw still frees it. Only the final step
 * of removing a worktree leaves libgit2, deleting directories through fs::beneath instead.
 */
#include "environment/worktree_manager.hpp"

#include <fmt/format.h>

#include "common/beneath.hpp"
#include "common/utf8.hpp"
#include "environment/git_door.hpp"
#include "environment/git_internal.hpp"

namespace vornelith::environment {

WorktreeManager WorktreeManager::open(const std::string& path) {
  // libgit2 has to be initialised before its first other call, so this comes ahead of the open.
  git2_init();
  git_repository* repo = nullptr;
  git2_check(git_door::open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr), {});
  return WorktreeManager(RepoPtr(repo));
}

std::vector<std::string> WorktreeManager::list_branches() const {
  git_reference_iterator* it = nullptr;
  git2_check(branch_iterator(&it, repo_.get(), GIT_BRANCH_LOCAL), {});
  ReferenceIteratorPtr owner(it);
  std::vector<std::string> out;
  for (;;) {
    git_reference* ref = nullptr;
    int rc = git_reference_next(&ref, it);
    // The end of the iteration is itself a non-zero code, so it is tested before git2_check could
    // take it for a failure.
    if (rc == GIT_ITEROVER) break;
    git2_check(rc, {});
    ReferencePtr ref_owner(ref);
    // This will point into ref, which ref_owner frees at the end of each turn, so the text must
    // become a string in out before then.
    const char* name = nullptr;
    git2_check(git_branch_name(&name, ref), {});
    if (auto text = detail::utf8_or_none(name)) out.push_back(std::move(*text));
  }
  return out;
}

void WorktreeManager::create_branch_at(const std::string& source, const std::string& new_branch) const {
  git_reference* src = nullptr;
  detail::check(git_branch_lookup(&src, repo_.get(), source.c_str(), GIT_BRANCH_LOCAL),
                fmt::format("Source branch '{}' not found", source));
  ReferencePtr src_owner(src);
  git_object* obj = nullptr;
  detail::check(git_reference_peel(&obj, src, GIT_OBJECT_COMMIT), "Failed to get commit for branch");
  ObjectPtr commit(obj);
  git_reference* created = nullptr;
  // The cast holds because the peel above asked for a commit. The final 0 means no force: an
  // existing branch of that name makes the call fail.
  detail::check(git_branch_create(&created, repo_.get(), new_branch.c_str(), reinterpret_cast<git_commit*>(obj), 0),
                fmt::format("Failed to create branch '{}'", new_branch));
  git_reference_free(created);
}

void WorktreeManager::delete_branch(const std::string& branch, bool force) const {
  git_reference* ref = nullptr;
  git2_check(git_branch_lookup(&ref, repo_.get(), branch.c_str(), GIT_BRANCH_LOCAL), {});
  ReferencePtr owner(ref);
  if (!force && git_branch_is_head(ref) == 1)
    throw Error::invalid_operation("Cannot delete the currently checked out branch");
  // This deletes the branch but not the handle, which owner still frees.
  git2_check(git_branch_delete(ref), {});
}

void WorktreeManager::remove_worktree(const std::string& name, bool force) const {
  git_worktree* raw = nullptr;
  // The name becomes a path component further down: "." would make the entry the whole worktrees
  // directory, and ".." the repository directory above it. Such names are refused before libgit2
  // is asked.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      git_worktree_lookup(&raw, repo_.get(), name.c_str()) < 0)
    throw Error::not_found(fmt::format("Worktree not found: {}", name));
  WorktreePtr wt(raw);
  // When the lock cannot even be read, go on as if unlocked.
  if (git_worktree_is_locked(nullptr, raw) > 0) {
    if (!force) throw Error::invalid_operation(fmt::format("Worktree '{}' is locked. Use force to remove.", name));
    git2_check(git_worktree_unlock(raw), {});
  }
  // The working tree and its entry are an agent's to write: both go by descriptor with no link
  // followed (libgit2 would remove them by path, through whatever link was swapped in meanwhile).
  const std::filesystem::path work_tree = git_worktree_path(raw);
  const std::filesystem::path entry = std::filesystem::path(git_repository_commondir(repo_.get())) / "worktrees" / name;
  // The entry goes first, and a failure there throws before the working tree is touched.
  for (const auto& place : {entry, work_tree}) {
    try {
      fs::beneath::remove_tree(place);
    } catch (const fs::beneath::Error& e) {
      throw Error::internal(fmt::format("Failed to remove {}: {}", place.string(), e.code().message()));
    }
  }
}

}  // namespace vornelith::environment
