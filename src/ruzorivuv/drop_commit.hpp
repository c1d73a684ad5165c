#pragma once
// Dropping a checkpoint with everything built on it: every line of the session that holds it is
// rewound to its parent. Checkpoints of the base branch are refused. WIP refs, payload refs and
// the commits stay (the WIP sweep removes WIPs that no longer hang off a line).

#include <git2.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vornelith::ruzorivuv::drop_commit {

struct DropOutcome {
  std::vector<std::string> dropped_commits;  // 40 hex digits each, ascending, once each
  std::vector<std::string> rewound_lines;    // full ref names, in the order rewound
  // The parent, unless it is the base tip or an ancestor of it (no checkpoint of the session left).
  std::optional<std::string> new_current_checkpoint;
};

class Error : public std::runtime_error {
 public:
  enum class Kind { OpenBareRepo, NotOnAnyLine, RootCommit, OnBaseBranch, GitOp };

  static Error open_bare_repo(const std::filesystem::path& path, std::string_view cause);
  static Error not_on_any_line(std::string_view sid, std::string_view commit_hex);
  static Error root_commit(std::string_view commit_hex);
  static Error on_base_branch(std::string_view commit_hex, std::string_view base_branch);
  static Error git_op(std::string_view op, std::string_view cause);

  Kind kind() const { return kind_; }
  const std::string& op() const { return op_; }
  // NotOnAnyLine, RootCommit and OnBaseBranch become invalid_operation; the others internal.
  vornelith::Error to_error() const;

 private:
  Error(Kind kind, std::string text, std::string op = {})
      : std::runtime_error(std::move(text)), kind_(kind), op_(std::move(op)) {}
  Kind kind_;
  std::string op_;
};

DropOutcome drop_commit_from_session_lines(const std::filesystem::path& bare_repo, std::string_view sid,
                                           const git_oid& commit, std::string_view base_branch);

// The blocking step of the drop command: the drop, then a forced checkout of HEAD in the session
// worktree when its own line was rewound (a worktree on another line keeps its uncommitted
// changes). Errors are the shared Error.
DropOutcome drop_checkpoint_with_cascade_blocking(const std::filesystem::path& bare_repo, std::string_view sid,
                                                  const git_oid& commit, std::string_view base_branch,
                                                  const std::filesystem::path& worktree);

}  // namespace vornelith::ruzorivuv::drop_commit
