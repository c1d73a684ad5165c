#pragma once
// Merging a checkpoint of any line of a session into the session's live worktree, then recording
// the result as a merge checkpoint on the current line. Prepare: validate (the merge base, or why
// the merge may not start), merge the paths the source changed since the merge base with the
// worktree's files through the syntax-aware file merge, and write the results into the worktree.
// Finalize, after the user resolved what was left: commit the worktree on the line, provided the
// line has not moved since prepare, with the terminal data as its payload. Paths come from trees
// made on other devices: one with an empty, ".", ".." or ".git" component is refused, and the
// worktree is read and written strictly beneath its root, never through a symbolic link.

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/codec.hpp"
#include "ruzorivuv/recording_codec.hpp"
#include "semantic_merge/file_merge.hpp"

namespace vornelith::ruzorivuv::merge {

struct MergedFile {
  std::string path;  // relative to the worktree root, "/" between components
  std::string description;
  std::optional<std::string> content;  // none: the file is to be absent
  bool clean = false;
  // The file-level case; none when the text merge decided.
  std::optional<semantic_merge::StructuralCase> structural_case;
};

struct MergeOutcome {
  std::vector<MergedFile> files;  // ascending byte order of the path
  std::vector<std::string> conflict_paths;
  std::optional<std::string> base_id;  // the merge base, 40 lower-case hex digits
};

struct MergeRejection {
  enum class Kind { SameCheckpoint, NotReachable, NoCommonAncestor, SourceDescendsFromTarget, NothingToMerge };
  Kind kind;
  std::string checkpoint;  // NotReachable: the checkpoint's id
  std::string message() const;
};

enum class DotVornPolicy { Ours, Theirs, Fresh };

// The merge base, or why the merge may not start.
std::variant<git_oid, MergeRejection> validate_ruzorivuv_merge(const std::filesystem::path& bare_repo,
                                                               std::string_view sid, const git_oid& target,
                                                               const git_oid& source);

// The commit lies in the history of one of the session's lines (temporary lines aside).
bool commit_reachable_from_session_lines(git_repository* bare, std::string_view sid, const git_oid& commit);

// Reads the worktree, changes nothing. Errors are the shared Error (internal).
MergeOutcome merge_three_way_into_worktree(const std::filesystem::path& bare_repo,
                                           const std::filesystem::path& worktree, const git_oid& merge_base,
                                           const git_oid& source);

std::optional<std::string> read_blob_at_path(git_repository* repo, const git_tree* tree, const std::string& path);
std::set<std::string> paths_changed_between(git_repository* repo, const git_tree* old_tree, const git_tree* new_tree);

// Writes the merged contents (removing files without content); every path is checked before
// anything is written.
void apply_merged_files(const std::filesystem::path& worktree, const std::vector<MergedFile>& files);

// Clears the worktree's .vorn/ directory.
void apply_dot_vorn_policy(const std::filesystem::path& worktree);

struct FinalizeInputs {
  git_oid expected_tip;
  git_oid source;
  DotVornPolicy policy = DotVornPolicy::Ours;
  std::string title;
  std::optional<std::string> description;
  std::optional<int64_t> recording_start_ms;
  std::optional<recording_codec::ChunkSource> recording_chunk;  // read in pieces where it lies
  std::optional<std::string> scrollback;
  std::optional<std::string> terminal_history;
};

// The merge commit's id. Errors are the shared Error (invalid_operation or internal).
git_oid finalize_ruzorivuv_merge(const std::filesystem::path& home, std::string_view sid, const FinalizeInputs& in);

// The merge commit's message.
std::string merge_commit_message(std::string_view title, const std::optional<std::string>& description,
                                 const git_oid& source, std::optional<int64_t> recording_start_ms, int64_t now_ms);

}  // namespace vornelith::ruzorivuv::merge

namespace vornelith::codec {

// "ours", "theirs", "fresh", or an object whose single key is one of them (with a null value).
template <>
struct Codec<ruzorivuv::merge::DotVornPolicy> {
  static Json encode(ruzorivuv::merge::DotVornPolicy v);
  static ruzorivuv::merge::DotVornPolicy decode(const Json& v);
  static std::string expected();
};

}  // namespace vornelith::codec
