#pragma once
// Between the session store's checkpoint merge and its callers: the answer of a merge
// preparation, the texts of refused merges (one set for the interface, one for the agents'
// merge-checkpoint tool) and the tool's blocking body.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "ruzorivuv/merge_checkpoint.hpp"

namespace vornelith::workspace {

struct PrepareSessionMergeResponse {
  std::string session_id;
  std::string source_checkpoint_id;
  std::optional<std::string> lca_checkpoint_id;
  std::string target_checkpoint_id;
  std::vector<std::string> clean_paths;
  std::vector<std::string> conflict_paths;

  bool operator==(const PrepareSessionMergeResponse&) const = default;
  static constexpr std::string_view kRecordName = "PrepareSessionMergeResponse";
  static constexpr auto fields() {
    using codec::field;
    using R = PrepareSessionMergeResponse;
    return codec::field_list(field("sessionId", &R::session_id), field("sourceCheckpointId", &R::source_checkpoint_id),
                           field("lcaCheckpointId", &R::lca_checkpoint_id),
                           field("targetCheckpointId", &R::target_checkpoint_id),
                           field("cleanPaths", &R::clean_paths), field("conflictPaths", &R::conflict_paths));
  }
};

// The interface's texts, as invalid_operation Errors.
Error merge_rejection_to_error(const ruzorivuv::merge::MergeRejection& rejection);
// The merge-checkpoint tool's own texts (before its "create_merge_checkpoint: " prefix).
std::string merge_tool_rejection_text(const ruzorivuv::merge::MergeRejection& rejection);

// The source id read as a commit id; invalid_operation "source_checkpoint_id {} is not a valid
// git oid: {}" otherwise.
git_oid parse_source_checkpoint_id(const std::string& text);

// The tool's blocking body: the merge commit's id (40 hex digits), or its failure text.
struct MergeToolOutcome {
  std::optional<std::string> merge_commit;
  std::string failure;
};
MergeToolOutcome create_merge_checkpoint_blocking(const std::filesystem::path& worktree,
                                                  const std::filesystem::path& bare_repo,
                                                  const std::string& short_sid, const git_oid& source,
                                                  ruzorivuv::merge::FinalizeInputs inputs);

}  // namespace vornelith::workspace
