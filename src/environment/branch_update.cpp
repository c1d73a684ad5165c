// Moving branches safely: compare-and-swap reference writes, and bringing the working trees
// that show a branch along before the branch moves.

#include <filesystem>
#include <vector>

#include "environment/git_door.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_write_internal.hpp"

namespace vornelith::environment::detail {

namespace {

bool head_is_branch(git_repository* repo, const std::string& full_ref) {
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, repo, "HEAD") < 0) return false;
  ReferencePtr owner(head);
  const char* target = git_reference_symbolic_target(head);
  return target && full_ref == target;
}

RepoPtr open_exact(const std::string& path) {
  git_repository* r = nullptr;
  if (git_door::open_ext(&r, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return nullptr;
  return RepoPtr(r);
}

std::string normalized(const char* path) {
  if (!path) return {};
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(path, ec);
  return (ec ? std::filesystem::path(path) : p).lexically_normal().string();
}

}  // namespace

void move_ref(git_repository* repo, const std::string& ref_name, const git_oid& new_id,
              const std::optional<git_oid>& old_id, const std::string& reflog, std::string_view step) {
  git_reference* out = nullptr;
  int rc = old_id ? git_reference_create_matching(&out, repo, ref_name.c_str(), &new_id, 1, &*old_id, reflog.c_str())
                  : git_reference_create(&out, repo, ref_name.c_str(), &new_id, 0, reflog.c_str());
  if (rc < 0) fail(step, rc);
  git_reference_free(out);
}

void safe_checkout(git_repository* repo, const git_oid& commit, std::string_view step) {
  git_object* obj = nullptr;
  check(git_object_lookup(&obj, repo, &commit, GIT_OBJECT_COMMIT), step);
  ObjectPtr owner(obj);
  git_checkout_options opts = git2_options(git_checkout_options_init, GIT_CHECKOUT_OPTIONS_VERSION);
  opts.checkout_strategy = GIT_CHECKOUT_SAFE;
  check(git_checkout_tree(repo, obj, &opts), step);
}

void checkout_where_checked_out(git_repository* repo, const std::string& branch, const git_oid& commit,
                                std::string_view step) {
  const std::string full = "refs/heads/" + branch;
  std::vector<std::string> done;
  auto visit = [&](git_repository* r) {
    // A sandboxed session's repository has no work tree here: its checkout runs under its walls.
    if (!r || !head_is_branch(r, full)) return;
    const auto work_tree = git_door::work_tree_of(r);
    if (!work_tree) return;
    std::string wd = normalized(work_tree->c_str());
    for (const auto& d : done)
      if (d == wd) return;
    done.push_back(wd);
    git_door::worktree_step(r, [&](git_repository* on) { safe_checkout(on, commit, step); });
  };
  visit(repo);
  if (git_repository_is_worktree(repo)) {
    // The main working tree sits beside the common git directory.
    std::filesystem::path common = git_repository_commondir(repo);
    auto main = open_exact(common.lexically_normal().parent_path().string());
    if (!main) main = open_exact(common.string());
    visit(main.get());
  }
  visit_linked_worktrees(repo, [&](const char*, git_repository* wt_repo) {
    visit(wt_repo);
    return false;
  });
}

void advance_branch(git_repository* repo, const std::string& branch, const git_oid& new_id,
                    const std::optional<git_oid>& old_id, const std::string& reflog, std::string_view step) {
  checkout_where_checked_out(repo, branch, new_id, "Failed to checkout");
  move_ref(repo, "refs/heads/" + branch, new_id, old_id, reflog, step);
}

}  // namespace vornelith::environment::detail
