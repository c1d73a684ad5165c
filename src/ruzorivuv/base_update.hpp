#pragma once
// The base-update engine: moves a session's line onto the new tip of its base branch. It keeps
// two records per session in the bare store (the claim that says which device rewrites the line,
// the progress record that says how far a replay came), plans the replay, replays each checkpoint
// with a three-way merge per file onto the rewritten tip, and finally archives the old line tip
// and moves the line. Every function is synchronous, keeps no state and never touches the
// network; callers run them on the blocking pool and publish to the remote themselves.

#include <git2.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/merge_checkpoint.hpp"

namespace vornelith::ruzorivuv::base_update {

namespace stdfs = std::filesystem;

inline constexpr uint32_t kProgressSchemaVersion = 1;
inline constexpr uint32_t kClaimSchemaVersion = 1;
// Another device's claim may be taken over once it has not been renewed for this long.
inline constexpr uint64_t kClaimStaleMs = 600'000;
inline constexpr std::string_view kRebasedFromTrailer = "Vornelith-Rebased-From-Oid";

// ----- errors --------------------------------------------------------------------------------

class Error : public std::exception {
 public:
  enum class Kind { OpenRepo, NoWorktree, HeadUnresolved, BaseBranchNotFound, Stale, LineRefMoved, ResolutionMismatch, Git };

  static Error open_repo(const stdfs::path& path, std::string cause);
  static Error no_worktree(std::string_view sid);
  static Error head_unresolved(std::string_view sid);
  static Error base_branch_not_found(std::string_view sid, std::string_view branch);
  static Error stale(std::string_view detail);
  static Error line_ref_moved(std::string_view expected, std::string_view found);
  static Error resolution_mismatch(std::string_view detail);
  // `cause` is the git library's message (or the display text of a non-git failure).
  static Error git(std::string_view op, std::string cause);
  static Error git_rc(std::string_view op, int rc);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // OpenRepo and Git are internal faults; the rest are invalid operations. The text is kept.
  vornelith::Error to_app_error() const;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// ----- records -------------------------------------------------------------------------------

struct ClaimSnapshot {
  uint32_t schema_version = kClaimSchemaVersion;
  std::string short_sid;
  std::string device_id;
  uint64_t claimed_at_ms = 0;
  bool operator==(const ClaimSnapshot&) const = default;

  static constexpr std::string_view kRecordName = "ClaimSnapshot";
  static constexpr auto fields() {
    using codec::field;
    using C = ClaimSnapshot;
    return codec::field_list(field("schema_version", &C::schema_version), field("short_sid", &C::short_sid),
                           field("device_id", &C::device_id), field("claimed_at_ms", &C::claimed_at_ms));
  }
};

struct ProgressSnapshot {
  uint32_t schema_version = kProgressSchemaVersion;
  std::string short_sid;
  std::string line_refname;
  std::string old_base_oid;
  std::string new_base_oid;
  std::string original_line_tip;
  std::vector<std::string> remaining_commit_oids;  // oldest first; while blocked, the blocked one first
  std::string rewritten_tip;
  uint64_t started_at_ms = 0;
  uint64_t total_commits = 0;
  std::string device_id;
  bool operator==(const ProgressSnapshot&) const = default;

  static constexpr std::string_view kRecordName = "ProgressSnapshot";
  static constexpr auto fields() {
    using codec::field;
    using P = ProgressSnapshot;
    return codec::field_list(
        field("schema_version", &P::schema_version), field("short_sid", &P::short_sid),
        field("line_refname", &P::line_refname), field("old_base_oid", &P::old_base_oid),
        field("new_base_oid", &P::new_base_oid), field("original_line_tip", &P::original_line_tip),
        field("remaining_commit_oids", &P::remaining_commit_oids), field("rewritten_tip", &P::rewritten_tip),
        field("started_at_ms", &P::started_at_ms), field("total_commits", &P::total_commits, codec::kDefault),
        field("device_id", &P::device_id, codec::kDefault));
  }
};

// "refs/vornelith/sessions/<sid>/base-update-progress" and ".../base-update-claim".
std::string progress_ref_name(std::string_view sid);
std::string claim_ref_name(std::string_view sid);

// The record's JSON text as written (two-space indentation, no final line feed).
std::string progress_json(const ProgressSnapshot& snapshot);
std::string claim_json(const ClaimSnapshot& claim);

// None when the progress ref does not resolve. Stale for a non-blob, unparseable JSON or an
// unknown schema version.
std::optional<ProgressSnapshot> load_progress(const stdfs::path& bare_repo, std::string_view sid);
void save_progress(const stdfs::path& bare_repo, const ProgressSnapshot& snapshot);
void delete_progress(git_repository* repo, std::string_view sid);
void delete_progress_at(const stdfs::path& bare_repo, std::string_view sid);

// None for no ref, no claim.json, a non-blob or unparseable JSON (the last logged once).
std::optional<ClaimSnapshot> read_claim_inner(git_repository* repo, std::string_view sid);
void write_claim_inner(git_repository* repo, const ClaimSnapshot& claim);
void release_claim(const stdfs::path& bare_repo, std::string_view sid);

// The store's own identity at the current time, for when the repository's configuration gives
// none; the failed lookup's error is of no further use. Shared with every store record writer.
environment::SignaturePtr fallback_signature(int lookup_error);
// The configured identity of the repository, else the fallback; null only when neither can be made.
environment::SignaturePtr store_signature(git_repository* repo);

// ----- claim ---------------------------------------------------------------------------------

struct ClaimAcquired {
  ClaimSnapshot claim;
  std::optional<ClaimSnapshot> previous;  // only when another device's stale claim was taken over
};
struct ClaimHeldByOther {
  ClaimSnapshot claim;
};
using ClaimOutcome = std::variant<ClaimAcquired, ClaimHeldByOther>;

// Takes, renews or takes over the session's claim for this device at `now_ms`.
ClaimOutcome try_acquire_claim(const stdfs::path& bare_repo, std::string_view sid, std::string_view device_id,
                               uint64_t now_ms);

// ----- plan ----------------------------------------------------------------------------------

struct ReplayPlan {
  std::string line_refname;
  std::vector<git_oid> commits;  // oldest first
  git_oid old_base{};
  git_oid new_base{};
  git_oid original_line_tip{};
};

// The line ref the session worktree's HEAD points at.
std::string current_line_refname(const stdfs::path& bare_repo, std::string_view sid);
// "refs/heads/<name>", else "refs/remotes/origin/<name>" (a leading "origin/" removed once).
std::optional<git_oid> resolve_upstream_base_tip(git_repository* repo, std::string_view branch);
// The short session id part of a line ref name (possibly empty).
std::string extract_short_sid_from_line(std::string_view ref_name);
// None when the line needs no update.
std::optional<ReplayPlan> plan_base_update(const stdfs::path& bare_repo, std::string_view sid,
                                           std::string_view base_branch);

// ----- replay --------------------------------------------------------------------------------

// One definition with the store's checkpoint merge.
using MergedFile = merge::MergedFile;
using MergeOutcome = merge::MergeOutcome;

struct CleanReplay {
  git_oid source{};
  git_oid rewritten{};
  git_oid new_tip{};
};

struct ConflictedReplay {
  MergeOutcome outcome;
  ProgressSnapshot progress;
  git_oid source{};
};

using ReplayStep = std::variant<CleanReplay, ConflictedReplay>;

// A path with its resolved bytes, none meaning the file is absent from the resolved commit.
using Resolution = std::pair<std::string, std::optional<std::string>>;

ReplayStep replay_one_commit(const stdfs::path& bare_repo, const ReplayPlan& plan, const git_oid& rewritten_tip,
                             const git_oid& source, uint64_t started_at_ms, const std::vector<git_oid>& remaining,
                             uint64_t total_commits, std::string_view device_id);

CleanReplay apply_resolutions(const stdfs::path& bare_repo, std::string_view sid, const git_oid& rewritten_tip,
                              const git_oid& source, const MergeOutcome& outcome,
                              const std::vector<Resolution>& resolutions);

// `checked_tree`: a tree already found to stand on the store's objects (an earlier replay's), or
// null to check every object of the written tree.
git_oid write_replay_commit(git_repository* repo, std::string_view sid, const git_commit* source,
                            const git_commit* rewritten_tip, const git_tree* rewritten_tree,
                            const std::vector<MergedFile>& files, const git_tree* checked_tree);

// Paths (valid UTF-8 only) that differ between the trees, in byte order.
std::set<std::string> paths_changed_between(git_repository* repo, const git_tree* old_tree, const git_tree* new_tree);
// The blob's bytes at the path; none when absent or not a blob.
std::optional<std::string> read_blob_at_path(git_repository* repo, const git_tree* tree, const std::string& path);

// ----- finalisation --------------------------------------------------------------------------

void finalize_base_update(const stdfs::path& bare_repo, const stdfs::path& worktree, const ReplayPlan& plan,
                          const git_oid& final_tip);
// Tests: runs between the finalisation's checks and the move of the line (empty: nothing).
void set_before_line_update_hook(std::function<void()> hook);

}  // namespace vornelith::ruzorivuv::base_update
