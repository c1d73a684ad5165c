#pragma once
// Going back without rewriting a line: restoring to a commit starts a new line there and moves
// the session worktree onto it, after its uncommitted work was captured as a WIP; switching puts
// the worktree on an existing line of the session; restoring a commit "as uncommitted" leaves
// HEAD on a new line at its parent with the commit's changes unstaged. Every checkout is forced
// and removes untracked files (ignored files stay).

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruzorivuv/worktree_error.hpp"

namespace vornelith::ruzorivuv::worktree {

// The new line's id.
std::string restore_to(const std::filesystem::path& bare_repo, const std::filesystem::path& home,
                       std::string_view sid, const git_oid& target);

// The ref must be one of this session's lines; nothing changes (not even a capture) otherwise.
void switch_to_line_ref(const std::filesystem::path& bare_repo, const std::filesystem::path& home,
                        std::string_view sid, const std::string& line_ref);

// The new line's id; the given refs are deleted afterwards (failures only logged).
std::string restore_commit_to_uncommitted(const std::filesystem::path& bare_repo, const std::filesystem::path& home,
                                          std::string_view sid, const git_oid& commit,
                                          const std::vector<std::string>& refs_to_delete);

// The WIP of the session at the commit restored as uncommitted changes, its WIP refs consumed;
// nullopt (nothing changed) when no WIP ref of the session points at the commit.
std::optional<std::string> restore_wip_to_uncommitted(const std::filesystem::path& bare_repo,
                                                      const std::filesystem::path& home, std::string_view sid,
                                                      const git_oid& commit);

// Switches to a temporary "wipupdate" line at the commit, reusing one already there; its name.
std::string create_wip_update_line_and_switch(const std::filesystem::path& bare_repo,
                                              const std::filesystem::path& home, std::string_view sid,
                                              const git_oid& commit);

}  // namespace vornelith::ruzorivuv::worktree
