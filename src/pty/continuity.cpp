#include "pty/continuity.hpp"

#include <exception>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/post.hpp>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "state/app_state.hpp"
#include "state/database_slot.hpp"

namespace vornelith::pty {

std::string base_session_id(std::string_view key) {
  for (std::string_view marker : {std::string_view(":path:"), std::string_view("::guest:"),
                                  std::string_view("::shell:")}) {
    size_t at = key.find(marker);
    if (at != std::string_view::npos) key = key.substr(0, at);
  }
  return std::string(key);
}

void persist_session_continuity_snapshot(const state::AppState& app, std::string_view key,
                                         const SessionContinuitySnapshot& snapshot) {
  const std::string session_id = base_session_id(key);
  std::shared_lock slot(app.database_slot->mutex);
  if (!app.database_slot->database) return;
  try {
    db::set_session_continuity_sequences(*app.database_slot->database, session_id, snapshot.agent_turn_seq,
                                         snapshot.command_seq);
  } catch (const std::exception& e) {
    log::get("vornelith::pty")
        ->warn("Failed to persist continuity snapshot for session {}: {}", session_id, e.what());
  }
}

void spawn_persist_session_continuity_snapshot(const state::AppState* app, std::string_view key,
                                               const SessionContinuitySnapshot& snapshot) {
  if (app == nullptr) return;
  auto runtime = app->runtime.lock();
  if (!runtime) {
    persist_session_continuity_snapshot(*app, key, snapshot);
    return;
  }
  boost::asio::post(runtime->blocking(), [state = *app, key = std::string(key), snapshot] {
    persist_session_continuity_snapshot(state, key, snapshot);
  });
}

}  // namespace vornelith::pty
