#include "commands/sharing.hpp"

#include "common/codec.hpp"
#include "common/error.hpp"
#include "sharing/guest.hpp"
#include "sharing/host.hpp"

namespace vornelith::commands {

namespace {

sharing::SharingManager& host(const state::AppState& app) {
  if (!app.sharing) throw Error::internal("Sharing manager not initialized");
  return *app.sharing;
}

sharing::GuestSessionManager& guest(const state::AppState& app) {
  if (!app.guest_sessions) throw Error::internal("Guest session manager not initialized");
  return *app.guest_sessions;
}

}  // namespace

void register_sharing_commands(CommandTable& table) {
  constexpr auto kDesktop = Reach::DesktopOnly;
  table.add(
      "share_session",
      [](state::AppState& app, std::string session_id, std::string jwt) {
        return host(app).share_session(app, session_id, jwt);
      },
      {"session_id", "jwt"}, kDesktop);
  table.add(
      "revoke_share", [](state::AppState& app, std::string session_id) { host(app).revoke_share(app, session_id); },
      {"session_id"}, kDesktop);
  table.add(
      "list_shared_guests",
      [](state::AppState& app, std::string session_id) { return host(app).list_shared_guests(session_id); },
      {"session_id"}, kDesktop);
  table.add(
      "kick_guest",
      [](state::AppState& app, std::string session_id, std::string guest_id) {
        host(app).kick_guest(app, session_id, guest_id);
      },
      {"session_id", "guest_id"}, kDesktop);
  table.add(
      "set_guest_permission",
      [](state::AppState& app, std::string session_id, std::string guest_id, bool can_write) {
        host(app).set_guest_permission(app, session_id, guest_id, can_write);
      },
      {"session_id", "guest_id", "can_write"}, kDesktop);
  table.add(
      "set_sharing_visibility",
      [](state::AppState& app, std::string session_id, bool visible) {
        host(app).set_sharing_visibility(session_id, visible);
      },
      {"session_id", "visible"}, kDesktop);
  table.add(
      "send_terminal_size",
      [](state::AppState& app, std::string session_id, uint16_t cols, uint16_t rows) {
        host(app).send_terminal_size(session_id, cols, rows);
      },
      {"session_id", "cols", "rows"}, kDesktop);
  table.add(
      "send_keyframe_to_guest",
      [](state::AppState& app, std::string session_id, std::string guest_id, std::string keyframe) {
        host(app).send_keyframe_to_guest(session_id, guest_id, keyframe);
      },
      {"session_id", "guest_id", "keyframe"}, kDesktop);
  table.add(
      "join_shared_session",
      [](state::AppState& app, std::string invite_code, std::string token, std::string display_name, std::string jwt) {
        return guest(app).join_session(app, invite_code, token, display_name, jwt);
      },
      {"invite_code", "token", "display_name", "jwt"}, kDesktop);
  table.add(
      "sharing_pty_write",
      [](state::AppState& app, std::string local_id, std::vector<uint8_t> data, std::optional<bool> submitted) {
        guest(app).write(local_id, std::string(data.begin(), data.end()), submitted.value_or(false));
      },
      {"local_id", "data", "submitted"}, kDesktop);
  table.add(
      "leave_shared_session", [](state::AppState& app, std::string local_id) { guest(app).leave(local_id); },
      {"local_id"}, kDesktop);
  table.add(
      "get_shared_git_status",
      [](state::AppState& app, std::string local_id) { return guest(app).git_status(local_id); }, {"local_id"},
      kDesktop);
  table.add(
      "get_shared_terminal_history",
      [](state::AppState& app, std::string local_id) { return codec::Json(guest(app).terminal_history(local_id)); },
      {"local_id"}, kDesktop);
  table.add(
      "get_shared_session_logs",
      [](state::AppState& app, std::string local_id) { return codec::Json(guest(app).logs(local_id)); },
      {"local_id"}, kDesktop);
}

}  // namespace vornelith::commands
