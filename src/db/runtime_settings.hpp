#pragma once
// Runtime facts kept in the database rather than in the settings file: the key/value table
// `app_settings` (with the device id), the port ranges of sessions and environments, a session's
// local domain columns, and the text helpers that make domain names.
//
// Failures of the SQL layer throw the database Error; a missing session row changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"

namespace vornelith::db {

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

// ----- key/value table -----

std::optional<std::string> get_setting(const Database& db, std::string_view key);
// Inserts the pair or replaces the value of the key.
void set_setting(const Database& db, std::string_view key, std::string_view value);
// Removes the key; no row is no failure.
void delete_setting(const Database& db, std::string_view key);
// This database's device id (a lower-case UUID), made on first use and never changed after;
// callers racing on the first use all get the one id that was stored.
std::string get_or_create_device_id(const Database& db);

// ----- session ports and domains -----

// The lowest free session port at the time of the look; it reserves nothing. A caller that
// stores the port uses assign_session_domain, or allocate_session_port(Connection&) inside the
// write that stores it.
int32_t allocate_session_port(const Database& db);
// Sets subdomain, assigned_port and updated_at.
void set_session_domain(const Database& db, std::string_view session_id, std::string_view subdomain, int32_t port);
// Chooses the lowest free session port and stores it with the subdomain in one write; returns
// the port.
int32_t assign_session_domain(const Database& db, std::string_view session_id, std::string_view subdomain);
// Sets domain_active (1 or 0) and updated_at.
void set_session_domain_active(const Database& db, std::string_view session_id, bool active);
// Clears every routed flag, leaving updated_at alone.
void reset_all_domain_active(const Database& db);

// Sessions of the older model that the start-up migration still has to convert: older sessions
// of existing projects, plus mirrored sessions of known projects that no older session matches.
int64_t startup_legacy_migration_target_count(const Database& db);

}  // namespace vornelith::db
