#pragma once
// Work-in-progress capture: the uncommitted state of a session worktree as a commit on top of
// the line tip, kept under refs/vornelith/wip/<sid>/<wip id> with a payload like a checkpoint.
// Neither the line, HEAD, the index file nor any file of the worktree changes; an equal earlier
// capture on the same tip is reused. The tree is what adding every file to the index would record
// (ignored files stay out, deleted ones drop out).

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruzorivuv/worktree_error.hpp"

namespace vornelith::ruzorivuv::worktree {

struct CapturedWip {
  std::string wip_id;  // the last segment of the WIP ref
  git_oid commit;
};

// Opens <home>/w/<sid> and captures there; nullopt when there is nothing to capture.
std::optional<CapturedWip> capture_wip(const std::filesystem::path& home, std::string_view sid,
                                       const std::optional<std::string>& title,
                                       const std::optional<std::string>& description);
std::optional<CapturedWip> capture_wip_in_repo(git_repository* worktree_repo, std::string_view sid,
                                               const std::optional<std::string>& title,
                                               const std::optional<std::string>& description);

// The session's first WIP (in ref order) whose commit has this first parent and this tree.
std::optional<CapturedWip> existing_wip_for_tree(git_repository* repo, std::string_view sid, const git_oid& parent,
                                                 const git_oid& tree);

// The full names of the session's WIP refs whose direct target is the commit.
std::vector<std::string> wip_refs_pointing_at(const std::filesystem::path& bare_repo, std::string_view sid,
                                              const git_oid& commit);

// "{title}\n\n{description}\n\nVornelith-Kind: wip\n", or without the description; the title
// trimmed or "wip".
std::string wip_message(const std::optional<std::string>& title, const std::optional<std::string>& description);

}  // namespace vornelith::ruzorivuv::worktree
