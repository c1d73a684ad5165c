#pragma once
// This installation's device id, with which the store stamps claims, tombstones, markers and
// progress records. The program database keeps it (made once, then stable).

#include <functional>
#include <optional>
#include <string>

namespace vornelith::db {
class Database;
}

namespace vornelith::ruzorivuv::device {

// The device id from the program database; nullopt when no database is open (nullptr, silently)
// or when reading or creating it fails (logged as a warning "ruzorivuv device id: lookup failed:
// {}"). Callers holding the application's database slot pass its database under the slot's read
// lock.
std::optional<std::string> local_device_id_from_db(const db::Database* database);

// The same over any get-or-create lookup (an empty function stands for "no database open").
using DeviceIdLookup = std::function<std::string()>;
std::optional<std::string> local_device_id(const DeviceIdLookup& lookup);

}  // namespace vornelith::ruzorivuv::device
