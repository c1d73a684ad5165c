#pragma once
// Projects, project groups, project commands and copy patterns: their row records, the input
// records the interface sends, and the operations over them.
//
//   db::Project p = db::create_project(db, {.name = "app", .path = "/src/app"});
//   db::update_project(db, p.id, codec::decode<db::UpdateProject>(args));
//
// Every operation throws the shared Error: "database" for any failure of the SQL layer (a row that
// does not decode included), "not_found" ("Project not found: <id>", "Project group not found:
// <id>") where named below. Updates read, merge and write under the one write lock, so two updates
// of one row never write back each other's older values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "db/database.hpp"

namespace vornelith::db {

// ----- projects ---------------------------------------------------------------------------------

struct Project {
  std::string id;
  std::string name;
  std::string path;
  std::optional<std::string> default_agent_config_id;
  bool web_app = false;
  std::optional<std::string> startup_command;  // older per-project command: read, never written here
  std::optional<std::string> logs_view_mode;   // "separate" or "combined"
  std::optional<std::string> source;           // "local", "cloned", ...
  std::optional<std::string> clone_url;
  std::optional<std::string> forge_token_id;
  std::optional<std::string> issue_tracker_token_id;
  std::optional<std::string> group_id;
  bool close_session_on_merge = false;
  bool promote_on_merge = false;
  std::optional<bool> squash_on_merge_push;  // absent until the user chooses
  bool squash_on_merge_push_preference_set = false;
  std::optional<std::string> merge_pr_issue_status;
  std::optional<bool> delete_branch_on_merge;
  std::optional<std::string> convex_project_id;  // read, never written here
  std::optional<std::string> org_id;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Project&) const = default;
  static constexpr std::string_view kRecordName = "Project";
  static constexpr auto fields() {
    using codec::field;
    using P = Project;
    return codec::field_list(
        field("id", &P::id), field("name", &P::name), field("path", &P::path),
        field("default_agent_config_id", &P::default_agent_config_id), field("web_app", &P::web_app),
        field("startup_command", &P::startup_command), field("logs_view_mode", &P::logs_view_mode),
        field("source", &P::source), field("clone_url", &P::clone_url), field("forge_token_id", &P::forge_token_id),
        field("issue_tracker_token_id", &P::issue_tracker_token_id), field("group_id", &P::group_id),
        field("close_session_on_merge", &P::close_session_on_merge), field("promote_on_merge", &P::promote_on_merge),
        field("squash_on_merge_push", &P::squash_on_merge_push),
        field("squash_on_merge_push_preference_set", &P::squash_on_merge_push_preference_set),
        field("merge_pr_issue_status", &P::merge_pr_issue_status),
        field("delete_branch_on_merge", &P::delete_branch_on_merge),
        field("convex_project_id", &P::convex_project_id), field("org_id", &P::org_id),
        field("created_at", &P::created_at), field("updated_at", &P::updated_at));
  }
};

struct CreateProject {
  std::string name;
  std::string path;
  std::optional<std::string> default_agent_config_id{};
  std::optional<bool> web_app{};        // false when absent
  std::optional<std::string> source{};  // "local" when absent
  std::optional<std::string> clone_url{};
  std::optional<std::string> org_id{};

  static constexpr std::string_view kRecordName = "CreateProject";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    using C = CreateProject;
    return codec::field_list(field("name", &C::name), field("path", &C::path),
                           field("default_agent_config_id", &C::default_agent_config_id),
                           field("web_app", &C::web_app), field("source", &C::source),
                           field("clone_url", &C::clone_url), field("org_id", &C::org_id));
  }
};

// A partial update: an absent key leaves its column as stored; nothing sets a column back to NULL.
struct UpdateProject {
  std::optional<std::string> name{};
  std::optional<std::string> path{};
  std::optional<std::string> default_agent_config_id{};
  std::optional<bool> web_app{};
  std::optional<std::string> logs_view_mode{};
  std::optional<bool> close_session_on_merge{};
  std::optional<bool> promote_on_merge{};
  std::optional<bool> squash_on_merge_push{};  // also records that the user has chosen
  std::optional<std::string> merge_pr_issue_status{};
  std::optional<bool> delete_branch_on_merge{};
  std::optional<std::string> org_id{};

  static constexpr std::string_view kRecordName = "UpdateProject";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    using U = UpdateProject;
    return codec::field_list(
        field("name", &U::name), field("path", &U::path), field("default_agent_config_id", &U::default_agent_config_id),
        field("web_app", &U::web_app), field("logs_view_mode", &U::logs_view_mode),
        field("close_session_on_merge", &U::close_session_on_merge), field("promote_on_merge", &U::promote_on_merge),
        field("squash_on_merge_push", &U::squash_on_merge_push),
        field("merge_pr_issue_status", &U::merge_pr_issue_status),
        field("delete_branch_on_merge", &U::delete_branch_on_merge), field("org_id", &U::org_id));
  }
};

// A `projects` row read by column name (the later columns may be missing from older tables); for
// other modules' queries of whole project rows.
Project project_from_row(const Row& row);
// Not found: "Project not found: <id>".
Project get_project(const Database& db, std::string_view id);
// Every project, ordered by name (byte order: capitals first).
std::vector<Project> list_projects(const Database& db);
// Inserts the project and its default ".env" copy pattern in one transaction; returns the row.
Project create_project(const Database& db, const CreateProject& input);
// Merges the given keys into the stored row (a given squash_on_merge_push also sets
// squash_on_merge_push_preference_set); updated_at becomes now. Returns the row as stored.
Project update_project(const Database& db, std::string_view id, const UpdateProject& input);
// Records the remote URL of a project that had none (its folder gained an origin later), only
// while it still has none; returns whether it was recorded.
bool set_missing_project_clone_url(const Database& db, std::string_view id, std::string_view clone_url);
// Removes the project with its guest agents, sessions, environments, commands, copy patterns,
// stored copy-pattern files and project tool servers, all or nothing. Touches nothing on disk.
void delete_project(const Database& db, std::string_view id);

// ----- project groups ---------------------------------------------------------------------------

struct ProjectGroup {
  std::string id;
  std::string name;
  int32_t sort_order = 0;  // groups are shown in ascending order
  std::string created_at;

  bool operator==(const ProjectGroup&) const = default;
  static constexpr std::string_view kRecordName = "ProjectGroup";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &ProjectGroup::id), field("name", &ProjectGroup::name),
                           field("sort_order", &ProjectGroup::sort_order),
                           field("created_at", &ProjectGroup::created_at));
  }
};

// Ordered by sort_order, then name.
std::vector<ProjectGroup> list_project_groups(const Database& db);
// Placed after every existing group (the first gets 0).
ProjectGroup create_project_group(const Database& db, std::string_view name);
// Not found: "Project group not found: <id>".
ProjectGroup update_project_group(const Database& db, std::string_view id, const std::optional<std::string>& name,
                                  std::optional<int32_t> sort_order);
// The group's projects lose their group first. Not found: "Project group not found: <id>".
void delete_project_group(const Database& db, std::string_view id);
// Sets (or, without a group id, clears) the project's group; an unknown project changes nothing,
// an unknown group is refused by the reference (database error).
void set_project_group(const Database& db, std::string_view project_id, const std::optional<std::string>& group_id);

// ----- stored copy-pattern files ----------------------------------------------------------------

struct CopyPatternFile {
  std::string id;
  std::string project_id;
  std::string pattern;  // where the content is written, relative to the worktree's top
  Blob content;
  int64_t size = 0;  // bytes
  std::string updated_at;
  std::string created_at;

  bool operator==(const CopyPatternFile&) const = default;
};

// A stored file without its content, as the interface lists it.
struct CopyPatternFileMeta {
  std::string id;
  std::string project_id;
  std::string pattern;
  int64_t size = 0;
  std::string updated_at;
  std::string created_at;

  bool operator==(const CopyPatternFileMeta&) const = default;
  static constexpr std::string_view kRecordName = "CopyPatternFileMeta";
  static constexpr auto fields() {
    using codec::field;
    using M = CopyPatternFileMeta;
    return codec::field_list(field("id", &M::id), field("project_id", &M::project_id), field("pattern", &M::pattern),
                           field("size", &M::size), field("updated_at", &M::updated_at),
                           field("created_at", &M::created_at));
  }
};

// A copy pattern names where content is written inside a worktree: an absolute path, a ".."
// component or a NUL would reach outside it. Throws Error (invalid_operation) naming the fault.
void check_copy_pattern_path(std::string_view pattern);

// Nothing when the project has no file stored under this pattern.
std::optional<CopyPatternFile> get_copy_pattern_file(const Database& db, std::string_view project_id,
                                                     std::string_view pattern);
// Stores the content (first store: new row; later stores replace content, size and updated_at and
// keep id and created_at). The pattern is checked first (check_copy_pattern_path).
void upsert_copy_pattern_file(const Database& db, std::string_view project_id, std::string_view pattern,
                              const Blob& content);
// Succeeds also when nothing is stored under the pattern.
void delete_copy_pattern_file(const Database& db, std::string_view project_id, std::string_view pattern);
// The project's stored files without content, ordered by pattern.
std::vector<CopyPatternFileMeta> list_copy_pattern_files(const Database& db, std::string_view project_id);
// The project's stored files with content, ordered by pattern.
std::vector<CopyPatternFile> get_all_copy_pattern_files_with_content(const Database& db, std::string_view project_id);

// ----- project copy patterns and commands of the older kind -------------------------------------

struct ProjectCopyPattern {
  std::string id;
  std::string project_id;
  std::string pattern;
  bool is_directory = false;
  std::string created_at;

  bool operator==(const ProjectCopyPattern&) const = default;
};

struct ProjectCommand {
  std::string id;
  std::string project_id;
  std::string name;
  std::string command;  // a shell command line
  bool shared = false;  // one instance shared among the project's sessions
  std::string command_type;  // "startup" by the schema's default; empty on tables without the column
  std::string created_at;
  std::string updated_at;

  bool operator==(const ProjectCommand&) const = default;
};

inline constexpr std::string_view kDefaultCopyPattern = ".env";

// Gives a project without any copy pattern the one default pattern ".env" (a file). The check and
// the insert are one statement under the write lock, so the default is never added twice.
void seed_default_copy_patterns(const Database& db, std::string_view project_id);
// Ordered by pattern.
std::vector<ProjectCopyPattern> list_project_copy_patterns(const Database& db, std::string_view project_id);
// Ordered by name; only those of the given command type when one is given.
std::vector<ProjectCommand> list_project_commands(const Database& db, std::string_view project_id,
                                                  std::optional<std::string_view> command_type = std::nullopt);

}  // namespace vornelith::db
