// In-process merges: a branch into HEAD in the working tree, finishing or aborting a merge,
// bringing the base branch in, and integrating one ref into another branch without a merge state.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "environment/git_door.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_service.hpp"
#include "environment/git_write_internal.hpp"

namespace vornelith::environment {

using detail::check;
using detail::fail;
using detail::lookup_tree;

namespace {

constexpr const char* kConflict = "CONFLICT: Merge has conflicts that need to be resolved.";

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

CommitPtr lookup_commit(git_repository* repo, const git_oid& id, std::string_view step) {
  git_commit* c = nullptr;
  check(git_commit_lookup(&c, repo, &id), step);
  return CommitPtr(c);
}

CommitPtr head_commit(git_repository* repo, std::string_view step) {
  git_reference* head = nullptr;
  check(git_repository_head(&head, repo), step);
  ReferencePtr owner(head);
  git_object* obj = nullptr;
  check(git_reference_peel(&obj, head, GIT_OBJECT_COMMIT), step);
  return CommitPtr(reinterpret_cast<git_commit*>(obj));
}

std::string squash_message(const std::optional<std::string>& message) {
  std::string m = message ? trim(*message) : std::string();
  return m.empty() ? "Update changes" : m;
}

}  // namespace

std::string GitService::merge_branch(const std::string& branch) const { return merge_into_head(branch, false); }

std::string GitService::merge_remote_branch(const std::string& remote_branch) const {
  return merge_into_head(remote_branch, true);
}

std::string GitService::merge_into_head(const std::string& name, bool remote) const {
  git_repository* repo = repo_.get();
  git_reference* branch = nullptr;
  int rc = git_branch_lookup(&branch, repo, name.c_str(), remote ? GIT_BRANCH_REMOTE : GIT_BRANCH_LOCAL);
  if (rc < 0) {
    fail(remote ? fmt::format("Remote branch '{}' not found", name) : fmt::format("Branch '{}' not found", name), rc);
  }
  ReferencePtr branch_owner(branch);

  git_annotated_commit* annotated = nullptr;
  check(git_annotated_commit_from_ref(&annotated, repo, branch), "Failed to get annotated commit");
  AnnotatedCommitPtr annotated_owner(annotated);
  const git_annotated_commit* heads[] = {annotated};

  git_merge_analysis_t analysis;
  git_merge_preference_t preference;
  check(git_merge_analysis(&analysis, &preference, repo, heads, 1), "Merge analysis failed");

  if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) {
    git_reference* head = nullptr;
    check(git_repository_head(&head, repo), "Failed to get HEAD");
    ReferencePtr head_owner(head);
    git_object* obj = nullptr;
    check(git_reference_peel(&obj, head, GIT_OBJECT_COMMIT), "Failed to get commit");
    ObjectPtr commit(obj);
    return oid_to_hex(*git_object_id(obj));
  }

  if (analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) {
    const git_oid* target = git_annotated_commit_id(annotated);
    auto commit = lookup_commit(repo, *target, "Failed to find commit");
    git_reference* head = nullptr;
    check(git_repository_head(&head, repo), "Failed to get HEAD");
    ReferencePtr head_owner(head);
    std::optional<git_oid> old_id;
    if (const git_oid* t = git_reference_target(head)) old_id = *t;
    // The working tree first, measured against the old HEAD: files that differ between the two
    // commits are updated, unrelated local edits stay, and a local edit in the way stops the
    // fast-forward before the branch moves. Moving the branch first would leave the old files
    // behind, and the next commit would silently revert the merge.
    // A session's worktree is written under its walls; the branch is moved here.
    const git_oid to = *target;
    git_door::worktree_step(repo, [&](git_repository* r) { detail::safe_checkout(r, to, "Failed to checkout"); });
    detail::move_ref(repo, git_reference_name(head), *target, old_id, fmt::format("Fast-forward merge of {}", name),
                     "Failed to fast-forward");
    return oid_to_hex(*target);
  }

  if (!(analysis & GIT_MERGE_ANALYSIS_NORMAL)) throw Error::git("Merge not possible");

  // The merge checks the worktree out and writes its index and merge state: for a sandboxed
  // session under its walls, on the step's own repository (its objects kept into the store after).
  // The commit and the move of HEAD's branch are the program's, here.
  const std::string branch_name = git_reference_name(branch);
  bool conflicts = false;
  git_oid tree_id{};
  git_door::worktree_step(repo, [&](git_repository* r) {
    git_reference* own_branch = nullptr;
    check(git_reference_lookup(&own_branch, r, branch_name.c_str()), "Failed to get annotated commit");
    ReferencePtr own_branch_owner(own_branch);
    git_annotated_commit* own = nullptr;
    check(git_annotated_commit_from_ref(&own, r, own_branch), "Failed to get annotated commit");
    AnnotatedCommitPtr own_owner(own);
    const git_annotated_commit* own_heads[] = {own};
    git_merge_options merge_opts = git2_options(git_merge_options_init, GIT_MERGE_OPTIONS_VERSION);
    git_checkout_options checkout_opts = git2_options(git_checkout_options_init, GIT_CHECKOUT_OPTIONS_VERSION);
    check(git_merge(r, own_heads, 1, &merge_opts, &checkout_opts), "Merge failed");
    git_index* index = nullptr;
    check(git_repository_index(&index, r), "Failed to get index");
    IndexPtr index_owner(index);
    conflicts = git_index_has_conflicts(index) != 0;
    if (!conflicts) check(git_index_write_tree(&tree_id, index), "Failed to write tree");
  });
  if (conflicts) throw Error::git(kConflict);

  auto tree = lookup_tree(repo, tree_id, "Failed to find tree");
  auto sig = detail::signature_or_fail(*this);
  auto head = head_commit(repo, "Failed to get HEAD commit");
  auto theirs = lookup_commit(repo, *git_annotated_commit_id(annotated), "Failed to find merge commit");

  std::string current;
  try {
    current = get_current_branch();
  } catch (const Error&) {
  }
  std::string message =
      remote ? fmt::format("Merge remote branch '{}' into {}", name, current)
             : fmt::format("Merge branch '{}' into {}", name, current);
  const git_commit* parents[] = {head.get(), theirs.get()};
  git_oid commit_id;
  check(git_commit_create(&commit_id, repo, "HEAD", sig.get(), sig.get(), nullptr, message.c_str(), tree.get(), 2,
                          parents),
        "Failed to create merge commit");
  check(git_repository_state_cleanup(repo), "Failed to cleanup state");
  return oid_to_hex(commit_id);
}

std::string GitService::complete_merge(const std::optional<std::string>& message) const {
  git_repository* repo = repo_.get();
  git_index* index = nullptr;
  check(git_repository_index(&index, repo), "Failed to get index");
  IndexPtr index_owner(index);
  if (git_index_has_conflicts(index)) throw Error::git("Cannot complete merge: unresolved conflicts remain.");

  auto tree = detail::write_index_tree(repo, index);
  auto sig = detail::signature_or_fail(*this);
  auto head = head_commit(repo, "Failed to get HEAD commit");

  std::filesystem::path merge_head_path = std::filesystem::path(git_repository_path(repo)) / "MERGE_HEAD";
  std::ifstream in(merge_head_path, std::ios::binary);
  if (!in) detail::fail_text("Failed to read MERGE_HEAD", std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  auto merge_head_id = parse_full_oid(trim(text.str()));
  if (!merge_head_id) detail::fail_text("Failed to parse MERGE_HEAD", "not a single object id");
  auto theirs = lookup_commit(repo, *merge_head_id, "Failed to find merge commit");

  std::string msg;
  if (message) {
    msg = *message;
  } else {
    std::string current;
    try {
      current = get_current_branch();
    } catch (const Error&) {
    }
    msg = fmt::format("Merge into {}", current);
  }
  const git_commit* parents[] = {head.get(), theirs.get()};
  git_oid commit_id;
  check(git_commit_create(&commit_id, repo, "HEAD", sig.get(), sig.get(), nullptr, msg.c_str(), tree.get(), 2, parents),
        "Failed to create merge commit");
  check(git_repository_state_cleanup(repo), "Failed to cleanup state");
  cleanup_merge_temp_files();
  return oid_to_hex(commit_id);
}

void GitService::abort_merge() const {
  git_repository* repo = repo_.get();
  check(git_repository_state_cleanup(repo), "Failed to cleanup state");
  git_checkout_options opts = git2_options(git_checkout_options_init, GIT_CHECKOUT_OPTIONS_VERSION);
  opts.checkout_strategy = GIT_CHECKOUT_FORCE;
  git_door::worktree_step(
      repo, [&](git_repository* r) { check(git_checkout_head(r, &opts), "Failed to checkout HEAD"); },
      /*hold_still=*/true);
  cleanup_merge_temp_files();
}

std::string GitService::integrate_from_base(const std::string& base) const {
  std::optional<uint32_t> behind;
  try {
    behind = get_ahead_behind(std::nullopt).second;
  } catch (const Error&) {
  }
  if (!behind || *behind == 0) return rebase_onto(base);
  if (has_origin_remote()) return merge_remote_branch("origin/" + base);
  return merge_branch(base);
}

std::string GitService::integrate_ref_into_branch(const std::string& source_ref, const std::string& source_label,
                                                  const std::string& target_branch, bool squash,
                                                  const std::optional<std::string>& message) const {
  git_repository* repo = repo_.get();
  const std::string target_ref = "refs/heads/" + target_branch;
  git_oid target_id, source_id;
  int rc = git_reference_name_to_id(&target_id, repo, target_ref.c_str());
  if (rc < 0) fail(fmt::format("Target branch '{}' not found", target_branch), rc);
  rc = git_reference_name_to_id(&source_id, repo, source_ref.c_str());
  if (rc < 0) fail(fmt::format("Source ref '{}' not found", source_ref), rc);

  auto target = lookup_commit(repo, target_id, "Failed to find target commit");
  auto source = lookup_commit(repo, source_id, "Failed to find source commit");

  if (git_oid_equal(&target_id, &source_id)) return oid_to_hex(target_id);
  if (git_graph_descendant_of(repo, &target_id, &source_id) == 1) return oid_to_hex(target_id);

  git_oid base_id;
  check(git_merge_base(&base_id, repo, &target_id, &source_id), "Cannot find merge-base");

  // Every move is a compare-and-swap against the tip read above, and a working tree that shows
  // the target branch is brought along first.
  if (git_oid_equal(&base_id, &target_id)) {
    if (!squash) {
      detail::advance_branch(repo, target_branch, source_id, target_id,
                             fmt::format("Fast-forward {} to {}", target_branch, source_label),
                             "Failed to fast-forward");
      return oid_to_hex(source_id);
    }
    git_tree* tree = nullptr;
    check(git_commit_tree(&tree, source.get()), "Failed to find source tree");
    TreePtr tree_owner(tree);
    auto sig = detail::signature_or_fail(*this);
    std::string msg = squash_message(message);
    const git_commit* parents[] = {target.get()};
    git_oid commit_id;
    check(git_commit_create(&commit_id, repo, nullptr, sig.get(), sig.get(), nullptr, msg.c_str(), tree, 1, parents),
          "Failed to create squash commit");
    detail::advance_branch(repo, target_branch, commit_id, target_id,
                           fmt::format("Squash merge {} into {}", source_label, target_branch),
                           "Failed to update target branch ref");
    return oid_to_hex(commit_id);
  }

  git_index* index = nullptr;
  git_merge_options opts = git2_options(git_merge_options_init, GIT_MERGE_OPTIONS_VERSION);
  check(git_merge_commits(&index, repo, target.get(), source.get(), &opts), "Merge failed");
  IndexPtr index_owner(index);
  if (git_index_has_conflicts(index)) throw Error::git(kConflict);
  git_oid tree_id;
  check(git_index_write_tree_to(&tree_id, index, repo), "Failed to write merge tree");
  auto tree = lookup_tree(repo, tree_id, "Failed to find merge tree");
  auto sig = detail::signature_or_fail(*this);

  git_oid commit_id;
  if (!squash) {
    std::string msg = fmt::format("Merge '{}' into {}", source_label, target_branch);
    const git_commit* parents[] = {target.get(), source.get()};
    check(git_commit_create(&commit_id, repo, nullptr, sig.get(), sig.get(), nullptr, msg.c_str(), tree.get(), 2,
                            parents),
          "Failed to create merge commit");
  } else {
    std::string msg = squash_message(message);
    const git_commit* parents[] = {target.get()};
    check(git_commit_create(&commit_id, repo, nullptr, sig.get(), sig.get(), nullptr, msg.c_str(), tree.get(), 1,
                            parents),
          "Failed to create squash commit");
  }
  detail::advance_branch(repo, target_branch, commit_id, target_id,
                         fmt::format("{} {} into {}", squash ? "Squash merge" : "Merge", source_label, target_branch),
                         "Failed to update target branch ref");
  return oid_to_hex(commit_id);
}

}  // namespace vornelith::environment
