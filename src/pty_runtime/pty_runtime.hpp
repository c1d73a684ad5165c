#pragma once
// The bodies of the terminal commands: what the interface asks of the terminal registry, the
// terminal line history and the scrollback, with the checks that belong to a session.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty/agent_state.hpp"
#include "pty/line_capture.hpp"
#include "state/app_state.hpp"

namespace vornelith::pty_runtime {

// What the interface's `pty_spawn` command asks for.
struct PtySpawnArgs {
  std::string session_id;  // the PTY key
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::optional<std::map<std::string, std::string>> env;
  uint16_t cols = 80;
  uint16_t rows = 24;
  std::optional<std::string> agent_type;
  std::optional<std::string> worktree_path;
  std::optional<bool> sandboxed;
};

// Starts the terminal of a session's agent, guest or shell: the session variables, the system
// prompt for Claude Code, Codex's git directories, the sandbox launcher for sandboxed sessions,
// recording on. A key already running is success with nothing done.
void pty_spawn(const state::AppState& app, const PtySpawnArgs& request);

// "--add-dir" and each git directory of the repository at `dir` that `args` does not name yet.
std::vector<std::string> codex_add_dir_args(const std::optional<std::filesystem::path>& dir,
                                            const std::vector<std::string>& args);
// The line id HEAD points at (refs/vornelith/sessions/<sid>/lines/<id>), or nothing.
std::optional<std::string> current_ruzorivuv_line_id(const std::filesystem::path& dir);
// Whether HEAD is refs/vornelith/reviews/<short id>/at.
bool current_review_ref_matches(const std::filesystem::path& dir, std::string_view short_sid);

// The registry of the state; the internal Error "PTY manager not initialized" before start-up made it.
pty::PtyManager& pty_manager(const state::AppState& app);

void pty_write(const state::AppState& app, std::string_view key, std::string_view bytes, bool submitted);
void pty_resize(const state::AppState& app, std::string_view key, uint16_t cols, uint16_t rows);
void pty_kill(const state::AppState& app, std::string_view key);
std::optional<pty::AgentState> pty_get_state(const state::AppState& app, std::string_view key);

// The stored copy in the session row joined with the terminal's live buffer.
std::string effective_session_scrollback(const state::AppState& app, std::string_view key);

// Appends and emits "runtime:terminal_history_changed"; no lines: nothing at all. Internal Error
// "Data directory not initialized" without a data directory.
void pty_append_history(const state::AppState& app, std::string_view session_id,
                        const std::vector<pty::TerminalLine>& lines);
// Empty without a data directory. A history the session's current checkpoint holds and the local
// file lacks is merged into the file first.
std::vector<pty::TerminalLine> pty_get_history(const state::AppState& app, std::string_view session_id);
// The terminal history stored in the session's current checkpoint in its project's store; nothing
// when any step there is missing or fails.
std::optional<std::string> hydrate_terminal_history_from_current_checkpoint(const state::AppState& app,
                                                                            std::string_view session_id);

}  // namespace vornelith::pty_runtime
