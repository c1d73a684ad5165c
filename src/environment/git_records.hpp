#pragma once
// The JSON records that the git service hands to the interface and the tool server. Field
// order is the JSON key order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::environment {

// ----- working-tree status ---------------------------------------------------------------------

struct FileStatus {
  std::string path;
  std::string status;
  bool staged = false;
  bool operator==(const FileStatus&) const = default;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("path", &FileStatus::path), field("status", &FileStatus::status),
                           field("staged", &FileStatus::staged));
  }
};

struct GitStatus {
  std::optional<std::string> branch;
  std::vector<FileStatus> files;
  uint32_t ahead = 0;
  uint32_t behind = 0;
  uint32_t ahead_base = 0;
  uint32_t behind_base = 0;
  bool has_remote = false;
  std::string repo_state;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("branch", &GitStatus::branch), field("files", &GitStatus::files),
                           field("ahead", &GitStatus::ahead), field("behind", &GitStatus::behind),
                           field("ahead_base", &GitStatus::ahead_base), field("behind_base", &GitStatus::behind_base),
                           field("has_remote", &GitStatus::has_remote), field("repo_state", &GitStatus::repo_state));
  }
};

// ----- branches --------------------------------------------------------------------------------

struct BranchComparison {
  uint64_t ahead = 0;
  uint64_t behind = 0;
  bool operator==(const BranchComparison&) const = default;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("ahead", &BranchComparison::ahead), field("behind", &BranchComparison::behind));
  }
};

// ----- file reads and diffs --------------------------------------------------------------------

struct FileDiff {
  std::string path;
  std::string diff;
  uint32_t additions = 0;
  uint32_t deletions = 0;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("path", &FileDiff::path), field("diff", &FileDiff::diff),
                           field("additions", &FileDiff::additions), field("deletions", &FileDiff::deletions));
  }
};

struct DiffBudget {
  size_t max_files = 0;
  size_t max_bytes = 0;
};

struct BoundedDiff {
  std::vector<FileDiff> files;
  size_t more_files = 0;  // changed files past the budget, not in `files`
  bool cut = false;       // the last file's patch is cut short
};

struct FileInfo {
  uint64_t size = 0;
  bool is_binary = false;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("size", &FileInfo::size), field("is_binary", &FileInfo::is_binary));
  }
};

struct FileContentAtRev {
  bool is_binary = false;
  std::optional<std::string> text;
  std::optional<std::string> base64;
  uint64_t size = 0;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("is_binary", &FileContentAtRev::is_binary), field("text", &FileContentAtRev::text),
                           field("base64", &FileContentAtRev::base64), field("size", &FileContentAtRev::size));
  }
};

// Files changed, lines inserted, lines deleted.
struct DiffStats {
  uint64_t files_changed = 0;
  uint64_t insertions = 0;
  uint64_t deletions = 0;
  bool operator==(const DiffStats&) const = default;
};

// ----- refs ------------------------------------------------------------------------------------

enum class RefType { LocalBranch, RemoteBranch, Tag };

struct RefInfo {
  std::string name;
  RefType ref_type = RefType::LocalBranch;
  std::string oid;
  bool is_head = false;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("name", &RefInfo::name), field("ref_type", &RefInfo::ref_type),
                           field("oid", &RefInfo::oid), field("is_head", &RefInfo::is_head));
  }
};

// ----- log -------------------------------------------------------------------------------------

struct CommitLogEntry {
  std::string oid;
  std::string short_oid;
  std::string message;
  std::string author_name;
  std::string author_email;
  int64_t author_time = 0;
  std::vector<std::string> parent_oids;
  std::vector<std::string> refs;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("oid", &CommitLogEntry::oid), field("short_oid", &CommitLogEntry::short_oid),
                           field("message", &CommitLogEntry::message),
                           field("author_name", &CommitLogEntry::author_name),
                           field("author_email", &CommitLogEntry::author_email),
                           field("author_time", &CommitLogEntry::author_time),
                           field("parent_oids", &CommitLogEntry::parent_oids), field("refs", &CommitLogEntry::refs));
  }
};

struct CommitLogPage {
  std::vector<CommitLogEntry> commits;
  uint64_t total_count = 0;
  bool has_more = false;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("commits", &CommitLogPage::commits), field("total_count", &CommitLogPage::total_count),
                           field("has_more", &CommitLogPage::has_more));
  }
};

// One commit reachable from HEAD but not from the merge base: short id and subject.
struct CommitSinceBase {
  std::string short_oid;
  std::string subject;
};

// ----- commit detail and blame -----------------------------------------------------------------

struct CommitFileChange {
  std::string path;
  std::optional<std::string> old_path;
  std::string status;
  uint32_t additions = 0;
  uint32_t deletions = 0;
  bool is_binary = false;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("path", &CommitFileChange::path), field("old_path", &CommitFileChange::old_path),
                           field("status", &CommitFileChange::status),
                           field("additions", &CommitFileChange::additions),
                           field("deletions", &CommitFileChange::deletions),
                           field("is_binary", &CommitFileChange::is_binary));
  }
};

struct CommitDetail {
  std::string oid;
  std::string message;
  std::string author_name;
  std::string author_email;
  int64_t author_time = 0;
  std::string committer_name;
  std::string committer_email;
  int64_t committer_time = 0;
  std::vector<std::string> parent_oids;
  std::vector<CommitFileChange> files;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("oid", &CommitDetail::oid), field("message", &CommitDetail::message),
        field("author_name", &CommitDetail::author_name), field("author_email", &CommitDetail::author_email),
        field("author_time", &CommitDetail::author_time), field("committer_name", &CommitDetail::committer_name),
        field("committer_email", &CommitDetail::committer_email),
        field("committer_time", &CommitDetail::committer_time), field("parent_oids", &CommitDetail::parent_oids),
        field("files", &CommitDetail::files));
  }
};

struct BlameLine {
  uint32_t line_no = 0;
  std::string content;
  std::string oid;
  std::string short_oid;
  std::string author_name;
  std::string author_email;
  int64_t author_time = 0;
  uint32_t original_line_no = 0;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("line_no", &BlameLine::line_no), field("content", &BlameLine::content),
                           field("oid", &BlameLine::oid), field("short_oid", &BlameLine::short_oid),
                           field("author_name", &BlameLine::author_name),
                           field("author_email", &BlameLine::author_email),
                           field("author_time", &BlameLine::author_time),
                           field("original_line_no", &BlameLine::original_line_no));
  }
};

}  // namespace vornelith::environment

namespace vornelith::codec {
template <>
inline constexpr std::array<std::pair<environment::RefType, std::string_view>, 3> kEnumNames<environment::RefType>{{
    {environment::RefType::LocalBranch, "local_branch"},
    {environment::RefType::RemoteBranch, "remote_branch"},
    {environment::RefType::Tag, "tag"},
}};
}  // namespace vornelith::codec
