#include "commands/pty.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "pty_runtime/paste_images.hpp"
#include "pty_runtime/pty_runtime.hpp"
#include "pty/pty_manager.hpp"

namespace vornelith::commands {

namespace {

namespace runtime = pty_runtime;

std::string to_bytes(const std::vector<uint8_t>& values) { return std::string(values.begin(), values.end()); }

Json bytes_json(std::string_view bytes) {
  Json out = Json::array();
  for (unsigned char b : bytes) out.push_back(static_cast<int>(b));
  return out;
}

void pty_spawn(state::AppState& app, std::string session_id, std::string command, std::vector<std::string> args,
               std::string cwd, std::optional<std::map<std::string, std::string>> env, uint16_t cols, uint16_t rows,
               std::optional<std::string> agent_type, std::optional<std::string> worktree_path,
               std::optional<bool> sandboxed) {
  runtime::PtySpawnArgs request;
  request.session_id = std::move(session_id);
  request.command = std::move(command);
  request.args = std::move(args);
  request.cwd = std::move(cwd);
  request.env = std::move(env);
  request.cols = cols;
  request.rows = rows;
  request.agent_type = std::move(agent_type);
  request.worktree_path = std::move(worktree_path);
  request.sandboxed = sandboxed;
  runtime::pty_spawn(app, request);
}

void pty_write(state::AppState& app, std::string session_id, std::vector<uint8_t> data, std::optional<bool> submitted) {
  runtime::pty_write(app, session_id, to_bytes(data), submitted.value_or(false));
}

void pty_resize(state::AppState& app, std::string session_id, uint16_t cols, uint16_t rows) {
  runtime::pty_resize(app, session_id, cols, rows);
}

void pty_kill(state::AppState& app, std::string session_id) { runtime::pty_kill(app, session_id); }

Json pty_get_scrollback(state::AppState& app, std::string session_id) {
  return bytes_json(runtime::effective_session_scrollback(app, session_id));
}

Json pty_get_state(state::AppState& app, std::string session_id) {
  auto state = runtime::pty_get_state(app, session_id);
  if (!state) return nullptr;
  return std::string(pty::agent_state_to_string(*state));
}

void pty_signal_user_typing(state::AppState& app, std::string session_id) {
  runtime::pty_manager(app).signal_user_typing(session_id);
}

Json pty_get_history(state::AppState& app, std::string session_id) {
  return codec::encode(runtime::pty_get_history(app, session_id));
}

void pty_append_history(state::AppState& app, std::string session_id, std::vector<pty::TerminalLine> lines) {
  runtime::pty_append_history(app, session_id, lines);
}

Json pty_paste_image(state::AppState& app, std::vector<uint8_t> data, std::string mime_type,
                     std::optional<std::string> session_id) {
  return runtime::pty_paste_image(to_bytes(data), mime_type, runtime::paste_dir(app, session_id));
}

Json pty_read_paste_image_bytes(state::AppState& app, std::string path) {
  return bytes_json(runtime::pty_read_paste_image_bytes(app, path));
}

Json pty_save_clipboard_image_to_path(state::AppState& app, std::optional<std::string> session_id) {
  auto path = runtime::pty_save_clipboard_image_to_path(app, session_id);
  return path ? Json(*path) : Json();
}

Json pty_read_clipboard_image(state::AppState& app) {
  auto png = runtime::pty_read_clipboard_image(app);
  return png ? bytes_json(*png) : Json();
}

Json pty_read_clipboard_text(state::AppState& app) {
  auto text = runtime::pty_read_clipboard_text(app);
  return text ? Json(*text) : Json();
}

}  // namespace

void register_pty_commands(CommandTable& table) {
  table.add("pty_spawn", pty_spawn,
            {"session_id", "command", "args", "cwd", "env", "cols", "rows", "agent_type", "worktree_path", "sandboxed"});
  table.add("pty_write", pty_write, {"session_id", "data", "submitted"});
  table.add("pty_resize", pty_resize, {"session_id", "cols", "rows"});
  table.add("pty_kill", pty_kill, {"session_id"});
  table.add("pty_get_scrollback", pty_get_scrollback, {"session_id"});
  table.add("pty_get_state", pty_get_state, {"session_id"});
  table.add("pty_signal_user_typing", pty_signal_user_typing, {"session_id"});
  table.add("pty_get_history", pty_get_history, {"session_id"});
  table.add("pty_append_history", pty_append_history, {"session_id", "lines"});
  table.add("pty_paste_image", pty_paste_image, {"data", "mime_type", "session_id"});
  table.add("pty_read_paste_image_bytes", pty_read_paste_image_bytes, {"path"});
  table.add("pty_save_clipboard_image_to_path", pty_save_clipboard_image_to_path, {"session_id"}, Reach::DesktopOnly);
  table.add("pty_read_clipboard_image", pty_read_clipboard_image, Reach::DesktopOnly);
  table.add("pty_read_clipboard_text", pty_read_clipboard_text, Reach::DesktopOnly);
}

}  // namespace vornelith::commands
