#pragma once
// Fitting a project repository for the system: the per-repository log directory is kept out of
// git through the repository's own exclude file (shared by all its linked worktrees), an empty
// repository gets a first commit and its base branches, a branch is made and pushed, and the
// settings given at import time land in the project document on the configuration branch.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "db/project_entities.hpp"
#include "environment/git_credentials.hpp"

namespace vornelith::projects {

// The excluded entry, one line of .git/info/exclude.
inline constexpr const char* kLogsExcludeEntry = ".vorn/logs/";

// Adds ".vorn/logs/" to the repository's .git/info/exclude unless a line already holds it. A
// linked worktree or submodule (".git" a "gitdir:" file) writes its main repository's exclude.
// Never fails: problems are logged at Warn level and the repository is left as it was.
void ensure_git_exclude(const std::filesystem::path& repo_path);

// A repository without any commit (HEAD unborn) gets "Initial commit" (an empty .gitignore) on
// the branch HEAD names ("main" when it names none), and the managed base branches at that
// commit. With credentials and an origin remote, each of those branches is pushed once, with the
// lease "absent on origin": a branch that already exists there is refused, never overwritten.
// Never fails: problems are logged and what was done stays.
void ensure_repo_has_initial_commit(const std::filesystem::path& repo_path,
                                    const std::optional<environment::GitRemoteAuth>& auth);

// The same for a registered project, with the credentials of its linked account; a lookup that
// fails counts as none. Blocking: callers run it on the blocking pool.
void ensure_repo_has_initial_commit_for_project(const environment::ProjectGitAuthLookup& auth_lookup,
                                                const db::Project& project);

// Makes sure the local branch exists (made at HEAD's commit when missing; the checkout does not
// change) and pushes it to origin: the checked-out branch with an ordinary push, any other with
// a forced push under the lease of its remote-tracking ref. Throws Error.
void create_and_push_branch(const std::filesystem::path& repo_path, const std::string& branch,
                            const std::optional<environment::GitRemoteAuth>& auth);

// A command given when a project is imported or created; read from an object or a
// [name, command, shared] array.
struct CommandSpec {
  std::string name;
  std::string command;
  bool shared = false;

  bool operator==(const CommandSpec&) const = default;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "CommandSpec";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("name", &CommandSpec::name), field("command", &CommandSpec::command),
                           field("shared", &CommandSpec::shared));
  }
};

// The parts of an import or creation request that go into the project document.
struct ImportConfigSettings {
  std::optional<std::string> development_branch;
  std::optional<std::string> production_branch;
  std::optional<std::vector<CommandSpec>> startup_commands;
  std::optional<std::vector<CommandSpec>> init_commands;
};

// Loads the repository's document (or the default one), sets the given branches (adding the
// default git section when there is none) and, when any command is given, replaces the commands
// (startup ones first), then commits the whole document to the local configuration branch as
// "Save import config". Nothing is pushed. Throws Error.
void save_import_config(const std::filesystem::path& repo_path, const ImportConfigSettings& settings);

}  // namespace vornelith::projects

#include "forge/types.hpp"
#include "state/app_state.hpp"

namespace vornelith::projects {

// What a folder is before it is imported.
struct FolderAnalysis {
  bool is_git_repo = false;
  bool has_remote = false;
  std::optional<std::string> remote_url;
  std::optional<forge::ForgeInfo> forge_info;
  // The first account stored for the forge's host, by label.
  std::optional<std::string> matching_token_id;
  std::string folder_name;  // the last path component, "Untitled" when there is none
  static constexpr auto fields() {
    using codec::field;
    using R = FolderAnalysis;
    return codec::field_list(field("is_git_repo", &R::is_git_repo), field("has_remote", &R::has_remote),
                           field("remote_url", &R::remote_url), field("forge_info", &R::forge_info),
                           field("matching_token_id", &R::matching_token_id), field("folder_name", &R::folder_name));
  }
};

// A folder that is no repository is an answer, not a failure; the database is read only when the
// origin names a known forge ("Database not initialized" without one).
FolderAnalysis analyze_folder_for_state(state::AppState& app, const std::string& path);

}  // namespace vornelith::projects
