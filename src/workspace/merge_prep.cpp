#include "workspace/merge_prep.hpp"

#include <fmt/format.h>

#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "ruzorivuv/repo_path.hpp"

namespace vornelith::workspace {

using Kind = ruzorivuv::merge::MergeRejection::Kind;

Error merge_rejection_to_error(const ruzorivuv::merge::MergeRejection& rejection) {
  switch (rejection.kind) {
    case Kind::SameCheckpoint:
      return Error::invalid_operation("Cannot merge a checkpoint with itself.");
    case Kind::NotReachable:
      return Error::invalid_operation(
          fmt::format("Checkpoint {} is not reachable from this session's line refs.", rejection.checkpoint));
    case Kind::NoCommonAncestor:
      return Error::invalid_operation("Cannot merge - the source and destination share no common ancestor.");
    case Kind::SourceDescendsFromTarget:
      return Error::invalid_operation(
          "The source descends from the destination - use Restore to fast-forward instead of merge.");
    case Kind::NothingToMerge:
      return Error::invalid_operation(
          "Nothing to merge - the destination already contains every change in the source.");
  }
  return Error::invalid_operation(rejection.message());
}

std::string merge_tool_rejection_text(const ruzorivuv::merge::MergeRejection& rejection) {
  switch (rejection.kind) {
    case Kind::SameCheckpoint:
      return "Cannot merge a checkpoint with itself.";
    case Kind::NotReachable:
      return fmt::format("Checkpoint {} is not reachable from this session's line refs.", rejection.checkpoint);
    case Kind::NoCommonAncestor:
      return "The source and destination share no common ancestor.";
    case Kind::SourceDescendsFromTarget:
      return "The source descends from the current tip - use restore_checkpoint to walk forward instead of merging.";
    case Kind::NothingToMerge:
      return "Nothing to merge - the current tip already contains every change in the source.";
  }
  return rejection.message();
}

git_oid parse_source_checkpoint_id(const std::string& text) {
  environment::git2_init();
  git_oid id{};
  int rc = git_oid_fromstrn(&id, text.data(), text.size());
  if (rc < 0 || text.size() != GIT_OID_HEXSZ) {
    std::string cause = rc < 0 ? environment::git2_message(rc) : "object id must be 40 hexadecimal digits";
    throw Error::invalid_operation(fmt::format("source_checkpoint_id {} is not a valid git oid: {}", text, cause));
  }
  return id;
}

MergeToolOutcome create_merge_checkpoint_blocking(const std::filesystem::path& worktree,
                                                  const std::filesystem::path& bare_repo,
                                                  const std::string& short_sid, const git_oid& source,
                                                  ruzorivuv::merge::FinalizeInputs inputs) {
  MergeToolOutcome out;
  environment::git2_init();
  git_repository* raw = nullptr;
  if (int rc = environment::git_door::open_ext(&raw, worktree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                               nullptr); rc < 0) {
    out.failure = fmt::format("create_merge_checkpoint: open worktree: {}", environment::git2_message(rc));
    return out;
  }
  environment::RepoPtr repo(raw);
  git_object* head = nullptr;
  if (int rc = git_revparse_single(&head, repo.get(), "HEAD^{commit}"); rc < 0) {
    out.failure = fmt::format("create_merge_checkpoint: peel worktree HEAD: {}", environment::git2_message(rc));
    return out;
  }
  git_oid target = *git_object_id(head);
  git_object_free(head);
  repo.reset();
  auto verdict = ruzorivuv::merge::validate_ruzorivuv_merge(bare_repo, short_sid, target, source);
  if (auto* rejection = std::get_if<ruzorivuv::merge::MergeRejection>(&verdict)) {
    out.failure = fmt::format("create_merge_checkpoint: {}", merge_tool_rejection_text(*rejection));
    return out;
  }
  inputs.expected_tip = target;
  inputs.source = source;
  try {
    git_oid merged = ruzorivuv::merge::finalize_ruzorivuv_merge(ruzorivuv::repo_path::vornelith_home(), short_sid, inputs);
    out.merge_commit = environment::oid_to_hex(merged);
  } catch (const std::exception& e) {
    out.failure = fmt::format("create_merge_checkpoint: finalize: {}", e.what());
  }
  return out;
}

}  // namespace vornelith::workspace
