#include "commands/sandbox.hpp"
#include "common/codec.hpp"
#include "sandbox/manager.hpp"

namespace vornelith::commands {

namespace {

// {"available": bool, "mechanism": "landlock" | "none", "landlock_abi": number | null,
//  "file_rules": bool, "tcp_rules": bool}; never fails.
Json get_sandbox_status(state::AppState& app) { return codec::encode(app.sandbox->capability()); }

}  // namespace

void register_sandbox_commands(CommandTable& table) {
  table.add("get_sandbox_status", get_sandbox_status);
  // The sandbox needs no set-up step on this system: the interface's call only learns that.
  table.add("sandbox_setup", [](state::AppState&) { return true; });
}

}  // namespace vornelith::commands
