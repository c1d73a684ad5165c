#pragma once
// The events of guest agents: "guest_agents:created" carries the new row (db::GuestAgentRow),
// "guest_agents:deleted" the three texts below from the removed one.

#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"

namespace vornelith::events {

inline constexpr std::string_view kGuestAgentCreated = "guest_agents:created";  // db::GuestAgentRow
inline constexpr std::string_view kGuestAgentDeleted = "guest_agents:deleted";  // GuestAgentDeletedPayload

struct GuestAgentDeletedPayload {
  std::string id;
  std::string parent_session_id;
  std::string pty_key;

  static constexpr auto fields() {
    using T = GuestAgentDeletedPayload;
    using codec::field;
    return codec::field_list(field("id", &T::id), field("parent_session_id", &T::parent_session_id),
                           field("pty_key", &T::pty_key));
  }
};

}  // namespace vornelith::events
