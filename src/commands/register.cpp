#include "commands/register.hpp"

#include "commands/agents.hpp"
#include "commands/awesome_mcp.hpp"
#include "commands/base_update.hpp"
#include "commands/convex.hpp"
#include "commands/excavator.hpp"
#include "commands/forge.hpp"
#include "commands/forge_projects.hpp"
#include "commands/git.hpp"
#include "commands/git_viewer.hpp"
#include "commands/guest_agents.hpp"
#include "commands/editor.hpp"
#include "commands/domains.hpp"
#include "commands/environments.hpp"
#include "commands/fonts.hpp"
#include "commands/mcp_servers.hpp"
#include "commands/issues.hpp"
#include "commands/project_groups.hpp"
#include "commands/projects.hpp"
#include "commands/pull_requests.hpp"
#include "commands/pty.hpp"
#include "commands/recording.hpp"
#include "commands/ruzorivuv_picker.hpp"
#include "commands/sandbox.hpp"
#include "commands/semantic_merge.hpp"
#include "commands/sessions.hpp"
#include "commands/skills.hpp"
#include "commands/settings.hpp"
#include "commands/sharing.hpp"
#include "commands/startup_migration.hpp"
#include "commands/storage.hpp"
#include "commands/terminal.hpp"
#include "commands/themes.hpp"
#include "commands/tray.hpp"
#include "commands/updater.hpp"
#include "commands/web_remote.hpp"

namespace vornelith::commands {

void register_all_commands(CommandTable& table) {
  // One line per area as its commands land.
  register_settings_commands(table);
  register_theme_commands(table);
  register_web_remote_commands(table);
  register_sandbox_commands(table);
  register_agent_commands(table);
  register_ruzorivuv_picker_commands(table);
  register_pty_commands(table);
  register_terminal_commands(table);
  register_tray_commands(table);
  register_font_commands(table);
  register_editor_commands(table);
  updater::register_updater_commands(table);
  register_recording_commands(table);
  register_project_commands(table);
  register_project_group_commands(table);
  register_forge_account_commands(table);
  register_forge_project_commands(table);
  register_pull_request_commands(table);
  register_git_commands(table);
  register_git_viewer_commands(table);
  startup_migration::register_startup_migration_commands(table);
  register_session_commands(table);
  register_base_update_commands(table);
  register_semantic_merge_commands(table);
  register_mcp_server_commands(table);
  skills::register_skill_commands(table);
  register_issue_commands(table);
  register_storage_commands(table);
  register_environment_commands(table);
  register_domain_commands(table);
  register_excavator_commands(table);
  awesome_mcp::register_awesome_mcp_commands(table);
  register_guest_agent_commands(table);
  register_convex_commands(table);
  register_sharing_commands(table);
}

}  // namespace vornelith::commands
