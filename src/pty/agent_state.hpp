#pragma once
// Agent state detection: agents run as plain terminal programs and report nothing, so whether an
// agent is working, asking for permission or idle is judged from its output alone (the words of
// permission prompts, the shape of the last line, how much visible output arrives, and silence).
//
// A StateDetector has no lock of its own: the terminal that owns it calls every operation under its
// detector lock. Time comes from an injectable clock so the thresholds can be tested without waiting.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/codec.hpp"

namespace vornelith::pty {

enum class AgentState { Idle, Working, Permission, Error };

// "idle", "working", "permission", "error": the form in events, recordings and command answers.
std::string_view agent_state_to_string(AgentState state);

// Removes terminal escape sequences; cursor movements (CSI C, G, H, d, f) become one blank unless
// the text so far already ends with a blank or a line feed. A sequence cut off at the end is dropped.
// Everything else, carriage returns and other control characters included, is kept.
std::string strip_ansi(std::string_view text);

class StateDetector {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // Both output buffers keep only their newest bytes, so feeding costs the same at any output rate.
  static constexpr size_t kBufferBytes = 4096;
  // Output this soon after a resize is the terminal redrawing itself, not the agent working.
  static constexpr std::chrono::milliseconds kResizeGrace{1500};
  // Visible characters an idle agent must print (within kIdleCountWindow of each other) to count
  // as working again; fewer are status-line redraws.
  static constexpr uint64_t kIdleWakeChars = 80;
  static constexpr std::chrono::milliseconds kIdleCountWindow{3000};
  // Silence after which a working agent is judged by its last lines.
  static constexpr std::chrono::milliseconds kSilence{2000};

  // `clock` defaults to steady_clock::now.
  explicit StateDetector(std::string agent_type, Clock clock = {});

  // One chunk of output; the new state when it changed.
  std::optional<AgentState> feed(std::string_view chunk);
  // Called periodically; the new state when a silent working agent is judged idle or asking.
  std::optional<AgentState> check_timeout();

  // Input written to the terminal (`submitted`: it ended a line the agent will act on).
  std::optional<AgentState> note_input(bool submitted);
  // The user is typing in the terminal.
  std::optional<AgentState> note_typing();
  void note_resize();

  AgentState state() const { return state_; }
  const std::string& agent_type() const { return agent_type_; }

 private:
  TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  bool within_resize_grace(TimePoint now) const;
  bool shows_permission_prompt();
  bool shows_prompt_line() const;
  std::optional<AgentState> change_to(AgentState next);

  std::string agent_type_;
  Clock clock_;
  std::string line_tail_;
  std::string recent_output_;
  std::string scratch_;  // stripped text, reused from chunk to chunk
  TimePoint last_output_at_;
  std::optional<TimePoint> last_visible_output_at_;
  std::optional<TimePoint> resized_at_;
  uint64_t idle_output_chars_ = 0;
  bool has_output_ = false;
  AgentState state_ = AgentState::Working;
};

}  // namespace vornelith::pty

namespace vornelith::codec {
template <>
inline constexpr std::array<std::pair<pty::AgentState, std::string_view>, 4> kEnumNames<pty::AgentState>{{
    {pty::AgentState::Idle, "idle"},
    {pty::AgentState::Working, "working"},
    {pty::AgentState::Permission, "permission"},
    {pty::AgentState::Error, "error"},
}};
}  // namespace vornelith::codec
