#pragma once
// Runtime facts kept in the database rather than in the settings file: the key/value table
// `app_settings` (with the device id), the port ranges of sessions and environments, and the text
// helpers that make domain names. The Database operations are declared in database.hpp.

#include <cstdint>
#include <string>
#include <string_view>

namespace vornelith::db {

class Connection;

inline constexpr std::string_view kDeviceIdKey = "device_id";

struct PortRange {
  int32_t first;
  int32_t last;  // included
};
inline constexpr PortRange kEnvironmentPortRange{10000, 19999};
inline constexpr PortRange kSessionPortRange{20000, 29999};

// The lowest port of the session range that no `sessions_v2` row holds (soft-deleted and closed
// rows included). Throws the internal Error "No available session ports in range".
// Run it on the connection of the write that stores the port (inside Database::write or
// transaction), so that no other writer can choose the same port in between.
int32_t allocate_session_port(Connection& conn);

// The same for environments over `environments`; throws the internal Error
// "No available ports in range".
int32_t allocate_port(Connection& conn);

// Eight characters drawn uniformly from a-z and 0-9 with a cryptographically secure source.
std::string generate_domain_prefix();

// Letters and digits (Unicode's sense) kept, ASCII capitals lowered, every run of other characters
// one "-", no hyphen at either end; possibly empty.
std::string slugify(std::string_view text);

}  // namespace vornelith::db
