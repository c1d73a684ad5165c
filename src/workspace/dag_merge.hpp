#pragma once
// The records of a session's checkpoint merge view (which checkpoint tips still have to come onto
// the moved base, and the blocked checkpoint's files) and the reads behind its per-file diffs
// against the moved base.

#include <git2.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "workspace/merge_records.hpp"
#include "environment/git_service.hpp"
#include "semantic_diff/diff_records.hpp"

namespace vornelith::workspace::dag_merge {

struct CheckpointMergeNodeDto {
  std::string checkpoint_id;
  bool is_tip = true;
  std::vector<FileMergeDto> owned_files;
  bool clean = false;
  bool behind_base = false;
  static constexpr auto fields() {
    using codec::field;
    using N = CheckpointMergeNodeDto;
    return codec::field_list(field("checkpointId", &N::checkpoint_id), field("isTip", &N::is_tip),
                           field("ownedFiles", &N::owned_files), field("clean", &N::clean),
                           field("behindBase", &N::behind_base));
  }
};

struct SessionDagMergeStateDto {
  std::string session_id;
  std::string old_base_oid;
  std::string new_base_oid;
  std::string automation = "full";
  std::vector<CheckpointMergeNodeDto> nodes;
  static constexpr auto fields() {
    using codec::field;
    using S = SessionDagMergeStateDto;
    return codec::field_list(field("sessionId", &S::session_id), field("oldBaseOid", &S::old_base_oid),
                           field("newBaseOid", &S::new_base_oid), field("automation", &S::automation),
                           field("nodes", &S::nodes));
  }
};

struct FileMergeDiffsDto {
  std::string path;
  std::optional<semantic_diff::SemanticFileDiff> base_ours_diff;
  std::optional<semantic_diff::SemanticFileDiff> base_theirs_diff;
  static constexpr auto fields() {
    using codec::field;
    using F = FileMergeDiffsDto;
    return codec::field_list(field("path", &F::path), field("baseOursDiff", &F::base_ours_diff),
                           field("baseTheirsDiff", &F::base_theirs_diff));
  }
};

// The base branch's current tip: the hidden base ref of the name as given, then origin's and the
// local branch of the name without a leading "origin/"; none when nothing resolves.
std::optional<std::string> resolve_upstream_base_tip_oid(const environment::GitService& git,
                                                         const std::string& base_branch);

// The file's bytes at a commit (40 hex digits); none when the path is not in its tree. Git errors
// ("invalid oid", "find commit", "tree for", "find blob for") are Error::git.
std::optional<std::string> read_file_at_commit(git_repository* repo, const std::string& path,
                                               const std::string& commit_id);

// None for none or binary bytes (a zero byte among the first 8,192), else lossy UTF-8.
std::optional<std::string> text_or_none(const std::optional<std::string>& bytes);

}  // namespace vornelith::workspace::dag_merge
