#pragma once
// Converts one session, once, from raw recordings and histories to the current encodings: the
// recording chunks of its session-state directory in place, then every payload commit of the
// session (rewritten with its ancestors), moving the payload refs; a local marker ref then keeps
// the git half from running again.

#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ruzorivuv/state_dir.hpp"

namespace vornelith::ruzorivuv::vorn {

// Old object id (raw 20 bytes) -> rewritten id; an entry mapping an id to itself records that the
// object needed no change.
using OidMemo = std::unordered_map<std::string, git_oid>;

// refs/vornelith/local/codec-migrated/<sid>
std::string codec_migration_marker_ref(std::string_view sid);

// Returns the number of payload refs moved. `before_move` (for tests) runs after a ref's payload
// was rewritten and before the ref is checked and moved.
size_t migrate_session_recording_payloads(const stdfs::path& bare_repo, const stdfs::path& worktree,
                                          std::string_view sid,
                                          const std::function<void(const std::string& ref)>& before_move = {});
git_oid rewrite_payload_commit(git_repository* repo, const git_oid& payload_commit, OidMemo& commits,
                               OidMemo& recording_blobs, OidMemo& history_blobs);
git_oid recompact_payload_tree(git_repository* repo, const git_tree* tree, OidMemo& recording_blobs,
                               OidMemo& history_blobs);

}  // namespace vornelith::ruzorivuv::vorn
