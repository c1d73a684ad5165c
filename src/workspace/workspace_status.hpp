#pragma once
// What changed in a session: the uncommitted changes of its store worktree (or of a pull-request
// review worktree), whether it has work not yet published, the diff of one worktree file against
// HEAD, one file's diff between a checkpoint and its first parent, the files a checkpoint
// changed, and the published commit. The system's runtime files under ".vorn" are never counted
// or listed. Diff bodies come from the syntax-aware diff (or its plain unified form).

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "environment/git_records.hpp"

namespace vornelith::workspace {

// Neither exactly ".vorn" nor below ".vorn/".
bool is_visible_path(std::string_view path);

// What one answer lists at most of a worktree's changes (the agent's tools and the interface's
// status alike): this many files, and this many bytes of their text; the rest are counted.
inline constexpr size_t kListedFiles = 1000;
inline constexpr size_t kListedBytes = 256 * 1024;

// Which entries of a sequence one answer lists: the first ones within both bounds, none after
// the first that does not fit.
class ListedBound {
 public:
  // Whether the next entry, of `bytes` of text, is listed.
  bool take(size_t bytes) {
    if (full_ || listed_ >= kListedFiles || bytes_ + bytes > kListedBytes) {
      full_ = true;
      return false;
    }
    ++listed_;
    bytes_ += bytes;
    return true;
  }

 private:
  size_t listed_ = 0;
  size_t bytes_ = 0;
  bool full_ = false;
};

// {"changeCount", "hasPublishableWork", "changedFiles": [{"path", "status"}], "unlistedChangeCount"}:
// changedFiles lists what ListedBound lets through (each path's bytes counted), in the order of
// the status; unlistedChangeCount counts the changes it leaves out.
codec::Json empty_workspace_status();
codec::Json git_status_for_ruzorivuv_worktree(const std::filesystem::path& worktree, const std::string& short_sid);
codec::Json git_status_for_review_worktree(const std::filesystem::path& worktree);
size_t visible_workspace_change_count(const environment::GitStatus& status);

// The publishable-work rule; every failure inside it counts as false.
bool ruzorivuv_has_publishable_work(const std::filesystem::path& worktree, const std::string& short_sid);

// Exactly "unified" selects the unified diff (3 lines of context); anything else the
// syntax-aware one.
codec::Json ruzorivuv_workspace_diff(const std::filesystem::path& worktree, const std::string& file_path,
                                     const std::optional<std::string>& mode);
codec::Json ruzorivuv_checkpoint_file_diff(const std::filesystem::path& worktree, const std::string& checkpoint_id,
                                           const std::string& file_path, const std::optional<std::string>& mode);
codec::Json ruzorivuv_checkpoint_diff_summary(const std::filesystem::path& worktree, const std::string& checkpoint_id);

// Empty bytes without a tree, for a missing path and for anything that is not a blob.
std::string read_blob_from_tree(git_repository* repo, const git_tree* tree, const std::string& path);

// 40 lower-case hex digits, or nothing on any failure.
std::optional<std::string> read_session_published_oid_from_bare(const std::filesystem::path& bare_repo,
                                                                const std::string& short_sid);

}  // namespace vornelith::workspace
