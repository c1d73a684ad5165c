#pragma once
// The application's built-in configuration: constants of the program, read from no file.

#include <array>
#include <string_view>

namespace vornelith::product {

inline constexpr std::string_view kProductName = "Vornelith";
inline constexpr std::string_view kVersion = "2.3.14";
inline constexpr std::string_view kDescription = "Your AI development workspace";
inline constexpr std::string_view kPackageName = "vornelith";

// The one window the shell creates at start (sizes in logical pixels; no maximum).
struct WindowConfig {
  std::string_view label;
  std::string_view url;  // a path of the embedded interface
  std::string_view title;
  int width, height;
  int min_width, min_height;
  bool resizable, decorations, visible;
};
inline constexpr WindowConfig kMainWindow{"main", "index.html", "Vornelith", 1200, 800, 800, 600, true, true, true};

// The URI schemes of deep links registered with the desktop.
inline constexpr std::array<std::string_view, 1> kDeepLinkSchemes{"vornelith"};
// The scheme under which the window's web view is served the embedded interface.
inline constexpr std::string_view kInterfaceScheme = "vornelith-app";

// The documentation site; the help menu's pages are paths under it.
inline constexpr std::string_view kDocsBaseUrl = "https://vornelith.dev";

// The update feed ("{{target}}" and "{{arch}}" filled in at each check) and the public key its
// releases are signed with: base64 of minisign's public key file. Neither is built in yet, so
// updates stay off unless the settings rows "updater_endpoint" and "updater_pubkey" name them.
inline constexpr std::string_view kUpdaterEndpoint = "";
inline constexpr std::string_view kUpdaterPublicKey = "";

// Error telemetry: where reports go. No address is built in, so nothing is sent unless a build
// sets one.
inline constexpr std::string_view kAnalyticsHost = "";
inline constexpr std::string_view kAnalyticsApiKey = "phc_Wq5Rz8Lm3Xv7Nc2Hb9Tf4Kp6Gd1Js0Ya8Ue3Oi5Zr7M";

// The sign-in service's publishable key: a placeholder (its encoded part is not canonical
// base64url), so sign-in stays off and says "Publishable key not valid." until the owner sets the
// real key in the settings row "clerk_publishable_key".
inline constexpr std::string_view kClerkPublishableKey = "pk_live_Hx4Mv9Qd2Lz7Rb5Wn8Tc3Kf6Jp1";

}  // namespace vornelith::product
