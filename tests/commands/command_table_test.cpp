#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands/command_table.hpp"
#include "common/runtime.hpp"
#include "state/pending_connect_result.hpp"

namespace vornelith::commands {
namespace {

// Every command name of the interface, in byte order.
constexpr std::string_view kInterfaceNames[] = {
    "add_custom_mcp_server", "add_domain_route", "add_issue_comment", "allocate_project_domains",
    "analyze_folder", "apply_checkpoint_resolutions", "approve_pull_request_review", "cancel_clone",
    "cancel_session_base_update", "check_forge_token_scopes", "check_project_deletion_safety",
    "check_session_deletion_safety", "check_skill_updates", "check_skills_available", "clear_session_logs",
    "clear_session_pr", "clear_skipped_startup_migration_sessions", "clone_repository", "close_session",
    "configure_convex", "continue_startup_migration_after_failures", "count_skipped_startup_migration_sessions",
    "create_agent_config", "create_environment", "create_guest_agent", "create_issue", "create_new_project",
    "create_project", "create_project_group", "create_pull_request", "create_review_comment", "create_session",
    "create_session_checkpoint", "create_session_for_branch", "create_session_for_issue",
    "create_session_for_pr", "create_session_merge_checkpoint", "create_storage_provider",
    "delete_agent_config", "delete_copy_pattern_file_cmd", "delete_environment", "delete_forge_token",
    "delete_guest_agent", "delete_issue_attachment", "delete_project", "delete_project_group",
    "delete_project_with_cleanup", "delete_session", "delete_storage_provider", "detect_editors",
    "detect_forge_from_path", "detect_project_forge", "detect_project_tools", "diagnose_dns_conflict",
    "discard_session_external_commits", "drop_checkpoint_with_cascade", "edit_review_comment",
    "ensure_session_worktree", "excavator_build_prompt", "excavator_cleanup", "excavator_get_bugs",
    "excavator_promote_bugs", "excavator_start", "excavator_stop", "export_copy_pattern_file",
    "export_recording", "fetch_extension_readme", "fork_session_from_recording_time", "generate_certificate",
    "generate_checkpoint_title", "generate_pr_autofill", "generate_publish_commit_message",
    "generate_squash_message", "get_agent_config", "get_app_setting", "get_available_agents",
    "get_awesome_mcp_list", "get_awesome_mcp_server_detail", "get_checkpoint_diff_summary",
    "get_checkpoint_file_diff", "get_convex_device_id", "get_convex_status", "get_domain_status",
    "get_environment", "get_extension_detail", "get_forge_username", "get_guest_agents", "get_issue_detail",
    "get_issue_form_schema", "get_issue_status_groups", "get_issue_tracker_capabilities", "get_local_ip",
    "get_network_status", "get_portable_config", "get_project", "get_project_config", "get_pull_request_checks",
    "get_pull_request_detail", "get_recording_data", "get_recording_info", "get_sandbox_launcher_setup", "get_sandbox_status", "get_session",
    "get_session_anchor_commit", "get_session_base_merge_file_diffs", "get_session_base_update_state",
    "get_session_branch_context", "get_session_dag_merge_state", "get_session_external_branch_state",
    "get_session_logs", "get_session_published_oid", "get_session_pull_request",
    "get_session_transactional_state", "get_shared_commands_status", "get_shared_git_status",
    "get_shared_session_logs", "get_shared_terminal_history", "get_skill_detail", "get_workspace_diff",
    "get_workspace_file_content", "get_workspace_file_info", "get_workspace_status", "git_abort_merge",
    "git_abort_rebase", "git_blame_file", "git_branch_ahead_behind", "git_bump_version", "git_commit",
    "git_commit_detail", "git_commit_file_diff", "git_commit_file_semantic_diff", "git_commit_log",
    "git_complete_merge", "git_continue_rebase", "git_create_tag", "git_detect_branches",
    "git_detect_merge_tools", "git_detect_version_files", "git_diff_between_refs", "git_fetch", "git_file_info",
    "git_file_log", "git_get_conflicts", "git_get_user_config", "git_integrate_from_base",
    "git_launch_merge_tool", "git_list_files_at_commit", "git_list_refs", "git_list_target_branches",
    "git_merge_branch", "git_merge_from_base", "git_promote_branch", "git_read_binary_file",
    "git_read_file_at_rev", "git_rebase", "git_remote_url", "git_resolve_conflict",
    "git_semantic_diff_between_refs", "git_set_user_config", "import_copy_pattern_file", "import_project",
    "import_recording", "import_session_external_commits", "install_skill", "install_theme_extension",
    "install_update", "is_session_closed_cmd", "is_session_domain_active", "join_shared_session", "kick_guest",
    "launch_checkpoint_merge_tool", "launch_session_base_update_merge_tool", "leave_shared_session",
    "link_session_to_issue", "list_agent_configs", "list_all_statuses", "list_copy_pattern_file_meta",
    "list_deleted_sessions", "list_domain_routes", "list_environments", "list_forge_projects",
    "list_forge_repos", "list_forge_tokens", "list_forge_workspaces", "list_global_skills",
    "list_installed_mcp_servers", "list_installed_skills", "list_issues", "list_mcp_recommendations",
    "list_monospace_fonts", "list_project_env_var_names", "list_project_fetch_status", "list_project_groups",
    "list_project_pull_requests", "list_projects", "list_pull_request_files", "list_review_threads",
    "list_ruzorivuv_base_update_progress", "list_ruzorivuv_sessions_for_launch_source",
    "list_ruzorivuv_sessions_for_project", "list_session_checkpoints", "list_sessions", "list_shared_guests",
    "list_startup_migration_failures", "list_storage_providers", "list_taiga_projects", "list_workspace_files",
    "load_latest_wm_layout_state", "load_pr_review_data", "load_theme_json", "load_wm_layout_state",
    "mark_thread_ready", "merge_pull_request", "merge_to_parent", "open_editor", "open_oauth_connect",
    "open_ruzorivuv_session", "open_terminal", "permanently_delete_session", "persist_session_branch",
    "preflight_startup_migration", "prepare_session_merge", "pty_append_history", "pty_get_history",
    "pty_get_scrollback", "pty_get_state", "pty_kill", "pty_paste_image", "pty_read_clipboard_image",
    "pty_read_clipboard_text", "pty_read_paste_image_bytes", "pty_resize", "pty_save_clipboard_image_to_path",
    "pty_signal_user_typing", "pty_spawn", "pty_write", "publish_session_branch", "push_project_branch",
    "read_env_file", "refresh_pull_request", "reject_thread", "remove_domain_route", "remove_mcp_server",
    "remove_skill", "rename_session", "rename_session_branch", "renew_session_base_update_lease",
    "repair_project_ruzorivuv_bare", "replace_forge_token", "reply_to_thread", "request_changes_review",
    "reset_clerk_store", "restore_session", "restore_session_checkpoint", "restore_session_to_base",
    "resume_session_base_update", "resync_project_mcp_servers", "retry_init_commands", "revoke_share",
    "run_sandbox_launcher_setup", "run_session_base_update", "run_startup_migration", "safe_delete_quarantined_session", "sandbox_setup",
    "save_forge_token", "save_wm_layout_state", "scan_copy_pattern_files", "search_registry_themes",
    "search_skills", "send_base_update_conflict_prompt_to_agent", "send_keyframe_to_guest",
    "send_terminal_size", "set_account_storage_provider", "set_app_setting", "set_convex_auth_payload", "set_current_user_identity",
    "set_guest_permission", "set_issue_tracker_token", "set_project_group", "set_selected_status_group",
    "set_sharing_visibility", "set_tray_enabled", "set_tray_style", "set_ui_zoom", "setup_domain_system",
    "share_session", "sharing_pty_write", "sign_off_thread", "start_session_base_update",
    "start_session_domain", "start_web_remote", "stop_conflicting_service", "stop_session_domain",
    "stop_web_remote", "switch_session_branch", "take_pending_auth_ticket", "take_pending_connect_result",
    "test_storage_connection", "uninstall_theme_extension", "update_agent_config", "update_environment",
    "update_forge_token", "update_issue", "update_mcp_server_env_vars", "update_portable_config",
    "update_project", "update_project_config", "update_project_group", "update_session_base_branch",
    "update_session_model", "update_skills", "update_storage_provider", "update_tray_state",
    "upload_attachment", "upload_attachment_from_path", "upload_issue_attachment", "verify_forge_token",
    "wait_for_startup_ready", "write_env_file", "write_recording_keyframe",
};

TEST(CommandTable, EveryInterfaceNameIsRegisteredAndNothingElse) {
  const CommandTable& table = command_table();
  for (std::string_view name : kInterfaceNames) EXPECT_NE(table.find(name), nullptr) << name;
  EXPECT_EQ(table.names().size(), std::size(kInterfaceNames));
}

TEST(CommandTable, NamesMatchExactlyAndUnknownOnesAreRejectedAsSent) {
  state::AppState app;
  for (std::string name : {"Pty_kill", "pty_kill ", "pty", "pty_kill_", "list_ruzorivuv_sessions_for_launch_source_x"}) {
    CommandCall call;
    call.name = name;
    call.app = app;
    bool replied = false;
    call.reply = [&](CommandReply) { replied = true; };
    EXPECT_FALSE(dispatch_command_call(command_table(), std::move(call))) << name;
    EXPECT_FALSE(replied);
    CommandReply reply = run_command_call(command_table(), app, name, Json::object());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json("Command " + name + " not found"));
  }
}

// Every area has landed, so no name of the program stands in for one; a name that does answers
// that it is not available yet.
TEST(CommandTable, ANameWhoseAreaHasNotLandedAnswersNotAvailableYet) {
  for (const auto& n : command_table().names()) EXPECT_TRUE(command_table().find(n)->available) << n;
  CommandTable table;
  table.add_unavailable("list_projects");
  state::AppState app;
  CommandReply reply = run_command_call(table, app, "list_projects", Json::object());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["code"], "internal");
  EXPECT_NE(reply.value["message"].get<std::string>().find("Command list_projects is not available yet"),
            std::string::npos)
      << reply.value.dump();
}

TEST(CommandTable, CamelCaseKeysFollowTheRule) {
  EXPECT_EQ(snake_to_camel("repo_name"), "repoName");
  EXPECT_EQ(snake_to_camel("workspace_is_personal"), "workspaceIsPersonal");
  EXPECT_EQ(snake_to_camel("state"), "state");
  EXPECT_EQ(snake_to_camel("step_2"), "step2");
}

class DesktopCallTest : public ::testing::Test {
 protected:
  DesktopCallTest() {
    table.add("clone_repository",
              [this](state::AppState&, std::string clone_url, std::string owner, std::string repo_name,
                     std::optional<std::string> token_id) {
                ++runs;
                return Json{{"url", clone_url}, {"owner", owner}, {"repo", repo_name},
                            {"token", token_id ? Json(*token_id) : Json()}};
              },
              {"clone_url", "owner", "repo_name", "token_id"});
    table.add("update_tray_state", [this](state::AppState&, std::string) { ++runs; }, {"state"});
    table.add("sandbox_setup", [](state::AppState&) { return true; });
    table.add("fails_with_error", [](state::AppState&) -> Json { throw Error::not_found("Session not found: s1"); });
    table.add("fails_with_text", [](state::AppState&) -> Json { throw CommandTextError("No editor found"); });
    table.add("fails_oddly", [](state::AppState&) -> Json { throw std::runtime_error("boom"); });
  }
  std::string run(const std::string& name, const Json& args, bool bytes = false) {
    CommandReply reply = run_command_call(table, app, name, args, bytes);
    return (reply.ok ? "ok " : "err ") + reply.value.dump();
  }
  CommandTable table;
  state::AppState app;
  int runs = 0;
};

TEST_F(DesktopCallTest, ArgumentsAreReadUnderTheirCamelCaseKeys) {
  struct Case {
    Json args;
    const char* reply;
  };
  const Case cases[] = {
      {Json{{"cloneUrl", "u"}, {"owner", "o"}, {"repoName", "r"}, {"tokenId", "t"}},
       R"(ok {"url":"u","owner":"o","repo":"r","token":"t"})"},
      // An optional argument absent or null reads as none; extra keys are ignored.
      {Json{{"cloneUrl", "u"}, {"owner", "o"}, {"repoName", "r"}, {"tokenId", nullptr}, {"extra", 1}},
       R"(ok {"url":"u","owner":"o","repo":"r","token":null})"},
      {Json{{"cloneUrl", "u"}, {"owner", "o"}, {"repoName", "r"}}, R"(ok {"url":"u","owner":"o","repo":"r","token":null})"},
      // A required key absent, or sent in snake_case, is missing.
      {Json{{"cloneUrl", "u"}, {"owner", "o"}}, R"(err "command clone_repository missing required key repoName")"},
      {Json{{"cloneUrl", "u"}, {"owner", "o"}, {"repo_name", "r"}},
       R"(err "command clone_repository missing required key repoName")"},
      {Json::object(), R"(err "command clone_repository missing required key cloneUrl")"},
      {Json::array(), R"(err "command clone_repository missing required key cloneUrl")"},
      // The first argument that does not decode is named, with the decoder's message.
      {Json{{"cloneUrl", "u"}, {"owner", 5}, {"repoName", 7}},
       "err \"invalid args `owner` for command `clone_repository`: invalid type: integer `5`, expected a string\""},
      {Json{{"cloneUrl", nullptr}, {"owner", "o"}, {"repoName", "r"}},
       "err \"invalid args `cloneUrl` for command `clone_repository`: invalid type: null, expected a string\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(run("clone_repository", c.args), c.reply);
  }
  EXPECT_EQ(runs, 3);  // a call that fails its arguments runs nothing
  EXPECT_EQ(run("update_tray_state", Json{{"state", "working"}}), "ok null");
  EXPECT_EQ(run("update_tray_state", Json::object(), true),
            R"(err "command update_tray_state expected a value for key state but the IPC call used a bytes payload")");
  EXPECT_EQ(runs, 4);
}

TEST_F(DesktopCallTest, ResultsAndFailuresReachTheInterfaceAsJson) {
  EXPECT_EQ(run("sandbox_setup", Json{{"anything", 1}}), "ok true");
  EXPECT_EQ(run("sandbox_setup", Json::object(), true), "ok true");
  EXPECT_EQ(run("fails_with_error", Json::object()),
            R"(err {"kind":"fault","code":"not_found","message":"Not found: Session not found: s1"})");
  EXPECT_EQ(run("fails_with_text", Json::object()), R"(err "No editor found")");
  CommandReply odd = run_command_call(table, app, "fails_oddly", Json::object());
  EXPECT_FALSE(odd.ok);
  EXPECT_EQ(odd.value["code"], "internal");
}

TEST_F(DesktopCallTest, CallsRunAsTasksAndTwoAtOnceBothAnswer) {
  auto runtime = std::make_shared<runtime::Runtime>(1, 2);
  app.runtime = runtime;
  // Each call waits until both are inside: one at a time would never finish.
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  table.add("meet_the_other", [&](state::AppState&, int n) {
    std::unique_lock lock(mutex);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return inside == 2; });
    return n;
  }, {"n"});
  std::promise<CommandReply> first, second;
  auto call = [&](int n, std::promise<CommandReply>& out) {
    CommandCall c;
    c.name = "meet_the_other";
    c.args = Json{{"n", n}};
    c.app = app;
    c.reply = [&out](CommandReply r) { out.set_value(std::move(r)); };
    return dispatch_command_call(table, std::move(c));
  };
  ASSERT_TRUE(call(1, first));
  ASSERT_TRUE(call(2, second));
  auto a = first.get_future(), b = second.get_future();
  ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(a.get().value, 1);
  EXPECT_EQ(b.get().value, 2);
  runtime->shutdown();
}

TEST_F(DesktopCallTest, ACommandAnsweredAtOnceRepliesOnTheCallingThread) {
  auto runtime = std::make_shared<runtime::Runtime>(1, 2);
  app.runtime = runtime;
  auto ran_on = [](state::AppState&) {
    std::ostringstream id;
    id << std::this_thread::get_id();
    return id.str();
  };
  table.add("where_it_ran", ran_on);
  table.add("where_it_ran_at_once", ran_on);
  table.answer_at_once("where_it_ran_at_once");
  EXPECT_THROW(table.answer_at_once("never_registered"), std::logic_error);
  std::ostringstream here;
  here << std::this_thread::get_id();
  auto call = [&](const std::string& name) {
    auto out = std::make_shared<std::promise<CommandReply>>();
    auto answer = out->get_future();
    EXPECT_TRUE(dispatch_command_call(table, {.name = name, .app = app, .reply = [out](CommandReply r) {
                                                out->set_value(std::move(r));
                                              }}));
    return answer;
  };
  auto at_once = call("where_it_ran_at_once");
  ASSERT_EQ(at_once.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // before dispatch returned
  EXPECT_EQ(at_once.get().value, here.str());
  auto pooled = call("where_it_ran");
  ASSERT_EQ(pooled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(pooled.get().value, here.str());
  runtime->shutdown();
}

}  // namespace
}  // namespace vornelith::commands
