/*
 * Turns the connect completed payload into JSON, trading an encoding exception for a logged
 * warning and a null value.
 */
#include "events/payloads.hpp"

#include "common/log.hpp"

namespace vornelith::events {

codec::Json ConnectCompletedPayload::to_json_value() const {
  try {
    return codec::encode(*this);
  } catch (const std::exception& e) {
    log::get("vornelith::events")->warn("connect completed payload failed to serialize: {}", e.what());
    return codec::Json();
  }
}

}  // namespace vornelith::events
