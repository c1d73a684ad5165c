#pragma once
// Pull-request review worktrees: <home>/w/<sid> with HEAD attached to the session's review ref
// refs/vornelith/reviews/<sid>/at, which each call sets to the branch's current commit (the
// remote-tracking copy first). No line refs, no repair, no payload. A reused review worktree is
// forced to the new commit: local edits and untracked files are discarded, ignored files stay.

#include <git2.h>

#include <filesystem>
#include <string_view>

#include "ruzorivuv/worktree_error.hpp"

namespace vornelith::ruzorivuv::worktree {

std::filesystem::path materialize_review_worktree(const std::filesystem::path& bare_repo,
                                                  const std::filesystem::path& home, std::string_view sid,
                                                  std::string_view branch);

// Checks HEAD out by force, also removing untracked files; Git "checkout_head (review)".
void force_checkout_review_head(git_repository* worktree_repo, std::string_view sid);

}  // namespace vornelith::ruzorivuv::worktree
