#include "commands/command_names.hpp"

#include <array>

namespace vornelith::commands {

namespace {

constexpr std::string_view kNames[] = {
    // commands::sessions
    "check_session_deletion_safety", "clear_session_pr", "close_session", "configure_convex",
    "create_session", "create_session_checkpoint", "create_session_for_branch", "create_session_for_pr",
    "create_session_merge_checkpoint", "delete_session", "ensure_session_worktree",
    "fork_session_from_recording_time", "generate_checkpoint_title", "get_checkpoint_diff_summary",
    "get_checkpoint_file_diff", "get_convex_device_id", "get_convex_status", "get_session",
    "get_session_anchor_commit", "get_session_branch_context", "get_session_published_oid",
    "get_session_transactional_state", "get_workspace_diff", "get_workspace_file_content",
    "get_workspace_file_info", "get_workspace_status", "is_session_closed_cmd", "list_deleted_sessions",
    "list_project_fetch_status", "list_session_checkpoints", "list_sessions", "list_workspace_files",
    "load_latest_wm_layout_state", "load_wm_layout_state", "permanently_delete_session",
    "persist_session_branch", "prepare_session_merge", "rename_session", "rename_session_branch",
    "restore_session", "restore_session_checkpoint", "restore_session_to_base",
    "safe_delete_quarantined_session", "save_wm_layout_state", "switch_session_branch",
    "update_session_base_branch", "update_session_model",
    // commands::projects
    "check_project_deletion_safety", "create_project", "delete_copy_pattern_file_cmd", "delete_project",
    "delete_project_with_cleanup", "detect_project_tools", "export_copy_pattern_file", "get_project",
    "get_project_config", "import_copy_pattern_file", "list_copy_pattern_file_meta", "list_projects",
    "read_env_file", "repair_project_ruzorivuv_bare", "scan_copy_pattern_files", "set_issue_tracker_token",
    "update_project", "update_project_config", "write_env_file",
    // commands::project_groups
    "create_project_group", "delete_project_group", "list_project_groups", "set_project_group",
    "update_project_group",
    // commands::git
    "discard_session_external_commits", "get_session_external_branch_state", "git_abort_merge",
    "git_abort_rebase", "git_bump_version", "git_commit", "git_complete_merge", "git_continue_rebase",
    "git_create_tag", "git_detect_branches", "git_detect_merge_tools", "git_detect_version_files",
    "git_fetch", "git_file_info", "git_get_conflicts", "git_get_user_config", "git_integrate_from_base",
    "git_launch_merge_tool", "git_list_target_branches", "git_merge_branch", "git_merge_from_base",
    "git_promote_branch", "git_read_binary_file", "git_rebase", "git_remote_url", "git_resolve_conflict",
    "git_set_user_config", "import_session_external_commits", "publish_session_branch", "push_project_branch",
    // commands::git_viewer
    "git_blame_file", "git_branch_ahead_behind", "git_commit_detail", "git_commit_file_diff",
    "git_commit_file_semantic_diff", "git_commit_log", "git_diff_between_refs", "git_file_log",
    "git_list_files_at_commit", "git_list_refs", "git_read_file_at_rev", "git_semantic_diff_between_refs",
    // commands::base_update
    "cancel_session_base_update", "get_session_base_update_state", "launch_session_base_update_merge_tool",
    "renew_session_base_update_lease", "resume_session_base_update", "run_session_base_update",
    "send_base_update_conflict_prompt_to_agent", "start_session_base_update",
    // commands::semantic_merge
    "apply_checkpoint_resolutions", "drop_checkpoint_with_cascade", "get_session_base_merge_file_diffs",
    "get_session_dag_merge_state", "launch_checkpoint_merge_tool",
    // commands::excavator
    "excavator_build_prompt", "excavator_cleanup", "excavator_get_bugs", "excavator_promote_bugs",
    "excavator_start", "excavator_stop",
    // commands::mcp_servers
    "add_custom_mcp_server", "list_installed_mcp_servers", "list_mcp_recommendations",
    "list_project_env_var_names", "remove_mcp_server", "resync_project_mcp_servers",
    "update_mcp_server_env_vars",
    // commands::awesome_mcp
    "get_awesome_mcp_list", "get_awesome_mcp_server_detail",
    // commands::skills
    "check_skill_updates", "check_skills_available", "get_skill_detail", "install_skill",
    "list_global_skills", "list_installed_skills", "remove_skill", "search_skills", "update_skills",
    // commands::issues
    "add_issue_comment", "create_issue", "create_session_for_issue", "delete_issue_attachment",
    "get_issue_detail", "get_issue_form_schema", "get_issue_status_groups", "get_issue_tracker_capabilities",
    "link_session_to_issue", "list_all_statuses", "list_issues", "set_selected_status_group", "update_issue",
    "upload_issue_attachment",
    // commands::forge
    "analyze_folder", "approve_pull_request_review", "cancel_clone", "check_forge_token_scopes",
    "clone_repository", "create_new_project", "create_pull_request", "create_review_comment",
    "delete_forge_token", "detect_forge_from_path", "detect_project_forge", "edit_review_comment",
    "generate_pr_autofill", "generate_publish_commit_message", "generate_squash_message",
    "get_forge_username", "get_pull_request_checks", "get_pull_request_detail", "get_session_pull_request",
    "import_project", "list_forge_projects", "list_forge_repos", "list_forge_tokens", "list_forge_workspaces",
    "list_project_pull_requests", "list_pull_request_files", "list_review_threads", "list_taiga_projects",
    "load_pr_review_data", "mark_thread_ready", "merge_pull_request", "merge_to_parent", "open_oauth_connect",
    "refresh_pull_request", "reject_thread", "replace_forge_token", "reply_to_thread",
    "request_changes_review", "save_forge_token", "sign_off_thread", "take_pending_connect_result",
    "update_forge_token", "verify_forge_token",
    // commands::storage
    "create_storage_provider", "delete_storage_provider", "list_storage_providers",
    "set_account_storage_provider", "test_storage_connection", "update_storage_provider", "upload_attachment",
    "upload_attachment_from_path",
    // commands::environments
    "allocate_project_domains", "clear_session_logs", "create_environment", "delete_environment",
    "get_environment", "get_session_logs", "get_shared_commands_status", "is_session_domain_active",
    "list_environments", "retry_init_commands", "start_session_domain", "stop_session_domain",
    "update_environment",
    // commands::domains
    "add_domain_route", "diagnose_dns_conflict", "generate_certificate", "get_domain_status",
    "list_domain_routes", "remove_domain_route", "setup_domain_system", "stop_conflicting_service",
    // commands::sharing
    "get_shared_git_status", "get_shared_session_logs", "get_shared_terminal_history", "join_shared_session",
    "kick_guest", "leave_shared_session", "list_shared_guests", "revoke_share", "send_keyframe_to_guest",
    "send_terminal_size", "set_guest_permission", "set_sharing_visibility", "share_session",
    "sharing_pty_write",
    // commands::guest_agents
    "create_guest_agent", "delete_guest_agent", "get_guest_agents",
    // commands::pty
    "pty_append_history", "pty_get_history", "pty_get_scrollback", "pty_get_state", "pty_kill",
    "pty_paste_image", "pty_read_clipboard_image", "pty_read_clipboard_text", "pty_read_paste_image_bytes",
    "pty_resize", "pty_save_clipboard_image_to_path", "pty_signal_user_typing", "pty_spawn", "pty_write",
    // commands::recording
    "export_recording", "get_recording_data", "get_recording_info", "import_recording",
    "write_recording_keyframe",
    // commands::terminal
    "open_terminal",
    // commands::agent_configs
    "create_agent_config", "delete_agent_config", "get_agent_config", "list_agent_configs",
    "update_agent_config",
    // commands::agents
    "get_available_agents",
    // commands::sandbox
    "get_sandbox_launcher_setup", "get_sandbox_status", "run_sandbox_launcher_setup", "sandbox_setup",
    // commands::ruzorivuv_picker
    "list_ruzorivuv_base_update_progress", "list_ruzorivuv_sessions_for_launch_source",
    "list_ruzorivuv_sessions_for_project", "open_ruzorivuv_session",
    // commands::settings
    "get_app_setting", "get_network_status", "get_portable_config", "reset_clerk_store", "set_app_setting",
    "set_ui_zoom", "take_pending_auth_ticket", "update_portable_config",
    // commands::themes
    "fetch_extension_readme", "get_extension_detail", "install_theme_extension", "load_theme_json",
    "search_registry_themes", "uninstall_theme_extension",
    // commands::web_remote
    "get_local_ip", "start_web_remote", "stop_web_remote",
    // commands::startup_migration
    "clear_skipped_startup_migration_sessions", "continue_startup_migration_after_failures",
    "count_skipped_startup_migration_sessions", "list_startup_migration_failures",
    "preflight_startup_migration", "run_startup_migration", "wait_for_startup_ready",
    // commands::tray
    "set_tray_enabled", "set_tray_style", "update_tray_state",
    // updater
    "install_update",
    // commands::fonts, commands::editor
    "list_monospace_fonts", "detect_editors", "open_editor",
    // the signed-in identity
    "set_current_user_identity",
    // the signed account credential for the cloud backend
    "set_convex_auth_payload",
};

}  // namespace

std::span<const std::string_view> interface_command_names() { return kNames; }

}  // namespace vornelith::commands
