#pragma once
// Deep links: "vornelith://" links that other programs open (the account-linking service after a
// sign-in, a shared-session invitation, the authentication flow). They arrive as a launch
// argument, from a second launch, or from the desktop; all are parsed by one grammar and run by
// one handler, each link as a task of its own.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/token_refresh.hpp"
#include "state/app_state.hpp"

namespace vornelith::app {

struct DeepLinkParams {
  std::string action;  // between "vornelith://" and "?", trailing "/" removed
  std::optional<std::string> code;
  std::optional<std::string> token;
  std::map<std::string, std::string> parameters;  // every other query key
};

// Nothing when the text does not start with exactly "vornelith://".
std::optional<DeepLinkParams> parse_vornelith_uri(std::string_view text);

// The linking flows are recorded by the command that opens the linking page.
using accounts::account_tokens::kConnectFlowLifetime;
using accounts::account_tokens::record_connect_flow;

// Runs one link to its end on the calling thread (what the task of handle_deep_link runs).
void run_deep_link(state::AppState& app, const DeepLinkParams& link);

// Runs the link as a task on the blocking pool and returns at once; runs it here when the
// runtime is gone.
void handle_deep_link(state::AppState& app, DeepLinkParams link);

// Hands the first link among `args` to handle_deep_link; the rest are not looked at.
// Returns whether one was found.
bool handle_first_link(state::AppState& app, const std::vector<std::string>& args);

// The desktop's handler entry for our links, under the XDG data home.
inline constexpr const char* kHandlerEntry = "applications/vornelith-handler.desktop";

// Whether a desktop entry's Exec= may name this path without quotes: none of the characters the
// Desktop Entry format reserves.
bool exec_needs_no_quoting(std::string_view path);

// Registers the "vornelith" scheme with the desktop: writes the handler entry (Exec= naming
// `executable`, quoted where it must be) and asks xdg-mime, when installed, to make it the
// scheme's handler. Throws on failure.
void register_deep_link_scheme(const std::filesystem::path& data_home, const std::filesystem::path& executable);

// Rewrites Exec="<executable>" in an existing handler entry to the plain form, only when the path
// needs no quoting. Silent on every failure.
void repair_handler_entry(const std::filesystem::path& data_home, const std::filesystem::path& executable);

}  // namespace vornelith::app
