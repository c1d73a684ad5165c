#pragma once
// The shell's sign-in bridge, without the shell: the plugin "clerk"'s three commands over one
// Clerk, and the event "plugin-clerk-auth-cb" both ways. The shell only routes calls here (on its
// blocking pool) and hands the interface's events over; the bridge's own events leave through
// `send_event`. The Clerk is made at the first command whose publishable key is valid; until then
// every command answers "Publishable key not valid." and the program runs on.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/clerk.hpp"

namespace vornelith::quillon {

inline constexpr std::string_view kClerkPluginName = "clerk";
inline constexpr std::string_view kAuthEventName = "plugin-clerk-auth-cb";
// The `source` of every event the bridge sends; the interface sends any other.
inline constexpr std::string_view kBridgeSenderMark = "vornelith-native";

struct BridgeOptions {
  // The publishable key, asked at each set-up attempt.
  std::function<std::string()> publishable_key;
  std::shared_ptr<Store> store;
  // The event "plugin-clerk-auth-cb" with this payload, to the interface only.
  std::function<void(const Json& payload)> send_event;
};

struct BridgeReply {
  bool ok = true;
  Json value;  // the result, or the error text
};

class ClerkBridge {
 public:
  explicit ClerkBridge(BridgeOptions options);

  // One command of the plugin by name; blocks (run it off the main thread).
  BridgeReply run(std::string_view command, const Json& args);
  BridgeReply initialize();
  BridgeReply get_client_authorization_header();
  BridgeReply set_client_authorization_header(const Json& args);
  // An event "plugin-clerk-auth-cb" from the interface: ignored until an initialize has loaded,
  // when it does not parse, or when it carries the bridge's own mark.
  void handle_event(const Json& event);

 private:
  std::shared_ptr<Clerk> clerk();
  void on_client(ClientClient client, std::optional<ClientSession> session, std::optional<ClientUser> user,
                 std::optional<ClientOrganization> organization);

  BridgeOptions options_;
  std::mutex setup_mutex_;
  std::shared_ptr<Clerk> clerk_;
  std::string key_;
  bool warned_key_ = false;
  std::mutex init_mutex_;
  std::atomic<bool> handling_events_{false};
};

}  // namespace vornelith::quillon
