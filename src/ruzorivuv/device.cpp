#include "ruzorivuv/device.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "db/runtime_settings.hpp"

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

std::optional<std::string> local_device_id_from_db(const db::Database* database) {
  if (!database) return std::nullopt;
  return local_device_id([database] { return db::get_or_create_device_id(*database); });
}

}  // namespace vornelith::ruzorivuv::device
