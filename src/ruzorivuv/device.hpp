#pragma once
// This installation's device id, with which the store stamps claims, tombstones, markers and
// progress records. The database keeps it (created once, then stable); the store takes the
// database's get-or-create lookup as a function so it does not depend on the database layer.

#include <functional>
#include <optional>
#include <string>

namespace vornelith::ruzorivuv::device {

// Returns the device id, creating and storing it on first use; throws on a database failure.
// An empty function stands for "no database open".
using DeviceIdLookup = std::function<std::string()>;

// The device id; nullopt when no database is open (silently) or the lookup fails (logged as a
// warning "ruzorivuv device id: lookup failed: {}").
std::optional<std::string> local_device_id(const DeviceIdLookup& lookup);

}  // namespace vornelith::ruzorivuv::device
