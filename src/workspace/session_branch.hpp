#pragma once
// The session branch operations that do not need the session registry: the rules a branch name
// typed by the user must satisfy, putting a worktree on another branch (made from origin's
// branch when only that exists), and the branches the picker offers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::workspace {

struct SessionBranchContext {
  std::vector<std::string> local_branches;
  std::vector<std::string> remote_branches;  // origin's, without "origin/"
  bool has_remote = false;

  bool operator==(const SessionBranchContext&) const = default;
  static constexpr std::string_view kRecordName = "SessionBranchContext";
  static constexpr auto fields() {
    using codec::field;
    using R = SessionBranchContext;
    return codec::field_list(field("local_branches", &R::local_branches), field("remote_branches", &R::remote_branches),
                           field("has_remote", &R::has_remote));
  }
};

// Success, or the invalid_operation Error naming the first rule the name breaks.
void validate_branch_name(std::string_view name);

// Checks the branch out in safe mode (a change of the worktree is never overwritten) and points
// HEAD at it. Errors: the validation's, not_found "Branch '{b}' not found locally or on remote",
// git errors for the rest; a failed switch leaves files and HEAD as they were.
void switch_worktree_to_branch(const std::filesystem::path& worktree, const std::string& branch);

// Fails only when the repository cannot be opened (git "Failed to open repo: {}").
SessionBranchContext session_branch_context_for_repo(const std::filesystem::path& repo,
                                                     const std::string& current_branch);

}  // namespace vornelith::workspace
