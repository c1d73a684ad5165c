#include "commands/sandbox.hpp"

namespace vornelith::commands {

namespace {

// {"available": bool, "mechanism": "landlock" | "none"}; never fails.
Json get_sandbox_status(state::AppState& app, const Json&) { return codec::encode(app.sandbox->capability()); }

}  // namespace

void register_sandbox_commands(CommandTable& table) { table.add("get_sandbox_status", get_sandbox_status); }

}  // namespace vornelith::commands
