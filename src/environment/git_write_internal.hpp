#pragma once
// Helpers shared by the git service's writing operations; not part of its public surface.

#include <git2.h>

#include <optional>
#include <string>
#include <string_view>

#include "environment/git2.hpp"

namespace vornelith::environment {

class GitService;

}  // namespace vornelith::environment

namespace vornelith::environment::detail {

// The tree `id`; fails with "<step>: <libgit2's message>".
TreePtr lookup_tree(git_repository* repo, const git_oid& id, std::string_view step);

// The index written as a tree ("Failed to write tree", "Failed to find tree").
TreePtr write_index_tree(git_repository* repo, git_index* index);

// The service's commit signature; fails with "Failed to get signature: <cause>".
SignaturePtr signature_or_fail(const GitService& git);


// Points `ref_name` at `new_id` as a compare-and-swap: with `old_id` the reference must still
// hold it (a concurrent move makes this fail instead of being overwritten); without, it must not
// exist yet. Fails with "<step>: <libgit2's message>".
void move_ref(git_repository* repo, const std::string& ref_name, const git_oid& new_id,
              const std::optional<git_oid>& old_id, const std::string& reflog, std::string_view step);

// Brings every working tree that has refs/heads/<branch> checked out (this repository's own or
// a linked worktree) to `commit` with a safe checkout, so that moving the branch afterwards does
// not leave old files behind for the next commit to revert. Files the user changed and the move
// does not touch stay; a change in the way fails with "<step>: ..." before anything moved.
void checkout_where_checked_out(git_repository* repo, const std::string& branch, const git_oid& commit,
                                std::string_view step);

// Safe checkout of a commit's tree in `repo` (index and working files), measured against HEAD.
void safe_checkout(git_repository* repo, const git_oid& commit, std::string_view step);

// checkout_where_checked_out, then move_ref of refs/heads/<branch>.
void advance_branch(git_repository* repo, const std::string& branch, const git_oid& new_id,
                    const std::optional<git_oid>& old_id, const std::string& reflog, std::string_view step);

}  // namespace vornelith::environment::detail
