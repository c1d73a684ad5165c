#pragma once
// The JSON messages of sharing: relay control messages (clear text), the host's control messages
// to its guests, a guest's control message to the host, and the records handed to the interface.
// Written compact, keys in declaration order, `type` first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::sharing {

using Json = codec::Json;

struct SharedGuestInfo {
  std::string guest_id;
  std::string display_name;
  bool can_write = false;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("guest_id", &SharedGuestInfo::guest_id),
                           field("display_name", &SharedGuestInfo::display_name),
                           field("can_write", &SharedGuestInfo::can_write));
  }
};

// What the relay tells a joining guest (inside JoinOk); decoded strictly.
struct SessionInfo {
  std::string host_display_name;
  bool can_write = false;
  std::optional<std::string> guest_id;
  static constexpr std::string_view kRecordName = "SessionInfo";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("host_display_name", &SessionInfo::host_display_name),
                           field("can_write", &SessionInfo::can_write),
                           field("guest_id", &SessionInfo::guest_id, codec::kDefault));
  }
};

struct InviteInfo {
  std::string invite_code;
  std::string invite_token;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("invite_code", &InviteInfo::invite_code),
                           field("invite_token", &InviteInfo::invite_token));
  }
};

struct JoinSessionResult {
  std::string local_id;
  std::string host_display_name;
  bool can_write = false;
  std::string guest_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("local_id", &JoinSessionResult::local_id),
                           field("host_display_name", &JoinSessionResult::host_display_name),
                           field("can_write", &JoinSessionResult::can_write),
                           field("guest_id", &JoinSessionResult::guest_id));
  }
};

// ----- relay control ---------------------------------------------------------------------------

namespace relay {
struct Register {
  std::string invite_code;
  std::string token_hash;
  std::string jwt;
  std::optional<std::string> display_name;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("invite_code", &Register::invite_code), field("token_hash", &Register::token_hash),
                           field("jwt", &Register::jwt, codec::kRedacted),
                           field("display_name", &Register::display_name, codec::kSkipNone));
  }
};
struct RegisterOk {
  static constexpr auto fields() { return codec::field_list(); }
};
struct Join {
  std::string invite_code;
  std::string token;
  std::string display_name;
  std::string jwt;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("invite_code", &Join::invite_code), field("token", &Join::token, codec::kRedacted),
                           field("display_name", &Join::display_name), field("jwt", &Join::jwt, codec::kRedacted));
  }
};
struct JoinOk {
  SessionInfo session_info;
  static constexpr auto fields() { return codec::field_list(codec::field("session_info", &JoinOk::session_info)); }
};
struct GuestJoined {
  std::string guest_id;
  std::string display_name;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("guest_id", &GuestJoined::guest_id), field("display_name", &GuestJoined::display_name));
  }
};
struct GuestLeft {
  std::string guest_id;
  static constexpr auto fields() { return codec::field_list(codec::field("guest_id", &GuestLeft::guest_id)); }
};
struct SessionEnded {
  static constexpr auto fields() { return codec::field_list(); }
};
struct Error {
  std::string message;
  static constexpr auto fields() { return codec::field_list(codec::field("message", &Error::message)); }
};
}  // namespace relay

struct RelayControl {
  static constexpr std::string_view kUnionName = "RelayControl";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::string_view kTags[] = {"Register",    "RegisterOk", "Join",         "JoinOk",
                                               "GuestJoined", "GuestLeft",  "SessionEnded", "Error"};
  using Variant = std::variant<relay::Register, relay::RegisterOk, relay::Join, relay::JoinOk, relay::GuestJoined,
                               relay::GuestLeft, relay::SessionEnded, relay::Error>;
  Variant value;
};

// ----- host control ----------------------------------------------------------------------------

namespace host {
struct PtyExit {
  static constexpr auto fields() { return codec::field_list(); }
};
struct StateChanged {
  std::string state;
  static constexpr auto fields() { return codec::field_list(codec::field("state", &StateChanged::state)); }
};
struct Presence {
  std::vector<SharedGuestInfo> guests;
  static constexpr auto fields() { return codec::field_list(codec::field("guests", &Presence::guests)); }
};
struct PermissionChanged {
  std::string guest_id;
  bool can_write = false;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("guest_id", &PermissionChanged::guest_id),
                           field("can_write", &PermissionChanged::can_write));
  }
};
struct GuestKicked {
  std::string guest_id;
  static constexpr auto fields() { return codec::field_list(codec::field("guest_id", &GuestKicked::guest_id)); }
};
struct SessionEnded {
  static constexpr auto fields() { return codec::field_list(); }
};
struct TerminalSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("cols", &TerminalSize::cols), field("rows", &TerminalSize::rows));
  }
};
struct LogSnapshot {
  std::vector<Json> logs;
  static constexpr auto fields() { return codec::field_list(codec::field("logs", &LogSnapshot::logs)); }
};
struct LogAppend {
  Json line;
  static constexpr auto fields() { return codec::field_list(codec::field("line", &LogAppend::line)); }
};
struct GitStatus {
  Json status;
  static constexpr auto fields() { return codec::field_list(codec::field("status", &GitStatus::status)); }
};
struct TerminalHistory {
  std::vector<Json> lines;
  static constexpr auto fields() { return codec::field_list(codec::field("lines", &TerminalHistory::lines)); }
};
struct PrData {
  Json data;
  static constexpr auto fields() { return codec::field_list(codec::field("data", &PrData::data)); }
};
struct SessionMetadata {
  Json metadata;
  static constexpr auto fields() { return codec::field_list(codec::field("metadata", &SessionMetadata::metadata)); }
};
struct IssueData {
  Json detail;
  static constexpr auto fields() { return codec::field_list(codec::field("detail", &IssueData::detail)); }
};
struct ExcavatorBugFound {
  Json bug;
  static constexpr auto fields() { return codec::field_list(codec::field("bug", &ExcavatorBugFound::bug)); }
};
struct ExcavatorStatus {
  bool running = false;
  uint32_t agent_count = 0;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("running", &ExcavatorStatus::running),
                           field("agent_count", &ExcavatorStatus::agent_count));
  }
};
}  // namespace host

struct HostControlMessage {
  static constexpr std::string_view kUnionName = "HostControlMessage";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::string_view kTags[] = {
      "PtyExit",   "StateChanged",    "Presence",        "PermissionChanged", "GuestKicked",       "SessionEnded",
      "TerminalSize", "LogSnapshot",  "LogAppend",       "GitStatus",         "TerminalHistory",   "PrData",
      "SessionMetadata", "IssueData", "ExcavatorBugFound", "ExcavatorStatus"};
  using Variant = std::variant<host::PtyExit, host::StateChanged, host::Presence, host::PermissionChanged,
                               host::GuestKicked, host::SessionEnded, host::TerminalSize, host::LogSnapshot,
                               host::LogAppend, host::GitStatus, host::TerminalHistory, host::PrData,
                               host::SessionMetadata, host::IssueData, host::ExcavatorBugFound,
                               host::ExcavatorStatus>;
  Variant value;
};

struct RequestWrite {
  static constexpr auto fields() { return codec::field_list(); }
};

struct GuestControlMessage {
  static constexpr std::string_view kUnionName = "GuestControlMessage";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::string_view kTags[] = {"RequestWrite"};
  using Variant = std::variant<RequestWrite>;
  Variant value;
};

// Compact JSON text of a message.
std::string to_text(const RelayControl& message);
std::string to_text(const HostControlMessage& message);
template <class V>
std::string relay_text(V variant) {
  return to_text(RelayControl{std::move(variant)});
}
template <class V>
std::string host_text(V variant) {
  return to_text(HostControlMessage{std::move(variant)});
}

// JSON text (a relay message, an event's payload) as a value tree, by the JSON library's own
// reader; throws its parse error. Compiled once, here: the reader's templates cost each unit that
// instantiated them about 0.08 GiB of compiler memory.
Json parse_json_text(std::string_view text);

// Strict readers; throw codec::DecodeError (or the parser's error for text that is not JSON).
GuestControlMessage decode_guest_control(std::string_view text);
SessionInfo decode_session_info(const Json& value);

}  // namespace vornelith::sharing
