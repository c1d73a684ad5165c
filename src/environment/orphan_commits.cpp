// Commits made on the object level, without touching a working tree: the index commit, files
// written onto a branch, the one-file commit on a branch that need not exist, and the two tree
// builders they share.

#include <fmt/format.h>

#include "environment/git_internal.hpp"
#include "environment/git_service.hpp"
#include "environment/git_write_internal.hpp"

namespace vornelith::environment {

using detail::check;
using detail::fail;
using detail::lookup_tree;

namespace {

std::pair<std::string, std::string> split_first(const std::string& path) {
  auto slash = path.find('/');
  if (slash == std::string::npos) return {path, {}};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The tree `base` (an empty one when null) with `name` set to `id`: a directory when `subtree`,
// else a file.
git_oid tree_with_entry(git_repository* repo, const git_tree* base, const std::string& name, const git_oid& id,
                        bool subtree) {
  git_treebuilder* bld = nullptr;
  check(git_treebuilder_new(&bld, repo, base), "Failed to create tree builder");
  TreeBuilderPtr owner(bld);
  int rc = git_treebuilder_insert(nullptr, bld, name.c_str(), &id, subtree ? GIT_FILEMODE_TREE : GIT_FILEMODE_BLOB);
  if (rc < 0) {
    fail(subtree ? fmt::format("Failed to insert subtree '{}'", name) : fmt::format("Failed to insert '{}'", name), rc);
  }
  git_oid out;
  check(git_treebuilder_write(&out, bld), "Failed to write tree");
  return out;
}

}  // namespace

std::string GitService::commit(const std::string& message) const {
  git_repository* repo = repo_.get();
  git_index* index = nullptr;
  check(git_repository_index(&index, repo), "Failed to get index");
  IndexPtr index_owner(index);
  auto tree = detail::write_index_tree(repo, index);
  auto sig = detail::signature_or_fail(*this);
  CommitPtr parent;
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) == 0) {
    ReferencePtr head_owner(head);
    parent = try_peel_to_commit(head);
  }
  const git_commit* parents[] = {parent.get()};
  git_oid id;
  // libgit2 refuses the update when HEAD no longer names the parent read above.
  check(git_commit_create(&id, repo, "HEAD", sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                          parent ? 1 : 0, parent ? parents : nullptr),
        "Failed to create commit");
  return oid_to_hex(id);
}

std::string GitService::commit_files_to_branch(const std::string& branch,
                                               const std::vector<std::pair<std::string, std::string>>& files,
                                               const std::string& message) const {
  git_repository* repo = repo_.get();
  git_oid tip_id;
  int rc = git_reference_name_to_id(&tip_id, repo, ("refs/heads/" + branch).c_str());
  if (rc < 0) fail(fmt::format("Branch '{}' not found", branch), rc);
  git_commit* tip_raw = nullptr;
  check(git_commit_lookup(&tip_raw, repo, &tip_id), "Failed to find branch tip commit");
  CommitPtr tip(tip_raw);
  git_tree* base_raw = nullptr;
  check(git_commit_tree(&base_raw, tip.get()), "Failed to get base tree");
  TreePtr current(base_raw);

  for (const auto& [path, content] : files) {
    git_oid blob;
    rc = git_blob_create_from_buffer(&blob, repo, content.data(), content.size());
    if (rc < 0) fail(fmt::format("Failed to create blob for '{}'", path), rc);
    git_oid tree_id = insert_into_tree(current.get(), path, blob);
    current = lookup_tree(repo, tree_id, "Failed to find updated tree");
  }
  if (git_oid_equal(git_commit_tree_id(tip.get()), git_tree_id(current.get()))) return oid_to_hex(tip_id);

  auto sig = detail::signature_or_fail(*this);
  const git_commit* parents[] = {tip.get()};
  git_oid id;
  check(git_commit_create(&id, repo, nullptr, sig.get(), sig.get(), nullptr, message.c_str(), current.get(), 1,
                          parents),
        "Failed to create commit");
  // Only from the tip read above (a concurrent writer is not overwritten), and a working tree
  // that shows the branch is brought to the new commit first.
  detail::advance_branch(repo, branch, id, tip_id, fmt::format("commit_files_to_branch: {}", message),
                         "Failed to update branch ref");
  return oid_to_hex(id);
}

std::string GitService::commit_to_orphan_branch(const std::string& path, std::string_view content,
                                                const std::string& message, const std::string& branch) const {
  git_repository* repo = repo_.get();
  git_oid blob;
  check(git_blob_create_from_buffer(&blob, repo, content.data(), content.size()), "Failed to create blob");

  auto direct = [&](const std::string& full) -> std::optional<git_oid> {
    auto ref = detail::find_reference(repo, full);
    if (!ref || git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT) return std::nullopt;
    return *git_reference_target(ref.get());
  };
  const std::optional<git_oid> local_id = direct("refs/heads/" + branch);
  std::optional<git_oid> parent_id = local_id ? local_id : direct("refs/remotes/origin/" + branch);

  CommitPtr parent;
  if (parent_id) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo, &*parent_id) == 0) parent.reset(c);
  }
  git_oid tree_id;
  if (parent) {
    git_tree* base = nullptr;
    check(git_commit_tree(&base, parent.get()), "Failed to get base tree");
    TreePtr base_owner(base);
    tree_id = insert_into_tree(base, path, blob);
    if (git_oid_equal(git_tree_id(base), &tree_id)) return oid_to_hex(*git_commit_id(parent.get()));
  } else {
    tree_id = build_tree_from_scratch(path, blob);
  }
  auto tree = lookup_tree(repo, tree_id, "Failed to find new tree");
  auto sig = detail::signature_or_fail(*this);
  const git_commit* parents[] = {parent.get()};
  git_oid id;
  check(git_commit_create(&id, repo, nullptr, sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                          parent ? 1 : 0, parent ? parents : nullptr),
        "Failed to create commit");
  git_commit* made = nullptr;
  check(git_commit_lookup(&made, repo, &id), "Failed to find commit");
  git_commit_free(made);
  // Replaces the local branch only from the tip read above; creates it only when it still does
  // not exist.
  detail::advance_branch(repo, branch, id, local_id, fmt::format("branch: Created from {}", oid_to_hex(id)),
                         fmt::format("Failed to create branch '{}'", branch));
  return oid_to_hex(id);
}

git_oid GitService::insert_into_tree(const git_tree* tree, const std::string& path, const git_oid& blob) const {
  git_repository* repo = repo_.get();
  auto [first, rest] = split_first(path);
  const bool leaf = path.find('/') == std::string::npos;
  if (leaf) return tree_with_entry(repo, tree, first, blob, false);
  TreePtr subtree;
  const git_tree_entry* entry = git_tree_entry_byname(tree, first.c_str());
  if (!entry) {
    git_treebuilder* empty = nullptr;
    check(git_treebuilder_new(&empty, repo, nullptr), "Failed to create empty tree builder");
    TreeBuilderPtr empty_owner(empty);
    git_oid empty_id;
    check(git_treebuilder_write(&empty_id, empty), "Failed to write empty tree");
    subtree = lookup_tree(repo, empty_id, "Failed to find empty tree");
  } else {
    subtree = lookup_tree(repo, *git_tree_entry_id(entry), fmt::format("Failed to find subtree '{}'", first));
  }
  git_oid sub_id = insert_into_tree(subtree.get(), rest, blob);
  return tree_with_entry(repo, tree, first, sub_id, true);
}

git_oid GitService::build_tree_from_scratch(const std::string& path, const git_oid& blob) const {
  git_repository* repo = repo_.get();
  auto [first, rest] = split_first(path);
  const bool leaf = path.find('/') == std::string::npos;
  git_oid child = blob;
  if (!leaf) child = build_tree_from_scratch(rest, blob);
  return tree_with_entry(repo, nullptr, first, child, !leaf);
}

}  // namespace vornelith::environment
