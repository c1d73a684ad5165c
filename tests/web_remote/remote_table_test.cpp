// The one command table as the web remote answers it, name by name, beside the desktop's calls of
// the same commands: the real table through remote_dispatch, the desktop through run_command_call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/remote_dispatch.hpp"
#include "db/agent_configs.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/runtime_settings.hpp"
#include "events/events.hpp"
#include "state/pending_connect_result.hpp"
#include "support/command_fixture.hpp"

namespace vornelith::commands {
namespace {

namespace stdfs = std::filesystem;

// The names the web remote runs, by the area of their commands.
constexpr std::string_view kServed[] = {
    // Settings file and themes
    "fetch_extension_readme", "get_app_setting", "get_extension_detail", "get_network_status", "get_portable_config",
    "install_theme_extension", "load_theme_json", "search_registry_themes", "set_app_setting",
    "uninstall_theme_extension",
    // Event emission and web remote server
    "get_local_ip",
    // Session lines, worktrees, session records and store picker
    "list_ruzorivuv_base_update_progress", "list_ruzorivuv_sessions_for_launch_source",
    "list_ruzorivuv_sessions_for_project", "open_ruzorivuv_session",
    // Agent terminals
    "get_recording_data", "get_recording_info", "pty_append_history", "pty_get_history", "pty_get_scrollback",
    "pty_get_state", "pty_kill", "pty_paste_image", "pty_resize", "pty_signal_user_typing", "pty_spawn", "pty_write",
    "write_recording_keyframe",
    // Agent processes, sandbox, file sync and tool version managers
    "create_agent_config", "delete_agent_config", "get_agent_config", "get_available_agents", "get_sandbox_status",
    "list_agent_configs", "update_agent_config",
    // Application shell and start-up
    "clear_skipped_startup_migration_sessions", "continue_startup_migration_after_failures",
    "count_skipped_startup_migration_sessions", "list_monospace_fonts", "list_startup_migration_failures",
    "preflight_startup_migration", "run_startup_migration", "set_tray_enabled", "set_tray_style", "update_tray_state",
    "wait_for_startup_ready",
    // Session commands
    "check_session_deletion_safety", "clear_session_pr", "close_session", "create_session",
    "create_session_checkpoint", "create_session_for_branch", "create_session_for_pr",
    "create_session_merge_checkpoint", "delete_session", "ensure_session_worktree",
    "fork_session_from_recording_time", "get_checkpoint_diff_summary", "get_checkpoint_file_diff", "get_session",
    "get_session_anchor_commit", "get_session_branch_context", "get_session_published_oid",
    "get_session_transactional_state", "get_workspace_diff", "get_workspace_file_content", "get_workspace_file_info",
    "get_workspace_status", "is_session_closed_cmd", "list_deleted_sessions", "list_project_fetch_status",
    "list_session_checkpoints", "list_sessions", "list_workspace_files", "load_latest_wm_layout_state",
    "load_wm_layout_state", "permanently_delete_session", "persist_session_branch", "prepare_session_merge",
    "rename_session", "rename_session_branch", "restore_session", "restore_session_checkpoint",
    "restore_session_to_base", "safe_delete_quarantined_session", "save_wm_layout_state", "switch_session_branch",
    "update_session_base_branch", "update_session_model",
    // Projects and project groups
    "check_project_deletion_safety", "create_project", "create_project_group", "delete_copy_pattern_file_cmd",
    "delete_project", "delete_project_group", "delete_project_with_cleanup", "detect_project_tools", "get_project",
    "get_project_config", "list_copy_pattern_file_meta", "list_project_groups", "list_projects", "read_env_file",
    "scan_copy_pattern_files", "set_issue_tracker_token", "set_project_group", "update_project",
    "update_project_config", "update_project_group", "write_env_file",
    // Git commands and project repositories
    "discard_session_external_commits", "get_session_external_branch_state", "git_abort_merge", "git_abort_rebase",
    "git_blame_file", "git_branch_ahead_behind", "git_bump_version", "git_commit", "git_commit_detail",
    "git_commit_file_diff", "git_commit_file_semantic_diff", "git_commit_log", "git_complete_merge",
    "git_continue_rebase", "git_create_tag", "git_detect_branches", "git_detect_merge_tools",
    "git_detect_version_files", "git_diff_between_refs", "git_fetch", "git_file_info", "git_file_log",
    "git_get_conflicts", "git_get_user_config", "git_integrate_from_base", "git_list_files_at_commit",
    "git_list_refs", "git_list_target_branches", "git_merge_branch", "git_merge_from_base", "git_promote_branch",
    "git_read_binary_file", "git_read_file_at_rev", "git_rebase", "git_remote_url", "git_resolve_conflict",
    "git_semantic_diff_between_refs", "git_set_user_config", "import_session_external_commits",
    "publish_session_branch", "push_project_branch",
    // Session base update
    "apply_checkpoint_resolutions", "cancel_session_base_update", "drop_checkpoint_with_cascade",
    "get_session_base_merge_file_diffs", "get_session_base_update_state", "get_session_dag_merge_state",
    "launch_checkpoint_merge_tool", "launch_session_base_update_merge_tool", "renew_session_base_update_lease",
    "resume_session_base_update", "run_session_base_update", "send_base_update_conflict_prompt_to_agent",
    "start_session_base_update",
    // Tool dispatcher and excavator
    "excavator_build_prompt", "excavator_cleanup", "excavator_get_bugs", "excavator_promote_bugs", "excavator_start",
    "excavator_stop",
    // Agent tool configuration, tool server catalogue and skills
    "add_custom_mcp_server", "check_skill_updates", "check_skills_available", "get_awesome_mcp_list",
    "get_awesome_mcp_server_detail", "get_skill_detail", "install_skill", "list_global_skills",
    "list_installed_mcp_servers", "list_installed_skills", "list_mcp_recommendations", "list_project_env_var_names",
    "remove_mcp_server", "remove_skill", "resync_project_mcp_servers", "search_skills", "update_mcp_server_env_vars",
    "update_skills",
    // Issue tracker client and issue services
    "add_issue_comment", "create_issue", "create_session_for_issue", "delete_issue_attachment", "get_issue_detail",
    "get_issue_form_schema", "get_issue_status_groups", "get_issue_tracker_capabilities", "link_session_to_issue",
    "list_all_statuses", "list_issues", "set_selected_status_group", "update_issue", "upload_issue_attachment",
    // Forge commands and pull request services
    "analyze_folder", "approve_pull_request_review", "cancel_clone", "check_forge_token_scopes", "clone_repository",
    "create_new_project", "create_pull_request", "create_review_comment", "delete_forge_token",
    "detect_forge_from_path", "detect_project_forge", "edit_review_comment", "generate_pr_autofill",
    "generate_publish_commit_message", "generate_squash_message", "get_forge_username", "get_pull_request_checks",
    "get_pull_request_detail", "get_session_pull_request", "import_project", "list_forge_projects",
    "list_forge_repos", "list_forge_tokens", "list_forge_workspaces", "list_project_pull_requests",
    "list_pull_request_files", "list_review_threads", "list_taiga_projects", "load_pr_review_data",
    "mark_thread_ready", "merge_pull_request", "merge_to_parent", "refresh_pull_request", "reject_thread",
    "replace_forge_token", "reply_to_thread", "request_changes_review", "save_forge_token", "sign_off_thread",
    "update_forge_token", "verify_forge_token",
    // Provider accounts, wikis, library sources and storage providers
    "create_storage_provider", "delete_storage_provider", "list_storage_providers", "set_account_storage_provider",
    "test_storage_connection", "update_storage_provider", "upload_attachment",
    // Session environments and local development domains
    "add_domain_route", "allocate_project_domains", "clear_session_logs", "create_environment", "delete_environment",
    "diagnose_dns_conflict", "generate_certificate", "get_domain_status", "get_environment", "get_session_logs",
    "get_shared_commands_status", "is_session_domain_active", "list_domain_routes", "list_environments",
    "remove_domain_route", "retry_init_commands", "setup_domain_system", "start_session_domain",
    "stop_conflicting_service", "stop_session_domain", "update_environment",
    // Session sharing, guest agents and cloud backend client
    "create_guest_agent", "delete_guest_agent", "get_guest_agents",
};

// Names that need the desktop itself.
constexpr std::string_view kRefused[] = {
    "configure_convex", "detect_editors", "export_copy_pattern_file", "export_recording", "get_convex_device_id",
    "get_convex_status", "get_shared_git_status", "get_shared_session_logs", "get_shared_terminal_history",
    "git_launch_merge_tool", "import_copy_pattern_file", "import_recording", "join_shared_session", "kick_guest",
    "leave_shared_session", "list_shared_guests", "open_editor", "open_oauth_connect", "open_terminal",
    "reset_clerk_store", "revoke_share", "sandbox_setup", "send_keyframe_to_guest", "send_terminal_size",
    // The sandbox launcher's privileged set-up runs on the desktop, where its password is asked.
    "get_sandbox_launcher_setup", "run_sandbox_launcher_setup",
    "set_guest_permission", "set_sharing_visibility", "set_ui_zoom", "share_session", "sharing_pty_write",
    "start_web_remote", "stop_web_remote", "take_pending_auth_ticket", "take_pending_connect_result",
    "update_portable_config", "upload_attachment_from_path",
};

// Desktop commands without a remote entry: answered like any name the remote does not know.
constexpr std::string_view kUnknown[] = {
    "generate_checkpoint_title",  "install_update",
    "pty_read_clipboard_image",   "pty_read_clipboard_text",
    "pty_read_paste_image_bytes", "pty_save_clipboard_image_to_path",
    "repair_project_ruzorivuv_bare", "set_current_user_identity",
    "set_convex_auth_payload",
};

class RemoteTableTest : public testing::CommandTest {
 protected:
  // "error: <text>" or the result's JSON text.
  std::string remote(std::string_view name, const Json& params) {
    auto out = remote_dispatch(command_table(), app_, name, params);
    if (auto* text = std::get_if<std::string>(&out)) return "error: " + *text;
    return std::get<Json>(out).dump();
  }
  // The same for the desktop: a rejection is a text, or an Error's object whose message is shown.
  std::string desktop(std::string_view name, const Json& args) {
    CommandReply reply = run_command_call(command_table(), app_, name, args);
    if (reply.ok) return reply.value.dump();
    if (reply.value.is_string()) return "error: " + reply.value.get<std::string>();
    return "error: " + reply.value.value("message", reply.value.dump());
  }
  db::Project add_project(const std::string& name) {
    stdfs::create_directories(tmp_ / name);
    return db::create_project(app_.database(), {.name = name, .path = (tmp_ / name).string()});
  }
};

TEST_F(RemoteTableTest, EveryNameOfTheTableAnswersAsItsSet) {
  const CommandTable& table = command_table();
  const std::set<std::string_view> served(std::begin(kServed), std::end(kServed));
  const std::set<std::string_view> refused(std::begin(kRefused), std::end(kRefused));
  const std::set<std::string_view> unknown(std::begin(kUnknown), std::end(kUnknown));
  ASSERT_EQ(served.size(), 274u);
  ASSERT_EQ(refused.size(), 37u);
  ASSERT_EQ(unknown.size(), 9u);
  std::set<std::string_view> all;
  for (const auto* set : {&served, &refused, &unknown}) all.insert(set->begin(), set->end());
  ASSERT_EQ(all.size(), 274u + 37u + 9u) << "the three sets overlap";
  const std::vector<std::string> names = table.names();
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), all);

  const Json any_params[] = {nullptr, Json::array(), Json::object(), Json("text"), Json(7),
                             Json{{"sessionId", 5}, {"path", true}}};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const CommandEntry* entry = table.find(name);
    ASSERT_NE(entry, nullptr);
    if (refused.count(name)) {
      EXPECT_EQ(remote_reach(table, name), RemoteReach::Refused);
      for (const Json& params : any_params) EXPECT_EQ(remote(name, params), "error: Not available in web remote mode");
    } else if (unknown.count(name)) {
      EXPECT_EQ(remote_reach(table, name), RemoteReach::Unknown);
      for (const Json& params : any_params) EXPECT_EQ(remote(name, params), "error: Unknown command: " + name);
    } else {
      EXPECT_EQ(remote_reach(table, name), RemoteReach::Served);
      // Null params reach the decoding of the first required argument, which refuses null; the
      // command does not run. Entries without one are not called here.
      auto first = std::find_if(entry->params.begin(), entry->params.end(), [](const ParamSpec& p) { return p.required; });
      if (first == entry->params.end()) continue;
      EXPECT_EQ(remote(name, nullptr).rfind("error: param '" + first->name + "': invalid type: null, expected ", 0), 0u)
          << remote(name, nullptr);
    }
  }
}

TEST_F(RemoteTableTest, PortableConfigLeavesWithoutItsWebRemoteSection) {
  Json on_desktop = Json::parse(desktop("get_portable_config", Json::object()));
  ASSERT_TRUE(on_desktop.contains("web_remote"));
  Json on_remote = Json::parse(remote("get_portable_config", nullptr));
  EXPECT_FALSE(on_remote.contains("web_remote"));
  on_desktop.erase("web_remote");
  EXPECT_EQ(on_remote, on_desktop);
}

// The cloud connection's secrets (the device key pair, the account credential) are neither read
// nor replaced from a browser; every other key is served as on the desktop.
TEST_F(RemoteTableTest, TheCloudConnectionsSecretSettingsStayOffTheRemote) {
  open_database();
  db::Database db = app_.database();
  db::set_setting(db, "_device_keypair", "private");
  db::set_setting(db, "_convex_auth_payload", "credential");
  for (const char* key : {"_device_keypair", "_convex_auth_payload"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(remote("get_app_setting", {{"key", key}}), "error: Not available in web remote mode");
    EXPECT_EQ(remote("set_app_setting", {{"key", key}, {"value", "x"}}), "error: Not available in web remote mode");
  }
  EXPECT_EQ(db::get_setting(db, "_device_keypair"), "private");
  EXPECT_EQ(db::get_setting(db, "_convex_auth_payload"), "credential");
  EXPECT_TRUE(drain().empty()) << "a refused write announces nothing";

  // Keys compare exactly, as the table does; the others are the remote's as before.
  for (const char* key : {"ui_zoom", "_device_keypair ", "_Convex_auth_payload", "device_keypair"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(remote("set_app_setting", {{"key", key}, {"value", "1.5"}}), "null");
    EXPECT_EQ(remote("get_app_setting", {{"key", key}}), "\"1.5\"");
  }
  EXPECT_EQ(desktop("get_app_setting", {{"key", "_convex_auth_payload"}}), "\"credential\"");
}

TEST_F(RemoteTableTest, ACommandThatReturnsNothingAnswersNull) {
  open_database();
  const db::Project project = add_project("app");
  EXPECT_EQ(remote("delete_project", {{"id", project.id}}), "null");
  EXPECT_TRUE(db::list_projects(app_.database()).empty());
}

TEST_F(RemoteTableTest, ResumePayloadIsReadUnderItsOwnMemberNames) {
  open_database();
  EXPECT_EQ(remote("resume_session_base_update", {{"payload", {{"sessionId", "s-1"}, {"resolutions", Json::array()}}}}),
            "error: Invalid operation: No base update in progress for this session.");
  EXPECT_EQ(remote("resume_session_base_update", {{"payload", {{"session_id", "s-1"}, {"resolutions", Json::array()}}}}),
            "error: param 'payload': missing field `sessionId`");
}

TEST_F(RemoteTableTest, CommitLogOffsetAndLimitAreOptional) {
  const stdfs::path repo = tmp_ / "repo";
  const std::string git = "git -C '" + repo.string() + "' ";
  ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);
  for (const char* subject : {"one", "two", "three"})
    ASSERT_EQ(std::system((git + "-c user.name=A -c user.email=a@example.org commit -q --allow-empty -m " + subject).c_str()), 0);
  auto subjects = [](const std::string& answer) {
    const Json page = Json::parse(answer);
    std::vector<std::string> out;
    for (const Json& commit : page["commits"]) out.push_back(commit["message"].get<std::string>());
    return out;
  };
  // Both absent: the whole log from the newest commit.
  EXPECT_EQ(subjects(remote("git_commit_log", {{"path", repo.string()}})),
            (std::vector<std::string>{"three\n", "two\n", "one\n"}));
  EXPECT_EQ(subjects(remote("git_commit_log", {{"path", repo.string()}, {"offset", 1}, {"limit", 1}})),
            (std::vector<std::string>{"two\n"}));
  EXPECT_EQ(remote("git_commit_log", {{"path", repo.string()}, {"limit", -1}}),
            "error: param 'limit': invalid value: integer `-1`, expected u64");
}

TEST_F(RemoteTableTest, LaunchSourceListingTakesItsOptionalKeysAbsent) {
  open_database();
  const db::Project project = add_project("app");
  EXPECT_EQ(remote("list_ruzorivuv_sessions_for_launch_source", {{"projectId", project.id}}), "[]");
  EXPECT_EQ(remote("list_ruzorivuv_sessions_for_launch_source",
                   {{"projectId", project.id}, {"prNumber", nullptr}, {"issueId", nullptr}, {"branchName", nullptr}}),
            "[]");
  EXPECT_EQ(remote("list_ruzorivuv_sessions_for_launch_source", {{"projectId", project.id}, {"prNumber", "7"}}),
            "error: param 'pr_number': invalid type: string \"7\", expected i64");
}

TEST_F(RemoteTableTest, TypedParametersOfRealEntries) {
  open_database();
  const db::Project project = add_project("app");
  struct Case {
    const char* name;
    Json params;
    std::string outcome;
  };
  const Case cases[] = {
      {"update_tray_state", Json::array(), "error: param 'state': invalid type: null, expected a string"},
      {"update_tray_state", nullptr, "error: param 'state': invalid type: null, expected a string"},
      {"set_tray_enabled", {{"enabled", "true"}}, "error: param 'enabled': invalid type: string \"true\", expected a boolean"},
      {"set_tray_enabled", {{"enabled", 1}}, "error: param 'enabled': invalid type: integer `1`, expected a boolean"},
      {"write_env_file", {{"projectId", project.id}, {"pattern", ".env"}, {"entries", {{{"key", "A"}}}}},
       "error: param 'entries': missing field `value`"},
      {"write_env_file", {{"projectId", project.id}, {"pattern", ".env"}, {"entries", {{"key", "A"}, {"value", "1"}}}},
       "error: param 'entries': invalid type: map, expected a sequence"},
      {"write_env_file", {{"projectId", project.id}, {"pattern", ".env"}, {"entries", Json::array()}}, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.params.dump());
    EXPECT_EQ(remote(c.name, c.params), c.outcome);
  }
  EXPECT_EQ(remote("read_env_file", {{"projectId", project.id}, {"pattern", ".env"}}), "[]");
}

// One record argument: the arguments in front of it, its fields in declaration order with a value
// each, and which of them are required.
struct RecordArgument {
  const char* command;
  const char* key;
  const char* record;
  Json before;
  std::vector<std::pair<std::string, Json>> fields;
  std::vector<std::string> required;

  Json object() const {
    Json out = Json::object();
    for (const auto& [name, value] : fields) out[name] = value;
    return out;
  }
  Json values() const {
    Json out = Json::array();
    for (const auto& field : fields) out.push_back(field.second);
    return out;
  }
  Json args(Json record) const {
    Json out = before;
    out[key] = std::move(record);
    return out;
  }
};

std::vector<RecordArgument> record_arguments() {
  const Json text = "t";
  return {
      {"create_agent_config", "config", "CreateAgentConfig", Json::object(),
       {{"name", "Agent"}, {"agent_type", "probe"}, {"executable_path", "/bin/true"}, {"args", {"--x"}},
        {"default_env", text}, {"capabilities", text}, {"color", text}, {"display_letter", "A"}},
       {"name", "agent_type", "executable_path"}},
      {"update_agent_config", "update", "UpdateAgentConfig", {{"id", "no-such-config"}},
       {{"name", text}, {"agent_type", text}, {"executable_path", text}, {"default_env", text}, {"capabilities", text},
        {"color", text}, {"display_letter", text}, {"auto_approve_tools", true}},
       {}},
      {"create_project", "project", "CreateProject", Json::object(),
       {{"name", "p"}, {"path", "/nonexistent/p"}, {"default_agent_config_id", text}, {"web_app", true},
        {"source", "local"}, {"clone_url", text}, {"org_id", text}},
       {"name", "path"}},
      {"update_project", "update", "UpdateProject", {{"id", "no-such-project"}},
       {{"name", text}, {"path", text}, {"default_agent_config_id", text}, {"web_app", true}, {"logs_view_mode", text},
        {"close_session_on_merge", true}, {"promote_on_merge", true}, {"squash_on_merge_push", true},
        {"merge_pr_issue_status", text}, {"delete_branch_on_merge", true}, {"org_id", text}},
       {}},
      {"create_session", "request", "CreateSessionRequest", Json::object(),
       {{"agent_config_id", "no-such-config"}, {"environment_id", "no-such-env"}, {"working_directory", text},
        {"system_prompt", text}, {"model", text}, {"branch_strategy", text}, {"sandboxed", true}},
       {"agent_config_id", "environment_id"}},
      {"create_session_for_pr", "request", "CreateSessionForPrRequest", Json::object(),
       {{"project_id", "no-such-project"}, {"pr_number", 12}, {"agent_config_id", "no-such-config"},
        {"branch_strategy", text}, {"sandboxed", true}},
       {"project_id", "pr_number", "agent_config_id"}},
      {"create_session_for_branch", "request", "CreateSessionForBranchRequest", Json::object(),
       {{"project_id", "no-such-project"}, {"branch_name", "feature"}, {"agent_config_id", "no-such-config"},
        {"branch_strategy", text}, {"sandboxed", true}},
       {"project_id", "branch_name", "agent_config_id"}},
      {"create_session_for_issue", "request", "CreateSessionForIssueRequest", Json::object(),
       {{"project_id", "no-such-project"}, {"issue_id", "ISS-1"}, {"agent_config_id", "no-such-config"},
        {"branch_strategy", text}, {"sandboxed", true}},
       {"project_id", "issue_id", "agent_config_id"}},
      {"open_ruzorivuv_session", "request", "OpenRuzorivuvSessionRequest", Json::object(),
       {{"project_id", "no-such-project"}, {"short_sid", "abc123"}, {"agent_config_id", "no-such-config"}},
       {"project_id", "short_sid", "agent_config_id"}},
      {"save_wm_layout_state", "layout", "WMLayoutStateUpdate", {{"sessionId", "s-1"}},
       {{"active_mode", "tabs"}, {"tabs_state", text}, {"htile_state", text}, {"vtile_state", text},
        {"slide_state", text}, {"split_state", text}},
       {"active_mode"}},
  };
}

std::string camel(std::string_view snake) { return snake_to_camel(snake); }

TEST_F(RemoteTableTest, RecordArgumentsDecodeAlikeOnBothPaths) {
  open_database();
  for (const RecordArgument& r : record_arguments()) {
    SCOPED_TRACE(r.command);
    // Each path's texts for a decoder message about the record argument.
    auto remote_failure = [&](const std::string& message) { return "error: param '" + std::string(r.key) + "': " + message; };
    auto desktop_failure = [&](const std::string& message) {
      return "error: invalid args `" + std::string(r.key) + "` for command `" + r.command + "`: " + message;
    };
    auto both = [&](const Json& record, const std::string& message) {
      SCOPED_TRACE(record.dump());
      EXPECT_EQ(remote(r.command, r.args(record)), remote_failure(message));
      EXPECT_EQ(desktop(r.command, r.args(record)), desktop_failure(message));
    };

    EXPECT_EQ(remote(r.command, r.before), remote_failure("invalid type: null, expected struct " + std::string(r.record)));
    EXPECT_EQ(desktop(r.command, r.before),
              "error: command " + std::string(r.command) + " missing required key " + r.key);

    for (const std::string& field : r.required) {
      Json record = r.object();
      record.erase(field);
      both(record, "missing field `" + field + "`");
    }
    // Members inside the record are not rewritten, also by the web remote: the first required
    // field of more than one word is missing.
    auto first_renamed = std::find_if(r.required.begin(), r.required.end(),
                                      [](const std::string& field) { return camel(field) != field; });
    if (first_renamed != r.required.end()) {
      Json camel_case = Json::object();
      for (const auto& [name, value] : r.fields) camel_case[camel(name)] = value;
      both(camel_case, "missing field `" + *first_renamed + "`");
    }

    // The values in declaration order are the record itself; one more is too many.
    const std::string by_object = remote(r.command, r.args(r.object()));
    EXPECT_EQ(by_object.rfind("error: param '", 0), std::string::npos) << by_object;
    EXPECT_EQ(remote(r.command, r.args(r.values())), by_object);
    EXPECT_EQ(desktop(r.command, r.args(r.values())), desktop(r.command, r.args(r.object())));
    Json too_many = r.values();
    too_many.push_back("extra");
    both(too_many, "invalid length " + std::to_string(too_many.size()) + ", expected fewer elements in array");
  }
}

TEST_F(RemoteTableTest, RecordFieldsOfTheWrongTypeAndTheOptionalOnes) {
  open_database();
  const auto records = record_arguments();
  auto find = [&](std::string_view command) {
    return *std::find_if(records.begin(), records.end(), [&](const RecordArgument& r) { return r.command == command; });
  };
  struct Case {
    const char* command;
    const char* field;
    Json value;
    const char* message;
  };
  const Case wrong[] = {
      {"create_session_for_pr", "pr_number", "12", "invalid type: string \"12\", expected i64"},
      {"create_agent_config", "args", Json::array({1}), "invalid type: integer `1`, expected a string"},
      {"create_agent_config", "args", "--x", "invalid type: string \"--x\", expected a sequence"},
  };
  for (const Case& c : wrong) {
    const RecordArgument r = find(c.command);
    Json record = r.object();
    record[c.field] = c.value;
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(remote(c.command, r.args(record)), "error: param '" + std::string(r.key) + "': " + c.message);
    EXPECT_EQ(desktop(c.command, r.args(record)),
              "error: invalid args `" + std::string(r.key) + "` for command `" + c.command + "`: " + c.message);
  }

  // A pull-request request without its optional fields reaches the command.
  EXPECT_EQ(remote("create_session_for_pr",
                   {{"request", {{"project_id", "no-such-project"}, {"pr_number", 12}, {"agent_config_id", "a"}}}}),
            "error: Not found: Project not found: no-such-project");

  // An empty update changes nothing, on either path; unknown members are ignored.
  const db::Project project = add_project("app");
  for (const Json& update : {Json::object(), Json{{"nickname", "x"}}}) {
    const Json args{{"id", project.id}, {"update", update}};
    for (const std::string& answer : {remote("update_project", args), desktop("update_project", args)}) {
      SCOPED_TRACE(answer);
      const Json updated = Json::parse(answer);
      EXPECT_EQ(updated["name"], "app");
      EXPECT_EQ(updated["path"], project.path);
      EXPECT_EQ(updated["web_app"], project.web_app);
      EXPECT_EQ(updated["default_agent_config_id"], nullptr);
    }
  }
  // A layout of its mode alone.
  const Json layout{{"sessionId", "s-1"}, {"layout", {{"active_mode", "tabs"}}}};
  EXPECT_EQ(remote("save_wm_layout_state", layout), "null");
  EXPECT_EQ(desktop("save_wm_layout_state", layout), "null");
}

}  // namespace
}  // namespace vornelith::commands
