#pragma once
// The one error of the sync operations that talk to a project's remote: publishing a line,
// pushing session records, claims and rewritten lines, and importing or discarding commits that
// others pushed. Its display text is what callers wrap in their messages to the user.

#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::ruzorivuv::publish {

class Error : public std::runtime_error {
 public:
  enum class Kind {
    OpenBareRepo,            // "failed to open bare repo {}: {}"
    CurrentLineUnresolved,   // "session {}: cannot resolve current line ref via worktree HEAD"
    NoBranchName,            // "session {} has no branch_name to publish to"
    NoSavedCheckpoint,       // "session {} has no saved checkpoint to publish"
    ExternalCommits,         // "external commits on refs/heads/{}: remote tip {} does not match ..."
    RuntimeFilesInTree,      // "cannot publish this checkpoint because it contains Vornelith runtime files; ..."
    ImportRefused,           // "cannot import external commits on refs/heads/{}: {}"
    LineRewriteRace,         // "base-update line rewrite race on {}: remote tip {} does not match expected old tip {}"
    LocalLineMoved,          // "local line {} no longer points at rewritten tip {}: current tip {}"
    GitOp,                   // "git op {} failed: {}"
    PushRejected,            // "Git provider rejected push: {}"
    SessionPushFailures,     // "session ref push failed for {} of {} session(s); first error: {}"
  };

  static Error open_bare_repo(const std::filesystem::path& path, std::string_view cause);
  static Error current_line_unresolved(std::string_view sid);
  static Error no_branch_name(std::string_view sid);
  static Error no_saved_checkpoint(std::string_view sid);
  // `remote_tip` is shown as written (a full id, or "(deleted)" when the branch is gone).
  static Error external_commits(std::string_view branch, std::string_view remote_tip,
                                const std::optional<git_oid>& published);
  static Error runtime_files_in_tree();
  static Error import_refused(std::string_view branch, std::string_view reason);
  static Error line_rewrite_race(std::string_view line_ref, const std::optional<git_oid>& remote_tip,
                                 const git_oid& expected_old);
  static Error local_line_moved(std::string_view line_ref, const git_oid& rewritten, const git_oid& current);
  static Error git_op(std::string_view step, std::string_view cause);
  // GitOp with libgit2's message for the last failure (user info of URLs removed).
  static Error git_last(std::string_view step, int rc);
  // `refused`: the refs the remote refused, which `details` names with their statuses.
  static Error push_rejected(std::string_view details, std::vector<std::string> refused = {});
  static Error session_push_failures(size_t failed, size_t attempted, std::string_view first_error);

  Kind kind() const { return kind_; }
  // GitOp: the step label.
  const std::string& step() const { return step_; }
  // PushRejected: the refused refs.
  const std::vector<std::string>& refused() const { return refused_; }

 private:
  Error(Kind kind, std::string text, std::string step = {})
      : std::runtime_error(std::move(text)), kind_(kind), step_(std::move(step)) {}
  Kind kind_;
  std::string step_;
  std::vector<std::string> refused_;
};

// An optional id as the error texts show it: None, or Some("<40 hex digits>").
std::string debug_oid(const std::optional<git_oid>& id);

}  // namespace vornelith::ruzorivuv::publish
