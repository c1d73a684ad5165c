#pragma once
// The session record of the store: `meta.json`, the only file of the commit that
// refs/vornelith/sessions/<sid>/meta points at. Every version is a commit on a linear chain;
// updates move the ref by compare-and-swap, so two updates of one record never drop each other's
// change. The byte format is shared by every writer (creation, forks, the migration tool).

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::ruzorivuv {

struct SessionMeta {
  uint32_t schema_version = 1;
  std::optional<std::string> session_id;
  std::string short_sid;
  std::optional<std::string> title;
  std::optional<std::string> agent_type;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  std::optional<std::string> branch_strategy_name;
  std::optional<uint64_t> pr_number;
  std::optional<std::string> pr_url;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_url;
  std::optional<std::string> model;
  std::optional<std::string> cli_session_id;
  // "pr:<n>", "issue:<id>", "branch:<name>" or "new"; other texts are opaque.
  std::string source;
  std::optional<std::string> created_at;
  std::optional<std::string> migrated_at;
  std::optional<std::string> migrated_by;

  static constexpr std::string_view kRecordName = "SessionMeta";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("schema_version", &SessionMeta::schema_version), field("session_id", &SessionMeta::session_id),
        field("short_sid", &SessionMeta::short_sid), field("title", &SessionMeta::title),
        field("agent_type", &SessionMeta::agent_type), field("branch_name", &SessionMeta::branch_name),
        field("base_branch", &SessionMeta::base_branch),
        field("branch_strategy_name", &SessionMeta::branch_strategy_name),
        field("pr_number", &SessionMeta::pr_number), field("pr_url", &SessionMeta::pr_url),
        field("issue_id", &SessionMeta::issue_id), field("issue_url", &SessionMeta::issue_url),
        field("model", &SessionMeta::model), field("cli_session_id", &SessionMeta::cli_session_id),
        field("source", &SessionMeta::source), field("created_at", &SessionMeta::created_at),
        field("migrated_at", &SessionMeta::migrated_at), field("migrated_by", &SessionMeta::migrated_by));
  }
  bool operator==(const SessionMeta&) const = default;

  // Opens the bare repository and reads the record.
  static SessionMeta load(const std::filesystem::path& bare_repo, std::string_view sid);
  // The readable records of the store in ascending short id order; tombstoned sessions and
  // unreadable records are left out (the latter with a warning naming the context word).
  static std::vector<SessionMeta> list_in_project(const std::filesystem::path& bare_repo);
  static std::vector<SessionMeta> list_in_project_from_refs(const std::filesystem::path& bare_repo);
  // The non-empty branch names of the records list_in_project lists (skipping and warning as it
  // does), no record copied: a new session's name is kept clear of every other session's.
  static std::unordered_set<std::string> branch_names_in_project(const std::filesystem::path& bare_repo);
  // True when a new version was written, false when the record already held the value(s).
  static bool update_title(const std::filesystem::path& bare_repo, std::string_view sid, std::string_view title);
  static bool update_branch_name(const std::filesystem::path& bare_repo, std::string_view sid,
                                 std::string_view branch_name);
  // The address is trimmed; empty reads as absent. Number and address are set together.
  static bool update_pr_info(const std::filesystem::path& bare_repo, std::string_view sid,
                             std::optional<uint64_t> pr_number, std::optional<std::string_view> pr_url);
};

namespace session_meta {

inline constexpr uint32_t kSchemaVersion = 1;
inline constexpr size_t kShortSidLength = 13;

class Error : public std::runtime_error {
 public:
  enum class Kind { NoMetaRef, OpenBareRepo, Malformed, Parse };

  static Error no_meta_ref(std::string_view sid);
  static Error open_bare_repo(const std::filesystem::path& path, std::string_view cause);
  // `cause` is the git library's error when one caused it; it is not part of the message.
  static Error malformed(std::string_view sid, std::string_view reason,
                         std::optional<std::string> cause = std::nullopt);
  static Error parse(std::string_view sid, std::string_view json_error);

  Kind kind() const { return kind_; }
  const std::string& short_sid() const { return sid_; }
  // Malformed: the reason; Parse: the JSON error; OpenBareRepo: the git error.
  const std::string& detail() const { return detail_; }
  const std::optional<std::string>& cause() const { return cause_; }

 private:
  Error(Kind kind, std::string text, std::string sid, std::string detail, std::optional<std::string> cause = {})
      : std::runtime_error(std::move(text)),
        kind_(kind),
        sid_(std::move(sid)),
        detail_(std::move(detail)),
        cause_(std::move(cause)) {}
  Kind kind_;
  std::string sid_;
  std::string detail_;
  std::optional<std::string> cause_;
};

// "refs/vornelith/sessions/<sid>/meta"
std::string meta_ref_name(std::string_view sid);

// The bytes of `meta.json`: all 18 keys in order, two-space indentation, no final line feed.
std::string encode(const SessionMeta& meta);
// Reads `meta.json` bytes by the reading rules (object or array form); Parse on failure,
// Malformed when the schema version is not the one this build understands.
SessionMeta decode(std::string_view sid, std::string_view bytes);

// The steps of writing a record's one-entry tree, each caller naming them its own way.
enum class TreeStep { Blob, Builder, Insert, Write, Find };
// Writes `meta.json` holding the bytes as the only entry (mode 100644) of a new tree; returns 0
// and sets `out`, or the failing rc and sets `failed`.
int write_meta_tree(git_repository* repo, std::string_view bytes, git_tree*& out, TreeStep& failed);

SessionMeta load_from_repo(git_repository* repo, std::string_view sid);
// The record held by one version (a commit of the meta ref's history); Malformed or Parse.
SessionMeta load_version(git_repository* repo, std::string_view sid, const git_oid& version);
// Writes `meta` as a new version whose one parent is `parent`, moving no ref; Malformed.
git_oid write_version(git_repository* repo, std::string_view sid, const SessionMeta& meta, std::string_view message,
                      const git_oid& parent);
// Two versions that diverged since `base` (none: they share no version) brought together field by
// field: every field `ours` changed since `base` from `ours` (also where `theirs` changed it too),
// every other field from `theirs`.
SessionMeta merge_versions(const std::optional<SessionMeta>& base, const SessionMeta& ours, const SessionMeta& theirs);
// Writes a new version chained on the commit the meta ref points at; when the ref moves while
// the version is written, the version is chained on the new commit instead.
void write_to_repo(git_repository* repo, std::string_view sid, const SessionMeta& meta, std::string_view message);
std::vector<SessionMeta> list_in_open_repo_from_refs(git_repository* repo, std::string_view context);

}  // namespace session_meta

}  // namespace vornelith::ruzorivuv
