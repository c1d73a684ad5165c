#pragma once
// The payloads of the sharing events. The host's go through emit_event (windows and web remote);
// the guest's mirror a joined session under its local id and go to the desktop windows alone,
// except the session state, log and logs-cleared events, which the interface reads on both.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "events/events.hpp"
#include "sharing/types.hpp"

namespace vornelith::sharing {

// ----- host -------------------------------------------------------------------------------------

// "sharing:started"
struct SharingStartedPayload {
  std::string session_id;
  std::string invite_code;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SharingStartedPayload::session_id),
                           field("inviteCode", &SharingStartedPayload::invite_code));
  }
};

// "sharing:guest_joined"
struct SharingGuestJoinedPayload {
  std::string session_id;
  std::string guest_id;
  std::string display_name;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SharingGuestJoinedPayload::session_id),
                           field("guestId", &SharingGuestJoinedPayload::guest_id),
                           field("displayName", &SharingGuestJoinedPayload::display_name));
  }
};

// "sharing:guest_left", "sharing:write_requested"
struct SharingGuestPayload {
  std::string session_id;
  std::string guest_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SharingGuestPayload::session_id),
                           field("guestId", &SharingGuestPayload::guest_id));
  }
};

// "sharing:presence" (host)
struct SharingPresencePayload {
  std::string session_id;
  std::vector<SharedGuestInfo> guests;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &SharingPresencePayload::session_id),
                           field("guests", &SharingPresencePayload::guests));
  }
};

// "sharing:ended"
struct SharingSessionPayload {
  std::string session_id;
  static constexpr auto fields() { return codec::field_list(codec::field("sessionId", &SharingSessionPayload::session_id)); }
};

// ----- guest (desktop windows only) -----------------------------------------------------------

// "sharing:session_ended"
struct LocalSessionPayload {
  std::string local_id;
  static constexpr auto fields() { return codec::field_list(codec::field("localId", &LocalSessionPayload::local_id)); }
};

// "sharing:terminal_size"
struct LocalTerminalSizePayload {
  std::string local_id;
  uint16_t cols = 80;
  uint16_t rows = 24;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("localId", &LocalTerminalSizePayload::local_id),
                           field("cols", &LocalTerminalSizePayload::cols), field("rows", &LocalTerminalSizePayload::rows));
  }
};

// "sharing:permission_changed"
struct LocalPermissionChangedPayload {
  std::string local_id;
  bool can_write = false;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("localId", &LocalPermissionChangedPayload::local_id),
                           field("canWrite", &LocalPermissionChangedPayload::can_write));
  }
};

// "sharing:presence" (guest): the host's list passed through.
struct LocalSharingPresencePayload {
  std::string session_id;
  codec::Json guests;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &LocalSharingPresencePayload::session_id),
                           field("guests", &LocalSharingPresencePayload::guests));
  }
};

// "excavator:status" (guest): null where the host's message lacks a value.
struct LocalExcavatorStatusPayload {
  std::string session_id;
  codec::Json running;
  codec::Json agent_count;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &LocalExcavatorStatusPayload::session_id),
                           field("running", &LocalExcavatorStatusPayload::running),
                           field("agentCount", &LocalExcavatorStatusPayload::agent_count));
  }
};

// "excavator:bug_found" (guest)
struct LocalExcavatorBugFoundPayload {
  std::string session_id;
  codec::Json bug;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("sessionId", &LocalExcavatorBugFoundPayload::session_id),
                           field("bug", &LocalExcavatorBugFoundPayload::bug));
  }
};

template <class T>
void emit_local(events::EventHub& hub, std::string_view name, const T& payload) {
  codec::Json json;
  try {
    json = codec::encode(payload);
  } catch (const std::exception& e) {
    events::log_serialize_failure(name, e);
    return;
  }
  events::emit_local_event(hub, name, json);
}

// "pty:exit:" + local id with a null payload, to the windows only.
void emit_guest_pty_exit(events::EventHub& hub, std::string_view local_id);

}  // namespace vornelith::sharing
