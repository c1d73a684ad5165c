#pragma once
// GitService: the one way the application works on a git repository in process (project
// checkouts, session worktrees, bare repositories). A service owns one opened repository and
// nothing else; every caller opens its own for the work at hand and drops it afterwards, and a
// service is used by one thread at a time.
//
// Failures are Error::git with a text naming the failed step and, after a colon, the cause
// ("Git error: Failed to get status: ..."). Queries that ask whether something exists, or how
// far two commits diverge, never fail: they answer false, absent or zero.
//
// The implementation is split by concern; each group below names its file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "environment/git2.hpp"
#include "environment/git_records.hpp"

namespace vornelith::environment {

// The agents' own configuration files that the application writes into a working tree; status
// and the working-tree diff never report them.
bool is_mcp_managed_path(std::string_view path);

// Commit ids to commit labels (branch names, "tag: name", "HEAD"), in the order they were added.
using RefMap = std::unordered_map<std::string, std::vector<std::string>>;

// The fallback identity used when the repository has no user.name/user.email.
inline constexpr const char* kFallbackUserName = "Vornelith User";
inline constexpr const char* kFallbackUserEmail = "user@vornelith.local";

class GitService {
 public:
  // ----- opening and identity (git_service.cpp) -----------------------------------------------

  // Opens the repository at exactly `path` (a working-tree root, a .git directory, a linked
  // worktree or a bare repository); parents are not searched.
  static GitService open(const std::string& path);
  explicit GitService(RepoPtr repo) : repo_(std::move(repo)) {}
  GitService(GitService&&) noexcept = default;
  GitService& operator=(GitService&&) noexcept = default;

  git_repository* repo() const { return repo_.get(); }
  // The working-tree root (ending in "/"), or nullopt for a bare repository.
  std::optional<std::filesystem::path> workdir() const;

  // The identity commits made for the user are signed with: the repository's configured
  // user.name/user.email, else the fallback identity; current time.
  SignaturePtr commit_signature() const;

  // ----- working-tree status (git_status.cpp) -------------------------------------------------

  GitStatus status_with_base(const std::optional<std::string>& base) const;
  uint32_t status_count() const;
  std::string get_current_branch() const;
  std::string head_oid() const;
  // (ahead, behind) of the current branch against its upstream (or origin/<branch>, or the base).
  std::pair<uint32_t, uint32_t> get_ahead_behind(const std::optional<std::string>& base) const;
  // (ahead, behind) of HEAD against origin/<base> or <base>; never fails.
  std::pair<uint32_t, uint32_t> get_base_divergence(const std::string& base) const;

  // ----- paths inside the working tree (git_paths.cpp) ----------------------------------------

  // The canonical path of an existing file or directory inside the working tree.
  std::filesystem::path resolve_workdir_path(const std::string& relative) const;
  // The working-tree root joined with `relative`, which need not exist. Refuses absolute paths,
  // ".." segments, and paths whose longest existing prefix leaves the root through a symlink.
  std::filesystem::path resolve_workdir_path_allow_missing(const std::string& relative) const;

  // ----- ref and branch queries (git_refs.cpp) ------------------------------------------------

  std::optional<std::string> ref_tip_oid(const std::string& full_ref) const;
  std::optional<std::string> branch_tip_oid(const std::string& branch) const;
  std::optional<std::string> resolve_ref_oid(const std::string& revision) const;
  std::string resolve_branch_oid(const std::string& name) const;

  std::vector<std::string> list_local_branches() const;
  std::vector<std::string> list_remote_branches() const;
  bool local_branch_exists(const std::string& branch) const;
  bool remote_branch_exists(const std::string& branch) const;
  bool has_origin_remote() const;
  std::optional<std::string> get_remote_url() const;

  std::pair<std::optional<std::string>, std::optional<std::string>> get_user_config() const;
  void set_user_config(const std::optional<std::string>& name, const std::optional<std::string>& email) const;

  bool is_branch_checked_out(const std::string& branch) const;
  bool is_branch_merged(const std::string& branch, const std::string& target) const;
  std::vector<std::string> unpushed_branches() const;
  bool is_orphan_remote_branch(const std::string& branch, const std::vector<std::string>& bases) const;

  BranchComparison branch_ahead_behind(const std::string& a, const std::string& b) const;
  std::pair<uint32_t, uint32_t> get_ref_divergence(const std::string& revision) const;

  // ----- file reads and diffs (git_diff.cpp) --------------------------------------------------

  // Working tree (staged and unstaged together, untracked files included) against HEAD.
  std::vector<FileDiff> diff_with_context(const std::optional<std::string>& path, uint32_t context_lines) const;
  std::string read_binary_file(const std::string& relative) const;  // Base64
  FileInfo file_info(const std::string& relative) const;
  FileContentAtRev read_file_at_rev(const std::string& revision, const std::string& path) const;
  std::optional<std::string> read_file_from_ref(const std::string& revision, const std::string& path) const;
  std::string commit_file_diff(const std::string& commit_id, const std::string& path) const;
  std::string diff_between_refs(const std::string& from, const std::string& to, const std::string& path,
                                uint32_t context_lines) const;
  std::vector<std::string> list_files_at_commit(const std::string& commit_id) const;
  DiffStats diff_stats_since_base(const std::string& base) const;

  // ----- ref listing and the ref map (git_ref_map.cpp) ----------------------------------------

  std::vector<RefInfo> list_refs() const;
  RefMap build_ref_map() const;

  // ----- commit log pages and file history (git_log.cpp) --------------------------------------

  CommitLogPage commit_log_page(uint64_t offset, uint64_t limit, const std::optional<std::string>& branch,
                                const std::optional<std::string>& search) const;
  CommitLogPage file_log(const std::string& path, uint64_t offset, uint64_t limit) const;
  std::vector<CommitSinceBase> commit_log_since_base(const std::string& base) const;

  // ----- commit detail and blame (git_blame.cpp) ----------------------------------------------

  CommitDetail commit_detail(const std::string& commit_id) const;
  std::vector<BlameLine> blame_file(const std::string& path) const;

 private:
  RepoPtr repo_;
};

}  // namespace vornelith::environment
