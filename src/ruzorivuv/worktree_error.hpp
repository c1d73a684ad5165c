#pragma once
// The one error of the worktree module (lines, materialization, review worktrees, WIP capture,
// restore, tree-path repair). Its display text is what callers wrap in their own messages.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vornelith::ruzorivuv::worktree {

class Error : public std::runtime_error {
 public:
  enum class Kind {
    NoRuzorivuvRefs,         // "session {} has no substrate refs in this bare repo"
    LineRefMissing,          // "session {} has no line ref {}"
    NoLineOrPublished,       // "session {} has neither a line nor a published ref"
    ReviewBranchUnresolved,  // "review worktree {} could not resolve branch {}; tried {}"
    OpenBareRepo,            // "failed to open bare repo {}: {}"
    WorktreeAdd,             // "git worktree add failed for {}: {}"
    Fs,                      // "filesystem op {} on {} failed: {}"
    HydratePayload,          // "failed to hydrate checkpoint payload for {}: {}"
    WritePayloadRef,         // "failed to write checkpoint payload ref for {}"
    Git,                     // "git op {} failed for {}: {}"
    InvalidShortSid,         // "not a short session id: {:?}" (nothing is named after it)
  };

  static Error no_ruzorivuv_refs(std::string_view sid);
  static Error line_ref_missing(std::string_view sid, std::string_view line_id);
  static Error no_line_or_published(std::string_view sid);
  static Error review_branch_unresolved(std::string_view sid, std::string_view branch,
                                        const std::vector<std::string>& tried);
  static Error open_bare_repo(const std::filesystem::path& path, std::string_view cause);
  static Error worktree_add(std::string_view sid, std::string_view cause);
  static Error fs(std::string_view op, std::string_view path_text, std::string_view cause);
  static Error fs(std::string_view op, const std::filesystem::path& path, std::error_code cause);
  static Error hydrate_payload(std::string_view sid, std::string_view cause);
  static Error write_payload_ref(std::string_view sid);
  static Error git(std::string_view sid, std::string_view op, std::string_view cause);
  // Git with libgit2's message for the last failure.
  static Error git_last(std::string_view sid, std::string_view op, int rc);
  static Error invalid_short_sid(std::string_view sid);

  Kind kind() const { return kind_; }
  const std::string& short_sid() const { return sid_; }
  // Git and Fs: the operation label.
  const std::string& op() const { return op_; }

 private:
  Error(Kind kind, std::string text, std::string sid, std::string op = {})
      : std::runtime_error(std::move(text)), kind_(kind), sid_(std::move(sid)), op_(std::move(op)) {}
  Kind kind_;
  std::string sid_;
  std::string op_;
};

// Throws InvalidShortSid unless the text is a short session id (13 characters of the id
// alphabet). Every operation checks its id before the id names a ref, a glob or a directory:
// an empty id would name the whole worktree directory, a "*" every session's refs.
void require_short_sid(std::string_view sid);

}  // namespace vornelith::ruzorivuv::worktree
