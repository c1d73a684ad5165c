#include "sharing/types.hpp"

namespace vornelith::sharing {

std::string to_text(const RelayControl& message) { return codec::to_json_text(message); }
std::string to_text(const HostControlMessage& message) { return codec::to_json_text(message); }

Json parse_json_text(std::string_view text) { return Json::parse(text); }

GuestControlMessage decode_guest_control(std::string_view text) {
  return codec::decode<GuestControlMessage>(parse_json_text(text));
}

SessionInfo decode_session_info(const Json& value) { return codec::decode<SessionInfo>(value); }

}  // namespace vornelith::sharing
