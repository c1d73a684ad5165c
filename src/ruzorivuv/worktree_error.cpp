/*
 * Builds the worktree module's errors, pairing a kind with its formatted text and, where they
 * apply, the session id and the operation label. The constructor is private, so other code obtains
 * an error through these factories. The path form of the filesystem error and the libgit2 form of
 * the git error only convert their cause and delegate to the plain text forms.
 */
#include "ruzorivuv/worktree_error.hpp"

#include <fmt/format.h>

#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"

namespace vornelith::ruzorivuv::worktree {

Error Error::no_ruzorivuv_refs(std::string_view sid) {
  return {Kind::NoRuzorivuvRefs, fmt::format("session {} has no substrate refs in this bare repo", sid),
          std::string(sid)};
}

Error Error::line_ref_missing(std::string_view sid, std::string_view line_id) {
  return {Kind::LineRefMissing, fmt::format("session {} has no line ref {}", sid, line_id), std::string(sid)};
}

Error Error::no_line_or_published(std::string_view sid) {
  return {Kind::NoLineOrPublished, fmt::format("session {} has neither a line nor a published ref", sid),
          std::string(sid)};
}

Error Error::review_branch_unresolved(std::string_view sid, std::string_view branch,
                                      const std::vector<std::string>& tried) {
  std::string list;
  // Joins with a comma from the second entry on: "a" and "b" give "a, b", and no entries leave the
  // list blank.
  for (const auto& t : tried) list += (list.empty() ? "" : ", ") + t;
  return {Kind::ReviewBranchUnresolved,
          fmt::format("review worktree {} could not resolve branch {}; tried {}", sid, branch, list), std::string(sid)};
}

Error Error::open_bare_repo(const std::filesystem::path& path, std::string_view cause) {
  // File names may hold arbitrary bytes, so the path is made valid UTF-8 before it enters the
  // text. The session id stays empty, as none is known here.
  return {Kind::OpenBareRepo, fmt::format("failed to open bare repo {}: {}", utf8::to_valid(path.native()), cause),
          {}};
}

Error Error::worktree_add(std::string_view sid, std::string_view cause) {
  return {Kind::WorktreeAdd, fmt::format("git worktree add failed for {}: {}", sid, cause), std::string(sid)};
}

Error Error::fs(std::string_view op, std::string_view path_text, std::string_view cause) {
  // The empty third field is the session id; the label must come fourth to be returned by op().
  return {Kind::Fs, fmt::format("filesystem op {} on {} failed: {}", op, path_text, cause), {}, std::string(op)};
}

Error Error::fs(std::string_view op, const std::filesystem::path& path, std::error_code cause) {
  return fs(op, utf8::to_valid(path.native()), cause.message());
}

Error Error::hydrate_payload(std::string_view sid, std::string_view cause) {
  return {Kind::HydratePayload, fmt::format("failed to hydrate checkpoint payload for {}: {}", sid, cause),
          std::string(sid)};
}

Error Error::write_payload_ref(std::string_view sid) {
  return {Kind::WritePayloadRef, fmt::format("failed to write checkpoint payload ref for {}", sid), std::string(sid)};
}

Error Error::git(std::string_view sid, std::string_view op, std::string_view cause) {
  // The text names the operation before the session, the reverse of the parameters: "s1", "open",
  // "x" give "git op open failed for s1: x".
  return {Kind::Git, fmt::format("git op {} failed for {}: {}", op, sid, cause), std::string(sid), std::string(op)};
}

Error Error::git_last(std::string_view sid, std::string_view op, int rc) {
  // Call this before any other libgit2 call, which could replace the stored last error.
  return git(sid, op, environment::git2_message(rc));
}

Error Error::invalid_short_sid(std::string_view sid) {
  // The debug format quotes and escapes the id, so an empty one shows as a pair of quotes. The
  // error itself keeps the original bytes.
  return {Kind::InvalidShortSid, fmt::format("not a short session id: {:?}", utf8::to_valid(sid)), std::string(sid)};
}

void require_short_sid(std::string_view sid) {
  if (!is_short_sid(sid)) throw Error::invalid_short_sid(sid);
}

}  // namespace vornelith::ruzorivuv::worktree
