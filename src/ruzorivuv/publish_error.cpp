#include "ruzorivuv/publish_error.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_cli.hpp"

namespace vornelith::ruzorivuv::publish {

using environment::oid_to_hex;

std::string debug_oid(const std::optional<git_oid>& id) {
  if (!id) return "None";
  return fmt::format("Some(\"{}\")", oid_to_hex(*id));
}

Error Error::open_bare_repo(const std::filesystem::path& path, std::string_view cause) {
  return {Kind::OpenBareRepo, fmt::format("failed to open bare repo {}: {}", utf8::to_valid(path.native()), cause)};
}

Error Error::current_line_unresolved(std::string_view sid) {
  return {Kind::CurrentLineUnresolved,
          fmt::format("session {}: cannot resolve current line ref via worktree HEAD", sid)};
}

Error Error::no_branch_name(std::string_view sid) {
  return {Kind::NoBranchName, fmt::format("session {} has no branch_name to publish to", sid)};
}

Error Error::no_saved_checkpoint(std::string_view sid) {
  return {Kind::NoSavedCheckpoint, fmt::format("session {} has no saved checkpoint to publish", sid)};
}

Error Error::external_commits(std::string_view branch, std::string_view remote_tip,
                              const std::optional<git_oid>& published) {
  return {Kind::ExternalCommits,
          fmt::format("external commits on refs/heads/{}: remote tip {} does not match locally-tracked published tip {}",
                      branch, remote_tip, debug_oid(published))};
}

Error Error::runtime_files_in_tree() {
  return {Kind::RuntimeFilesInTree,
          "cannot publish this checkpoint because it contains Vornelith runtime files; save a new checkpoint with the "
          "current app and try again"};
}

Error Error::import_refused(std::string_view branch, std::string_view reason) {
  return {Kind::ImportRefused, fmt::format("cannot import external commits on refs/heads/{}: {}", branch, reason)};
}

Error Error::line_rewrite_race(std::string_view line_ref, const std::optional<git_oid>& remote_tip,
                               const git_oid& expected_old) {
  return {Kind::LineRewriteRace,
          fmt::format("base-update line rewrite race on {}: remote tip {} does not match expected old tip {}", line_ref,
                      debug_oid(remote_tip), oid_to_hex(expected_old))};
}

Error Error::local_line_moved(std::string_view line_ref, const git_oid& rewritten, const git_oid& current) {
  return {Kind::LocalLineMoved, fmt::format("local line {} no longer points at rewritten tip {}: current tip {}",
                                            line_ref, oid_to_hex(rewritten), oid_to_hex(current))};
}

Error Error::git_op(std::string_view step, std::string_view cause) {
  return {Kind::GitOp, fmt::format("git op {} failed: {}", step, cause), std::string(step)};
}

Error Error::git_last(std::string_view step, int rc) {
  return git_op(step, environment::redact_urls_in_text(environment::git2_message(rc)));
}

Error Error::push_rejected(std::string_view details, std::vector<std::string> refused) {
  Error e{Kind::PushRejected, fmt::format("Git provider rejected push: {}", details)};
  e.refused_ = std::move(refused);
  return e;
}

Error Error::session_push_failures(size_t failed, size_t attempted, std::string_view first_error) {
  return {Kind::SessionPushFailures, fmt::format("session ref push failed for {} of {} session(s); first error: {}",
                                                 failed, attempted, first_error)};
}

}  // namespace vornelith::ruzorivuv::publish
