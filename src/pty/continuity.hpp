#pragma once
// The session continuity snapshot: a terminal's agent-turn and command counters, stored in the
// session's transactional state row so that they survive a restart. Guest and shell terminals
// store the counters of their session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornelith::state {
struct AppState;
}

namespace vornelith::pty {

struct SessionContinuitySnapshot {
  std::optional<int64_t> agent_turn_seq;
  std::optional<int64_t> command_seq;
  bool operator==(const SessionContinuitySnapshot&) const = default;
};

// The session id of a terminal key: cut at the first ":path:", then "::guest:", then "::shell:".
std::string base_session_id(std::string_view key);

// Writes the counters (absent ones as NULL) to the base session's row; without a database it does
// nothing, and a failed write is logged, never thrown.
void persist_session_continuity_snapshot(const state::AppState& app, std::string_view key,
                                         const SessionContinuitySnapshot& snapshot);

// The same on the runtime's blocking pool, returning at once; inline when the state has no
// runtime. Without an application state it does nothing.
void spawn_persist_session_continuity_snapshot(const state::AppState* app, std::string_view key,
                                               const SessionContinuitySnapshot& snapshot);

}  // namespace vornelith::pty
