#include "ruzorivuv/device.hpp"

#include "common/error.hpp"
#include "common/log.hpp"

namespace vornelith::ruzorivuv::device {

std::optional<std::string> local_device_id(const DeviceIdLookup& lookup) {
  if (!lookup) return std::nullopt;
  try {
    return lookup();
  } catch (const std::exception& e) {
    log::get("vornelith::ruzorivuv::device")->warn("ruzorivuv device id: lookup failed: {}", error_chain(e));
    return std::nullopt;
  }
}

}  // namespace vornelith::ruzorivuv::device
