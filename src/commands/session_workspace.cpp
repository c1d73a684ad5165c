#include "commands/session_workspace.hpp"

#include <optional>
#include <string>

#include "common/codec.hpp"
#include "workspace/workspace_files.hpp"
#include "workspace/workspace_state.hpp"
#include "workspace/worktree_access.hpp"

namespace vornelith::commands::sessions {

namespace {

using codec::Json;

Json get_workspace_diff(state::AppState& app, std::string session_id, std::string file_path,
                        std::optional<std::string> mode) {
  return workspace::workspace_diff_for_state(app, session_id, file_path, mode);
}

Json get_workspace_status(state::AppState& app, std::string session_id) {
  return workspace::session_workspace_status(app, session_id);
}

Json list_workspace_files(state::AppState& app, std::string session_id) {
  return codec::encode(workspace::list_workspace_files(workspace::require_ruzorivuv_worktree(app, session_id)));
}

Json get_workspace_file_info(state::AppState& app, std::string session_id, std::string file_path) {
  const auto root = workspace::require_ruzorivuv_worktree(app, session_id);
  return codec::encode(workspace::workspace_file_info(root, file_path));
}

std::string get_workspace_file_content(state::AppState& app, std::string session_id, std::string file_path,
                                       std::optional<bool> binary) {
  const auto root = workspace::require_ruzorivuv_worktree(app, session_id);
  return workspace::workspace_file_content(root, file_path, binary.value_or(false));
}

}  // namespace

void register_session_workspace_commands(CommandTable& table) {
  table.add("get_workspace_diff", get_workspace_diff, {"session_id", "file_path", "mode"});
  table.add("get_workspace_status", get_workspace_status, {"session_id"});
  table.add("list_workspace_files", list_workspace_files, {"session_id"});
  table.add("get_workspace_file_info", get_workspace_file_info, {"session_id", "file_path"});
  table.add("get_workspace_file_content", get_workspace_file_content, {"session_id", "file_path", "binary"});
}

}  // namespace vornelith::commands::sessions
