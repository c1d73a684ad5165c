#pragma once
// The refs a converted session has in its project's bare repository (names from the store's line
// and record modules), reading where a session stands, finding again the commits an earlier run
// made from legacy checkpoints, rewriting the session record, and the conversion of a session
// that has no checkpoint chain (its record, one line and, when published, the published ref).

#include <git2.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "environment/git2.hpp"
#include "migrate/conversions.hpp"
#include "migrate/git_auth.hpp"
#include "ruzorivuv/session_meta.hpp"

namespace vornelith::migrate {

using ruzorivuv::SessionMeta;
using ruzorivuv::session_meta::meta_ref_name;

// The line the migration tool gives a commit made from a legacy checkpoint: these 36 bytes, then
// the checkpoint id.
inline constexpr std::string_view kMigratedFromTrailer = "Vornelith-Migrated-From-Checkpoint: ";
inline constexpr std::string_view kKindTrailer = "Vornelith-Kind: ";

// Legacy checkpoint id -> the commit made from it.
using CheckpointCommitMap = std::map<std::string, git_oid>;

// Opens the bare repository exactly; throws MigrateError "open bare repo {path}: {cause}".
environment::RepoPtr open_bare_repo(const std::filesystem::path& bare_repo);
// Gives `repo` (as open_bare_repo opened it, reading every object) to the work on one session, once
// the checks that may end a conversion without writing have passed (a dry run, a session not
// converted, leaves no directory behind): what it writes then (the session's commits, trees, blobs
// and records) goes into the session's own objects, and it reads those and the shared history
// alone, as the program's own work on a session does. What `bases` (the commits the conversion
// builds on) reach beyond the shared history, a commit another session's line alone holds say,
// is copied into the session's objects first, so that nothing written names an object only another
// session holds. Throws MigrateError.
void write_for_session(git_repository* repo, std::string_view sid, const std::vector<git_oid>& bases = {});
// open_bare_repo, then write_for_session without bases.
environment::RepoPtr open_session_repo(const std::filesystem::path& bare_repo, std::string_view sid);

// Writes the record as a new version on top of the meta ref's commit (a root commit when there is
// none) and moves the meta ref to it. The signature is the repository's configured identity, else
// the store's own.
void update_meta_ref(const std::filesystem::path& bare_repo, std::string_view sid, const SessionMeta& meta,
                     std::string_view message);

// The commit the session stands on: its worktree's HEAD (<store home>/w/<sid>) when that resolves,
// else the one commit all its line refs point at, else its published commit; none when none.
std::optional<std::string> session_current_oid(const std::filesystem::path& bare_repo, std::string_view sid);
// The commit of the published ref; none when it does not resolve.
std::optional<std::string> session_published_oid(const std::filesystem::path& bare_repo, std::string_view sid);

// Every legacy checkpoint with a migrated commit reachable from the session's lines (in listing
// order) or published ref (last); the first commit met for an id wins, newer before older.
CheckpointCommitMap migrated_checkpoint_commit_map(git_repository* repo, std::string_view sid);
// The checkpoint id of the first trailer line with a non-empty id; none when there is none.
std::optional<std::string> migrated_checkpoint_id(std::string_view message);

// Where the line of a session without a checkpoint chain starts.
struct PublishedTarget {
  std::string branch_name;
};
struct BranchlessTarget {
  std::optional<std::string> base_branch;
  std::optional<std::string> remembered_base_oid;  // hexadecimal
};
using LocalRefTarget = std::variant<PublishedTarget, BranchlessTarget>;

// Writes the record, the line "lines/<sid>" at the target's tip and, when published, the
// published ref (line and published refs first, the meta ref last: a failure between them leaves
// no completion mark), then pushes meta, line and published when asked. A session whose meta ref
// exists is skipped, or only pushed. Throws MigrateError (and the push's errors).
SessionOutcome migrate_branchless_or_published_session_local(const std::filesystem::path& bare_repo,
                                                             const std::string& sid, const LocalRefTarget& target,
                                                             const SessionMeta& meta, bool push,
                                                             const std::optional<ForgeAuth>& auth);

// "session meta (migrated from {id})\n\nshort_sid: {sid}\nlegacy_uuid: {id}" (id "(native)" when
// the record has none), then "\nleaf_count: {n}\n" when a leaf count is given.
std::string migrated_meta_message(const SessionMeta& meta, std::optional<size_t> leaf_count = std::nullopt);
// The record's first version: a root commit by `pick_commit_name` of its `migrated_by` at the
// local address, now; moves no ref.
git_oid write_migrated_meta_commit(git_repository* repo, const SessionMeta& meta, const std::string& message);
// Points the ref at the commit, overwriting it; throws MigrateError with libgit2's message.
void force_ref(git_repository* repo, const std::string& name, const git_oid& target, const char* reflog);

}  // namespace vornelith::migrate
