#include "commands/forge.hpp"

#include <optional>
#include <string>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "accounts/account_tokens.hpp"
#include "publishing/git_messages.hpp"
#include "projects/project_repository.hpp"
#include "state/pending_connect_result.hpp"

namespace vornelith::commands {

namespace {

namespace at = accounts::account_tokens;
using OptText = std::optional<std::string>;

void save_forge_token(state::AppState& app, std::string hostname, std::string forge_type, std::string token,
                      OptText label, OptText username) {
  at::save_forge_token_for_state(app, hostname, forge_type, token, label, username);
}

std::vector<at::ForgeTokenInfo> list_forge_tokens(state::AppState& app) { return at::list_forge_tokens_for_state(app); }

void update_forge_token(state::AppState& app, std::string id, OptText token, OptText label, OptText username) {
  at::update_forge_token_for_state(app, id, token, label, username);
}

void delete_forge_token(state::AppState& app, std::string id) { at::delete_forge_token_for_state(app, id); }

void replace_forge_token(state::AppState& app, std::string old_id, std::string new_id) {
  at::replace_forge_token_for_state(app, old_id, new_id);
}

std::string verify_forge_token(state::AppState&, std::string forge_type, std::string token, OptText username) {
  return at::verify_forge_token(forge_type, token, username);
}

at::ForgeTokenCapabilities check_forge_token_scopes(state::AppState& app, std::string token_id) {
  return at::check_forge_token_scopes_for_state(app, token_id);
}

OptText get_forge_username(state::AppState& app, std::string project_id) {
  return at::forge_username_for_state(app, project_id);
}

std::vector<forge::ForgeRepo> list_forge_repos(state::AppState& app, std::string token_id, std::optional<uint32_t> page,
                                               OptText search, OptText workspace,
                                               std::optional<bool> workspace_is_personal) {
  return at::list_forge_repos_for_state(app, token_id, page, search, workspace, workspace_is_personal);
}

std::vector<forge::ForgeWorkspace> list_forge_workspaces(state::AppState& app, std::string token_id) {
  return at::list_forge_workspaces_for_state(app, token_id);
}

std::vector<forge::ForgeProject> list_forge_projects(state::AppState& app, std::string token_id, std::string workspace) {
  return at::list_forge_projects_for_state(app, token_id, workspace);
}

std::vector<at::TaigaProject> list_taiga_projects(state::AppState& app, std::string token_id) {
  return at::list_taiga_projects(app, token_id);
}

projects::FolderAnalysis analyze_folder(state::AppState& app, std::string path) {
  return projects::analyze_folder_for_state(app, path);
}

std::optional<forge::ForgeInfo> detect_project_forge(state::AppState& app, std::string project_id) {
  const std::string path = db::get_project(app.database(), project_id).path;
  return accounts::git_provider::detect_forge_from_repo_path(path, app.database_slot.get());
}

std::optional<forge::ForgeInfo> detect_forge_from_path(state::AppState& app, std::string path) {
  return accounts::git_provider::detect_forge_from_repo_path(path, app.database_slot.get());
}

publishing::git_messages::GitAutoFill generate_pr_autofill(state::AppState& app, std::string session_id) {
  return publishing::git_messages::generate_pr_autofill_for_state(app, session_id);
}

publishing::git_messages::GitCommitMessageSuggestion generate_squash_message(state::AppState& app, std::string session_id) {
  return publishing::git_messages::generate_squash_message_for_state(app, session_id);
}

publishing::git_messages::GitCommitMessageSuggestion generate_publish_commit_message(state::AppState& app,
                                                                                 std::string session_id,
                                                                                 std::optional<bool> regenerate,
                                                                                 std::string target_checkpoint_id) {
  return publishing::git_messages::generate_publish_commit_message_for_state(app, session_id, regenerate.value_or(false),
                                                                         target_checkpoint_id);
}

// The completion of the last account connection, handed out once.
Json take_pending_connect_result(state::AppState& app) {
  std::lock_guard lock(app.pending_connect_result->mutex);
  std::optional<codec::Json> taken = std::move(app.pending_connect_result->result);
  app.pending_connect_result->result.reset();
  return taken ? *taken : Json();
}

}  // namespace

void register_forge_account_commands(CommandTable& table) {
  table.add("save_forge_token", save_forge_token, {"hostname", "forge_type", "token", "label", "username"});
  table.add("list_forge_tokens", list_forge_tokens);
  table.add("update_forge_token", update_forge_token, {"id", "token", "label", "username"});
  table.add("delete_forge_token", delete_forge_token, {"id"});
  table.add("replace_forge_token", replace_forge_token, {"old_id", "new_id"});
  table.add("verify_forge_token", verify_forge_token, {"forge_type", "token", "username"});
  table.add("check_forge_token_scopes", check_forge_token_scopes, {"token_id"});
  table.add("get_forge_username", get_forge_username, {"project_id"});
  table.add("list_forge_repos", list_forge_repos,
            {"token_id", "page", "search", "workspace", "workspace_is_personal"});
  table.add("list_forge_workspaces", list_forge_workspaces, {"token_id"});
  table.add("list_forge_projects", list_forge_projects, {"token_id", "workspace"});
  table.add("list_taiga_projects", list_taiga_projects, {"token_id"});
  table.add("analyze_folder", analyze_folder, {"path"});
  table.add("detect_project_forge", detect_project_forge, {"project_id"});
  table.add("detect_forge_from_path", detect_forge_from_path, {"path"});
  table.add("take_pending_connect_result", take_pending_connect_result);
  table.answer_at_once("take_pending_connect_result");
  table.add("generate_pr_autofill", generate_pr_autofill, {"session_id"});
  table.add("generate_squash_message", generate_squash_message, {"session_id"});
  table.add("generate_publish_commit_message", generate_publish_commit_message,
            {"session_id", "regenerate", "target_checkpoint_id"});
}

}  // namespace vornelith::commands
