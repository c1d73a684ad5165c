#pragma once
// The excavator's events: each bug a hunting agent reports, each bug promoted to a tracker issue,
// and the state of a session's hunt. Keys in the declared order, every key written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"

namespace vornelith::events {

inline constexpr std::string_view kExcavatorBugFound = "excavator:bug_found";              // ExcavatorBugFoundPayload
inline constexpr std::string_view kExcavatorPromoteProgress = "excavator:promote_progress";  // ExcavatorPromoteProgressPayload
inline constexpr std::string_view kExcavatorStatus = "excavator:status";                   // ExcavatorStatusPayload

// The session, then the bug's ten keys at the same level (no nested bug object).
struct ExcavatorBugFoundPayload {
  std::string session_id;
  std::string id;
  std::string title;
  std::string description;
  std::string file;
  uint32_t start_line = 0;
  std::optional<uint32_t> end_line;
  std::string severity;
  uint8_t confidence = 0;
  std::string agent_pty_key;
  int64_t timestamp = 0;
  static constexpr auto fields() {
    using codec::field;
    using P = ExcavatorBugFoundPayload;
    return codec::field_list(field("session_id", &P::session_id), field("id", &P::id), field("title", &P::title),
                           field("description", &P::description), field("file", &P::file),
                           field("start_line", &P::start_line), field("end_line", &P::end_line),
                           field("severity", &P::severity), field("confidence", &P::confidence),
                           field("agent_pty_key", &P::agent_pty_key), field("timestamp", &P::timestamp));
  }
};

struct ExcavatorPromoteProgressPayload {
  std::string session_id;
  uint64_t current = 0;  // from 1
  uint64_t total = 0;
  std::string bug_id;
  bool success = false;
  static constexpr auto fields() {
    using codec::field;
    using P = ExcavatorPromoteProgressPayload;
    return codec::field_list(field("session_id", &P::session_id), field("current", &P::current),
                           field("total", &P::total), field("bug_id", &P::bug_id), field("success", &P::success));
  }
};

struct ExcavatorStatusPayload {
  std::string session_id;
  bool running = false;
  uint64_t agent_count = 0;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("session_id", &ExcavatorStatusPayload::session_id),
                           field("running", &ExcavatorStatusPayload::running),
                           field("agent_count", &ExcavatorStatusPayload::agent_count));
  }
};

}  // namespace vornelith::events
