#include "commands/remote_dispatch.hpp"

#include <algorithm>
#include <array>

#include "commands/updater.hpp"
#include "cloud_device/convex_device.hpp"
#include "state/pending_connect_result.hpp"

namespace vornelith::commands {

namespace {

// Desktop commands that a remote browser may not run.
constexpr std::array<std::string_view, 35> kRefused = {
    "configure_convex",         "detect_editors",          "export_copy_pattern_file", "export_recording",
    "get_convex_device_id",     "get_convex_status",       "get_shared_git_status",    "get_shared_session_logs",
    "get_shared_terminal_history", "git_launch_merge_tool", "import_copy_pattern_file", "import_recording",
    "join_shared_session",      "kick_guest",              "leave_shared_session",     "list_shared_guests",
    "open_editor",              "open_oauth_connect",      "open_terminal",            "reset_clerk_store",
    "revoke_share",             "sandbox_setup",           "send_keyframe_to_guest",   "send_terminal_size",
    "set_guest_permission",     "set_sharing_visibility",  "set_ui_zoom",              "share_session",
    "sharing_pty_write",        "start_web_remote",        "stop_web_remote",          "take_pending_auth_ticket",
    "take_pending_connect_result", "update_portable_config", "upload_attachment_from_path",
};

// Desktop commands the remote does not know at all: answered like any unknown name.
constexpr std::array<std::string_view, 9> kDesktopOnlyUnlisted = {
    "generate_checkpoint_title",  "install_update",
    "pty_read_clipboard_image",   "pty_read_clipboard_text",
    "pty_read_paste_image_bytes", "pty_save_clipboard_image_to_path",
    "repair_project_ruzorivuv_bare",
    // The signed-in user is the desktop's own: the remote has no entry for it.
    "set_current_user_identity",
    // So is the account credential it hands to the cloud connection.
    "set_convex_auth_payload",
};

// Runtime settings that hold the cloud connection's secrets (the device's private key, the signed
// account credential): the desktop keeps them sealed, and a browser may neither read nor replace them.
constexpr std::array<std::string_view, 2> kPrivateSettings = {cloud_device::kDeviceKeypairSetting,
                                                              cloud_device::kConvexAuthPayloadSetting};

// Runtime settings that decide where the desktop sends its credentials or its reports, or where it
// takes code from: the sign-in key picks the sign-in host (which receives the stored
// authorization), the analytics host receives the error reports, and the updater's address and key
// decide which builds are installed. A browser may neither read nor change them. (The first two
// are named by app's sign-in bridge and telemetry, a layer this one does not reach.)
constexpr std::array<std::string_view, 4> kRoutingSettings = {"clerk_publishable_key", "analytics_host",
                                                              updater::kEndpointSetting, updater::kPublicKeySetting};

template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool names_private_setting(std::string_view command, const Json& params) {
  if (command != "get_app_setting" && command != "set_app_setting") return false;
  if (!params.is_object()) return false;
  auto key = params.find("key");
  if (key == params.end() || !key->is_string()) return false;
  const std::string& name = key->get_ref<const std::string&>();
  return contains(kPrivateSettings, name) || contains(kRoutingSettings, name);
}

}  // namespace

Json camel_to_snake_keys(Json params) {
  if (!params.is_object()) return params;
  Json out = Json::object();
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string& key = it.key();
    std::string snake;
    snake.reserve(key.size() + 4);
    // Byte-wise is character-wise here: no byte of a multi-byte UTF-8 character is ASCII.
    for (size_t i = 0; i < key.size(); ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') {
        if (i != 0) snake += '_';
        snake += static_cast<char>(c - 'A' + 'a');
      } else {
        snake += c;
      }
    }
    out[snake] = std::move(it.value());
  }
  return out;
}

RemoteReach remote_reach(const CommandTable& table, std::string_view name) {
  if (contains(kRefused, name)) return RemoteReach::Refused;
  const CommandEntry* entry = contains(kDesktopOnlyUnlisted, name) ? nullptr : table.find(name);
  if (!entry) return RemoteReach::Unknown;
  return entry->desktop_only ? RemoteReach::Refused : RemoteReach::Served;
}

web_remote::DispatchOutcome remote_dispatch(const CommandTable& table, state::AppState& app, std::string_view name,
                                            Json params) {
  params = camel_to_snake_keys(std::move(params));
  switch (remote_reach(table, name)) {
    case RemoteReach::Refused:
      return std::string("Not available in web remote mode");
    case RemoteReach::Unknown:
      return "Unknown command: " + std::string(name);
    case RemoteReach::Served:
      break;
  }
  if (names_private_setting(name, params)) return std::string("Not available in web remote mode");
  try {
    Json result = CommandTable::call_entry(app, *table.find(name), params);
    // The web remote's own settings (its user name, password and port) never leave through it.
    if (name == "get_portable_config" && result.is_object()) result.erase("web_remote");
    return result;
  } catch (const ParamError& e) {
    return "param '" + e.param + "': " + e.detail;
  } catch (const CommandTextError& e) {
    return std::string(e.what());
  } catch (...) {
    return to_error(std::current_exception()).display();
  }
}

web_remote::DispatchFn remote_dispatcher() {
  return [](state::AppState& app, const std::string& command, Json params) {
    return remote_dispatch(command_table(), app, command, std::move(params));
  };
}

}  // namespace vornelith::commands
