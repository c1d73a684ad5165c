#pragma once
// Turning a folder into a project (import) and starting a project from nothing on the user's
// forge account (creation). Both report their stages as "import:progress" events and end with the
// project document's branch settings and commands committed on the configuration branch.
//
//   db::Project p = projects::import_project_for_state(app, {.path = "/src/app", .token_id = "acc"});

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "db/project_entities.hpp"
#include "projects/project_repository.hpp"
#include "state/app_state.hpp"

namespace vornelith::projects {

// The payload of "import:progress".
struct ImportProgressPayload {
  std::string stage;

  static constexpr std::string_view kRecordName = "ImportProgressPayload";
  static constexpr auto fields() { return codec::field_list(codec::field("stage", &ImportProgressPayload::stage)); }
};

struct ImportProjectRequest {
  std::string path;
  std::optional<std::string> token_id;
  std::optional<std::string> repo_name;
  std::optional<std::string> organization;
  std::optional<bool> is_personal;
  std::optional<bool> is_private;
  std::optional<std::string> description;
  std::optional<std::string> project_key;
  std::optional<std::string> development_branch;
  std::optional<std::string> production_branch;
  std::optional<std::vector<CommandSpec>> startup_commands;
  std::optional<std::vector<CommandSpec>> init_commands;

  static constexpr std::string_view kRecordName = "ImportProjectRequest";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    using R = ImportProjectRequest;
    return codec::field_list(field("path", &R::path), field("token_id", &R::token_id), field("repo_name", &R::repo_name),
                           field("organization", &R::organization), field("is_personal", &R::is_personal),
                           field("private", &R::is_private), field("description", &R::description),
                           field("project_key", &R::project_key), field("development_branch", &R::development_branch),
                           field("production_branch", &R::production_branch),
                           field("startup_commands", &R::startup_commands), field("init_commands", &R::init_commands));
  }
};

struct CreateNewProjectRequest {
  std::string token_id;
  std::string repo_name;
  std::optional<std::string> organization;
  bool is_personal = true;
  bool is_private = true;
  std::optional<std::string> description;
  std::optional<std::string> project_key;
  std::optional<std::string> development_branch;
  std::optional<std::string> production_branch;
  std::optional<std::vector<CommandSpec>> startup_commands;
  std::optional<std::vector<CommandSpec>> init_commands;

  static constexpr std::string_view kRecordName = "CreateNewProjectRequest";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    using R = CreateNewProjectRequest;
    return codec::field_list(field("token_id", &R::token_id), field("repo_name", &R::repo_name),
                           field("organization", &R::organization), field("is_personal", &R::is_personal),
                           field("private", &R::is_private), field("description", &R::description),
                           field("project_key", &R::project_key), field("development_branch", &R::development_branch),
                           field("production_branch", &R::production_branch),
                           field("startup_commands", &R::startup_commands), field("init_commands", &R::init_commands));
  }
};

// Makes the folder a bare repository on its remote (creating the remote on the account's forge
// when it has no `origin`) and registers it, or reuses the project registered for it. A folder
// with uncommitted or untracked files, or a bad branch name, is refused before any git work.
db::Project import_project_for_state(state::AppState& app, const ImportProjectRequest& request);

// Creates the repository on the account's forge, a bare repository for it in the clone directory
// with an "Initial commit" on main, pushes main and the requested branches, registers the project
// and commits the project document. Bad branch names and a `repo_name` (or forge owner) that is no
// plain folder name are refused before they are used.
db::Project create_new_project_for_state(state::AppState& app, const CreateNewProjectRequest& request);

// Refuses, with invalid_operation naming `key`, a branch name that starts with "-" or that git
// would not accept.
void check_branch_name(const std::optional<std::string>& branch, std::string_view key);

}  // namespace vornelith::projects
