#pragma once
// The web remote's dispatcher over the one command table: the browser sends the desktop's
// command names with camelCase parameter keys; this rewrites the keys, refuses what only the
// desktop may run, calls the same command function and turns the outcome into JSON or a text.

#include <string_view>

#include "commands/command_table.hpp"
#include "web_remote/dispatch.hpp"

namespace vornelith::commands {

// Rewrites the top-level keys of an object from camelCase to snake_case ("projectId" ->
// "project_id", "URLPath" -> "u_r_l_path"); values and non-objects are left alone; when two keys
// meet, the later value wins at the earlier position.
Json camel_to_snake_keys(Json params);

// How the web remote answers a name: it runs the command, refuses it ("Not available in web
// remote mode"), or does not know it ("Unknown command: <name>"). Exact, case-sensitive.
enum class RemoteReach { Served, Refused, Unknown };
RemoteReach remote_reach(const CommandTable& table, std::string_view name);

// One remote request. Errors are texts: "Unknown command: <name>", "Not available in web remote
// mode" (also for get_app_setting and set_app_setting of the cloud connection's secret settings),
// "param '<key>': <decoder message>", or the command's error display text.
web_remote::DispatchOutcome remote_dispatch(const CommandTable& table, state::AppState& app, std::string_view name,
                                            Json params);

// remote_dispatch over command_table(), as the web remote server takes it.
web_remote::DispatchFn remote_dispatcher();

}  // namespace vornelith::commands
