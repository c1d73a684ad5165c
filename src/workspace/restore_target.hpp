#pragma once
// Where a checkpoint lives after base updates rewrote the session's lines: on a line that stands
// on the current base tip (restore it), as a rewritten copy marked "Vornelith-Rebased-From-Oid:"
// (restore the copy), or only on a line not yet moved onto the base (switch to that line; a base
// update is needed). Also the temporary WIP-update lines at a commit and their archive refs.
// Everything here reads the session store and changes nothing.

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vornelith::workspace {

// A commit id to restore, or the full name of a line ref that holds the checkpoint but does not
// stand on the current base tip.
using RestoreTarget = std::variant<git_oid, std::string>;

RestoreTarget resolve_restore_target_for_current_base(const std::filesystem::path& bare_repo,
                                                      const std::string& short_sid, const std::string& base_branch,
                                                      const git_oid& checkpoint);
std::optional<git_oid> find_rebased_equivalent_on_lines(git_repository* repo, const std::string& short_sid,
                                                        const git_oid& commit, bool include_wip_update_lines);
std::vector<std::string> wip_update_line_refs_pointing_at(git_repository* repo, const std::string& short_sid,
                                                          const git_oid& commit);
std::vector<std::string> wip_update_archive_refs_for_lines(git_repository* repo,
                                                           const std::vector<std::string>& line_refs);

}  // namespace vornelith::workspace
