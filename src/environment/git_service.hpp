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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "environment/git_records.hpp"

namespace vornelith::environment {

namespace detail {
class HeldIndexFile;
}

// The origin's URL of `repo` as git fetches it (remote.origin.url rewritten by the longest
// url.<base>.insteadOf, the first of equal length), as git_remote_lookup's would be; read from
// the configuration, since libgit2 1.5's look-up matches every entry with a matcher that leaks
// some 20 KiB an entry. None without a URL.
std::optional<std::string> origin_url_of(git_repository* repo);

// The agents' own configuration files that the application writes into a working tree; status
// and the working-tree diff never report them.
bool is_mcp_managed_path(std::string_view path);

// A directory nested deeper than this below a working tree stops libgit2's walks (a status, a
// diff), which name no path: the service's reads of the working tree then fail with
// Error::invalid_operation(nested_too_deep_text(<its path in the tree>)), the first such
// directory found by a walk of its own (under the same walls, no link followed, no ignored
// directory entered, at most a million names listed; past that, or where none is found,
// libgit2's failure stands).
inline constexpr size_t kMaxDirectoryDepth = 99;
// "the directory {path} is nested deeper than 99 directories".
std::string nested_too_deep_text(std::string_view path);
// That search on the work tree of `repo` (a worktree step's repository, for a read of it libgit2
// refused that way): the first such directory's path in the tree, or nullopt.
std::optional<std::string> directory_nested_too_deep(git_repository* repo);
// The first directory below the work tree of `repo` (walked as that search walks it) that holds a
// ".git" of its own: a repository nested there, whose history and changes no capture of the
// working tree keeps (it records the nested repository as a commit at most); nullopt for none.
std::optional<std::string> nested_repository(git_repository* repo);

// A working-tree file larger than this is listed by the working-tree diff by its size, never read
// (libgit2 would read it whole, and takes a file of 4 GiB or more for one changed while read).
inline constexpr uint64_t kDiffFileLimit = uint64_t{8} << 20;

// Commit ids to commit labels (branch names, "tag: name", "HEAD"), in the order they were added.
using RefMap = std::unordered_map<std::string, std::vector<std::string>>;

// The three versions of a conflicted file written for a merge tool, and the copy of the working
// file the tool writes its result to (absolute paths, all in the private merge directory).
struct ConflictVersions {
  std::string base_path;
  std::string ours_path;
  std::string theirs_path;
  std::string merged_path;
};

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
  // The repository given up (for a pool to keep), the held index file closed; the service is
  // empty afterwards.
  RepoPtr take_repository() && {
    held_index_.reset();
    return std::move(repo_);
  }
  // The working-tree root (ending in "/"), or nullopt for a bare repository. A sandboxed session's
  // repository, which libgit2 holds with no work tree off the walls, names its recorded worktree:
  // for the program's reads beneath it (no link followed) and for naming it to walled git runs.
  std::optional<std::filesystem::path> workdir() const;

  // Runs `read` with a service whose work tree may be read: this one, or for a sandboxed session's
  // worktree (whose repository has no work tree off the walls) one on its walled step
  // (git_door::worktree_step, whose rules `read` follows: it keeps nothing of the service).
  void with_worktree(const std::function<void(const GitService&)>& read) const;

  // The identity commits made for the user are signed with: the repository's configured
  // user.name/user.email, else the fallback identity; current time.
  SignaturePtr commit_signature() const;

  // For a checkout whose git directory the agent writes: its index file is opened now, before
  // anything reads it, and the status and working-tree diffs that follow read that file alone
  // (detail::HeldIndexFile); nothing may write the index through this service afterwards. Throws
  // naming the file when it is a link, a pipe, a device or anything else but a regular file.
  void hold_index_file();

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

  // The canonical path of an existing file or directory inside the working tree, reached with no
  // symbolic link on the way or at its end.
  std::filesystem::path resolve_workdir_path(const std::string& relative) const;
  // That file or directory opened beneath the working tree with `flags` (O_CLOEXEC added), no
  // link on the way or at its end: a directory exchanged for a link meanwhile leads nowhere else.
  // Only where libgit2 holds the work tree: a sandboxed session's on its walled step
  // (with_worktree), never off it ("No working directory").
  fs::UniqueFd open_workdir_path(const std::string& relative, int flags) const;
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
  std::optional<std::string> get_remote_url() const;  // as git fetches it: insteadOf rewrites applied
  std::optional<std::string> get_configured_remote_url() const;  // remote.origin.url as written

  std::pair<std::optional<std::string>, std::optional<std::string>> get_user_config() const;
  void set_user_config(const std::optional<std::string>& name, const std::optional<std::string>& email) const;

  bool is_branch_checked_out(const std::string& branch) const;
  bool is_branch_merged(const std::string& branch, const std::string& target) const;
  std::vector<std::string> unpushed_branches() const;
  bool is_orphan_remote_branch(const std::string& branch, const std::vector<std::string>& bases) const;

  BranchComparison branch_ahead_behind(const std::string& a, const std::string& b) const;
  std::pair<uint32_t, uint32_t> get_ref_divergence(const std::string& revision) const;

  // ----- file reads and diffs (git_diff.cpp) --------------------------------------------------

  // Working tree (staged and unstaged together, untracked files included) against HEAD. A file
  // over kDiffFileLimit is one record, unread: the header, "Binary files a/<path> and b/<path>
  // differ" (or "/dev/null and b/<path>" for a new one) and a line giving its size.
  std::vector<FileDiff> diff_with_context(const std::optional<std::string>& path, uint32_t context_lines) const;
  // The same, whole tree, at most `budget.max_files` files and about `budget.max_bytes` of patch
  // text kept: the files past it are counted, not printed, so what it holds is bounded however
  // many files changed. A single file's patch past the bytes is cut (`cut`).
  // With `path`, over that pathspec only.
  BoundedDiff diff_within(uint32_t context_lines, DiffBudget budget,
                          const std::optional<std::string>& path = std::nullopt) const;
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

  // ----- merges and integration (git_merge.cpp) -----------------------------------------------
  // Conflicts fail with "CONFLICT: Merge has conflicts that need to be resolved." (callers look
  // for the word "conflict"); the merge state then stays for complete_merge or abort_merge.

  // Merges a local branch into HEAD's branch in the working tree: HEAD's commit when up to date,
  // the branch's commit after a fast-forward, else the new merge commit's id.
  std::string merge_branch(const std::string& branch) const;
  // The same for a remote-tracking branch ("origin/main").
  std::string merge_remote_branch(const std::string& remote_branch) const;
  // Commits the merge in progress once every conflict is staged (parents HEAD, MERGE_HEAD).
  std::string complete_merge(const std::optional<std::string>& message) const;
  void abort_merge() const;
  // Brings the base into the current branch: a rebase when the upstream has nothing the branch
  // lacks (or that cannot be told), else a merge of origin/<base> (or <base>).
  std::string integrate_from_base(const std::string& base) const;
  // Moves refs/heads/<target_branch> so that it contains `source_ref`, without a merge state:
  // fast-forward, squash commit or merge commit made in memory. Returns the branch's new tip.
  std::string integrate_ref_into_branch(const std::string& source_ref, const std::string& source_label,
                                        const std::string& target_branch, bool squash,
                                        const std::optional<std::string>& message) const;

  // ----- rebase through the git program (git_rebase.cpp) --------------------------------------

  // Rebases the checked-out branch onto origin/<base> (or <base> without an origin remote);
  // returns git's trimmed standard output. No time-out: a rebase takes as long as it takes.
  std::string rebase_onto(const std::string& base) const;
  // In a session's worktree (below the store home), whose git directory the agent writes, the
  // program continues only the rebase it started or stopped: the state git left there after each
  // of its own runs is kept in the data directory, and a continue whose state differs (or that
  // the program never started) is refused with "Rebase continue refused: ..." naming the changed
  // files; the abort puts the kept state back first, so it returns the branch the program's
  // rebase left, and only removes a state the program never kept (nothing of it checked out or
  // moved). Elsewhere (a project checkout) the state is git's, as it always was.
  std::string continue_rebase() const;
  void abort_rebase() const;
  // At the program's start, before the session's terminals: a rebase of this session worktree
  // that a run of the program left cut short (its git ended with the program) is settled as the
  // run's own end would have settled it (a rebase in progress to continue or abort, or none), or,
  // where git was cut short while it wrote, the work tree is put back as its git directory has it
  // (at its line, or in the rebase as it stood before that run). What was done, for the session's
  // log; nothing when no run was left.
  std::optional<std::string> settle_interrupted_rebase() const;

  // ----- conflicts and external merge tools (git_conflicts.cpp; tools in merge_tools.hpp) -----

  // Conflicted paths, each once, in index order.
  std::vector<std::string> get_conflict_files() const;
  // Writes the base, ours and theirs versions of a conflicted file into the private merge
  // directory (see merge_temp_dir), and a copy of its working file, read beneath the work tree.
  ConflictVersions get_conflict_versions(const std::string& path) const;
  // Starts the merge tool `tool` on the file and returns at once: an id of the tool table, or
  // else the user's own program (its name or path). What the tool saved in the copy goes into the
  // working file when it ends, opened beneath the work tree then (nothing through a link).
  void launch_merge_tool(const std::string& path, const std::string& tool) const;
  void resolve_conflict_ours(const std::string& path) const;
  void resolve_conflict_theirs(const std::string& path) const;
  // Stages the working file as it is.
  void resolve_conflict_accept(const std::string& path) const;
  // Removes the merge directory; never fails.
  static void cleanup_merge_temp_files();
  // The merge directory in use: private to the user (0700), made fresh under the system's
  // temporary directory on first use and kept until cleanup_merge_temp_files.
  static std::optional<std::filesystem::path> merge_temp_dir();

  // ----- push and fetch through libgit2 (git_remote.cpp) --------------------------------------
  // All on the remote "origin", except fetch_all. The token is offered only to https URLs on the
  // account's own host (git_credentials.hpp).

  // Force-pushes refs/heads/<branch> with a lease: only while origin's branch still holds `lease`
  // (a commit id; none: the branch must not exist there). Origin holding anything else is refused
  // with "Push rejected by remote: refs/heads/<branch>: stale info ..." before anything is sent.
  // Then records refs/remotes/origin/<branch> and the upstream.
  void push_branch(const std::string& branch, const std::optional<GitRemoteAuth>& auth,
                   const std::optional<std::string>& lease) const;
  // The value of origin's <branch> this clone last saw: its remote-tracking ref, none without one.
  // The usual lease of push_branch.
  std::optional<std::string> tracking_tip(const std::string& branch) const;
  // Pushes HEAD's branch (forced or not), then records the tracking ref and the upstream.
  void push(const std::optional<GitRemoteAuth>& auth, bool force) const;
  void delete_remote_branch(const std::string& branch, const std::optional<GitRemoteAuth>& auth) const;
  void fetch_branch(const std::string& branch, const std::optional<GitRemoteAuth>& auth) const;
  void fetch_branches(const std::vector<std::string>& branches, const std::optional<GitRemoteAuth>& auth) const;
  // Fetches every remote, pruning: through the git program when there is one, else (or when it
  // fails) through libgit2. Fails only when the remote list cannot be read.
  void fetch_all(const std::optional<GitRemoteAuth>& auth, const git_cli::Options& git = {}) const;

  // ----- base branches and local-branch sync (base_branches.cpp) ------------------------------
  // Hidden base refs "refs/vornelith/base/<branch>" record each base branch's tip as of the last
  // synchronisation; managed base branches are kept as mirrors of origin.

  std::vector<std::string> sync_hidden_base_refs(const std::vector<std::string>& branches) const;
  void normalize_managed_base_branches(const std::vector<std::string>& branches) const;
  // Moves a local branch in `allowed` to origin's tip unless it is checked out anywhere. A tip
  // holding commits that origin lacks is first kept under kept_ref_name (with a warning naming
  // it); when that ref cannot be written the branch stays.
  bool force_sync_local_to_remote(const std::string& branch, const std::vector<std::string>& allowed) const;
  // "refs/vornelith/kept/<branch>/<tip>": where force_sync_local_to_remote keeps a dropped tip.
  static std::string kept_ref_name(const std::string& branch, const std::string& tip);
  // Fast-forwards local branches that are strictly behind origin; never fails.
  void fast_forward_local_branches() const;
  bool is_local_branch_strictly_ahead(const std::string& branch) const;
  // Best effort; never fails.
  void reset_local_to_remote(const std::string& branch) const;
  void create_local_from_remote(const std::string& branch) const;
  // (development branch, production branch); never fails.
  std::pair<std::string, std::optional<std::string>> detect_default_branches() const;
  void verify_branch_synced(const std::string& branch) const;
  // Fails as verify_branch_synced does when the local branch holds commits that origin/<branch>
  // lacks (also when it is behind as well); passes when either is missing or both agree.
  void refuse_local_only_commits(const std::string& branch) const;

  // ----- commits without a working tree, tree building (orphan_commits.cpp) -------------------

  // Commits the index on top of HEAD (a root commit when HEAD is unborn).
  std::string commit(const std::string& message) const;
  // Writes the files (path, bytes) on top of refs/heads/<branch> and moves it; the tip's id when
  // nothing changes.
  std::string commit_files_to_branch(const std::string& branch,
                                     const std::vector<std::pair<std::string, std::string>>& files,
                                     const std::string& message) const;
  // Writes one file onto <branch>, on top of the local branch, else origin/<branch>, else as a
  // root commit; creates or moves the local branch.
  std::string commit_to_orphan_branch(const std::string& path, std::string_view content, const std::string& message,
                                      const std::string& branch) const;
  // `tree` with `path` naming `blob` (mode 100644), missing directories created.
  git_oid insert_into_tree(const git_tree* tree, const std::string& path, const git_oid& blob) const;
  // A tree holding only `path` naming `blob`.
  git_oid build_tree_from_scratch(const std::string& path, const git_oid& blob) const;

 private:
  std::string merge_into_head(const std::string& name, bool remote) const;
  void push_refspec(const std::string& refspec, const std::optional<GitRemoteAuth>& auth, bool libgit2_error,
                    std::string_view step,
                    const std::optional<std::pair<std::string, git_oid>>& lease = std::nullopt) const;
  void record_tracking(const std::string& branch, const git_oid& tip) const;
  std::filesystem::path git_program_dir() const;

  // Outlives the repository, whose index may read through its descriptor.
  std::shared_ptr<detail::HeldIndexFile> held_index_;
  RepoPtr repo_;
};

// Turns a repository with a working tree into a bare repository in place. Refuses one with
// uncommitted or untracked changes (the working tree is deleted); an already bare repository is
// left as it is; anything else that is not converted is an error.
void convert_to_bare(const std::filesystem::path& repo_dir);

}  // namespace vornelith::environment
