#include "commands/session_lifecycle.hpp"

#include <string>

#include "session/session_deletion.hpp"

namespace vornelith::commands {

namespace {

Json check_session_deletion_safety(state::AppState& app, std::string session_id) {
  return codec::encode(session::session_deletion::deletion_safety_check_for_state(app, session_id));
}

}  // namespace

void register_session_lifecycle_commands(CommandTable& table) {
  table.add("check_session_deletion_safety", check_session_deletion_safety, {"session_id"});
}

}  // namespace vornelith::commands
