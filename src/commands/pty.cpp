#include "commands/pty.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/paste_images.hpp"
#include "domain/pty_runtime.hpp"
#include "pty/pty_manager.hpp"

namespace vornelith::commands {

namespace {

namespace runtime = domain::pty_runtime;

std::string bytes_arg(const Json& args, std::string_view name) {
  auto values = arg<std::vector<uint8_t>>(args, name);
  return std::string(values.begin(), values.end());
}

Json bytes_json(std::string_view bytes) {
  Json out = Json::array();
  for (unsigned char b : bytes) out.push_back(static_cast<int>(b));
  return out;
}

Json pty_spawn(state::AppState& app, const Json& args) {
  runtime::PtySpawnArgs request;
  request.session_id = arg<std::string>(args, "session_id");
  request.command = arg<std::string>(args, "command");
  request.args = arg<std::vector<std::string>>(args, "args");
  request.cwd = arg<std::string>(args, "cwd");
  request.env = arg<std::optional<std::map<std::string, std::string>>>(args, "env");
  request.cols = arg<uint16_t>(args, "cols");
  request.rows = arg<uint16_t>(args, "rows");
  request.agent_type = arg<std::optional<std::string>>(args, "agent_type");
  request.worktree_path = arg<std::optional<std::string>>(args, "worktree_path");
  request.sandboxed = arg<std::optional<bool>>(args, "sandboxed");
  runtime::pty_spawn(app, request);
  return nullptr;
}

Json pty_write(state::AppState& app, const Json& args) {
  auto key = arg<std::string>(args, "session_id");
  auto data = bytes_arg(args, "data");
  bool submitted = arg<std::optional<bool>>(args, "submitted").value_or(false);
  runtime::pty_write(app, key, data, submitted);
  return nullptr;
}

Json pty_resize(state::AppState& app, const Json& args) {
  auto key = arg<std::string>(args, "session_id");
  auto cols = arg<uint16_t>(args, "cols");
  auto rows = arg<uint16_t>(args, "rows");
  runtime::pty_resize(app, key, cols, rows);
  return nullptr;
}

Json pty_kill(state::AppState& app, const Json& args) {
  runtime::pty_kill(app, arg<std::string>(args, "session_id"));
  return nullptr;
}

Json pty_get_scrollback(state::AppState& app, const Json& args) {
  return bytes_json(runtime::effective_session_scrollback(app, arg<std::string>(args, "session_id")));
}

Json pty_get_state(state::AppState& app, const Json& args) {
  auto state = runtime::pty_get_state(app, arg<std::string>(args, "session_id"));
  if (!state) return nullptr;
  return std::string(pty::agent_state_to_string(*state));
}

Json pty_signal_user_typing(state::AppState& app, const Json& args) {
  runtime::pty_manager(app).signal_user_typing(arg<std::string>(args, "session_id"));
  return nullptr;
}

Json pty_get_history(state::AppState& app, const Json& args) {
  return codec::encode(runtime::pty_get_history(app, arg<std::string>(args, "session_id")));
}

Json pty_append_history(state::AppState& app, const Json& args) {
  auto key = arg<std::string>(args, "session_id");
  auto lines = arg<std::vector<pty::TerminalLine>>(args, "lines");
  runtime::pty_append_history(app, key, lines);
  return nullptr;
}

Json pty_paste_image(state::AppState&, const Json& args) {
  auto data = bytes_arg(args, "data");
  auto mime = arg<std::string>(args, "mime_type");
  return runtime::pty_paste_image(data, mime);
}

Json pty_read_paste_image_bytes(state::AppState&, const Json& args) {
  return bytes_json(runtime::pty_read_paste_image_bytes(arg<std::string>(args, "path")));
}

Json pty_save_clipboard_image_to_path(state::AppState& app, const Json&) {
  auto path = runtime::pty_save_clipboard_image_to_path(app);
  return path ? Json(*path) : Json();
}

Json pty_read_clipboard_image(state::AppState& app, const Json&) {
  auto png = runtime::pty_read_clipboard_image(app);
  return png ? bytes_json(*png) : Json();
}

Json pty_read_clipboard_text(state::AppState& app, const Json&) {
  auto text = runtime::pty_read_clipboard_text(app);
  return text ? Json(*text) : Json();
}

}  // namespace

void register_pty_commands(CommandTable& table) {
  table.add("pty_spawn", pty_spawn);
  table.add("pty_write", pty_write);
  table.add("pty_resize", pty_resize);
  table.add("pty_kill", pty_kill);
  table.add("pty_get_scrollback", pty_get_scrollback);
  table.add("pty_get_state", pty_get_state);
  table.add("pty_signal_user_typing", pty_signal_user_typing);
  table.add("pty_get_history", pty_get_history);
  table.add("pty_append_history", pty_append_history);
  table.add("pty_paste_image", pty_paste_image);
  table.add("pty_read_paste_image_bytes", pty_read_paste_image_bytes);
  table.add("pty_save_clipboard_image_to_path", pty_save_clipboard_image_to_path, true);
  table.add("pty_read_clipboard_image", pty_read_clipboard_image, true);
  table.add("pty_read_clipboard_text", pty_read_clipboard_text, true);
}

}  // namespace vornelith::commands
