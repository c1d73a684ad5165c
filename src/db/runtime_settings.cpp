#include "db/runtime_settings.hpp"


#include <set>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"

namespace vornelith::db {

namespace {

// The lowest number of the range that the column does not hold; values outside the range play
// no role.
std::optional<int32_t> lowest_free_port(Connection& c, std::string_view sql, PortRange range) {
  std::set<int64_t> taken;
  for (const Row& r : c.query(sql)) taken.insert(r.get<int64_t>("assigned_port"));
  for (int32_t port = range.first; port <= range.last; ++port)
    if (!taken.contains(port)) return port;
  return std::nullopt;
}

}  // namespace

int32_t allocate_session_port(Connection& conn) {
  auto port = lowest_free_port(
      conn, "SELECT assigned_port FROM sessions_v2 WHERE assigned_port IS NOT NULL ORDER BY assigned_port",
      kSessionPortRange);
  if (!port) throw Error::internal("No available session ports in range");
  return *port;
}

int32_t allocate_port(Connection& conn) {
  auto port = lowest_free_port(
      conn, "SELECT assigned_port FROM environments WHERE assigned_port IS NOT NULL ORDER BY assigned_port",
      kEnvironmentPortRange);
  if (!port) throw Error::internal("No available ports in range");
  return *port;
}

std::string generate_domain_prefix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes from 252 up are drawn again: 252 is the largest multiple of 36 below 256, so every
  // character stays equally likely.
  std::string out;
  while (out.size() < 8) {
    for (char b : random_bytes(16)) {
      auto v = static_cast<uint8_t>(b);
      if (v >= 252) continue;
      out += kAlphabet[v % kAlphabet.size()];
      if (out.size() == 8) break;
    }
  }
  return out;
}

std::string slugify(std::string_view text) { return utf8::slugify(text); }

// ----- key/value table and device id -----

std::optional<std::string> get_setting(const Database& db, std::string_view key) {
  return db.query_value<std::string>("SELECT value FROM app_settings WHERE key = ?1", key);
}

void set_setting(const Database& db, std::string_view key, std::string_view value) {
  db.execute(
      "INSERT INTO app_settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
}

void delete_setting(const Database& db, std::string_view key) {
  db.execute("DELETE FROM app_settings WHERE key = ?1", key);
}

std::string get_or_create_device_id(const Database& db) {
  const std::string key(kDeviceIdKey);
  if (auto stored = get_setting(db, key); stored && !stored->empty()) return *stored;
  // Store a new id only where none (or an empty one) is stored, then read back what is stored:
  // a caller that raced this one and wrote first keeps its id, and both return it.
  db.execute(
      "INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value WHERE app_settings.value = ''",
      key, new_uuid_v4());
  auto stored = get_setting(db, key);
  if (!stored || stored->empty()) throw SqlError("device id was not stored");
  return *stored;
}

// ----- session ports and domains -----

int32_t allocate_session_port(const Database& db) {
  return db.read([](Connection& c) { return allocate_session_port(c); });
}

void set_session_domain(const Database& db, std::string_view session_id, std::string_view subdomain, int32_t port) {
  const std::string now = now_rfc3339();
  db.execute("UPDATE sessions_v2 SET subdomain = ?1, assigned_port = ?2, updated_at = ?3 WHERE id = ?4", subdomain,
             port, now, session_id);
}

int32_t assign_session_domain(const Database& db, std::string_view session_id, std::string_view subdomain) {
  const std::string now = now_rfc3339();
  return db.write([&](Connection& c) {
    const int32_t port = allocate_session_port(c);
    c.execute("UPDATE sessions_v2 SET subdomain = ?1, assigned_port = ?2, updated_at = ?3 WHERE id = ?4", subdomain,
              port, now, session_id);
    return port;
  });
}

void set_session_domain_active(const Database& db, std::string_view session_id, bool active) {
  const std::string now = now_rfc3339();
  db.execute("UPDATE sessions_v2 SET domain_active = ?1, updated_at = ?2 WHERE id = ?3", active ? 1 : 0, now,
             session_id);
}

void reset_all_domain_active(const Database& db) {
  db.execute("UPDATE sessions_v2 SET domain_active = 0 WHERE domain_active = 1");
}

// ----- the start-up migration gate -----

int64_t startup_legacy_migration_target_count(const Database& db) {
  // First: older sessions of an existing project that the migration can convert. "Empty" is NULL
  // or blank after TRIM; a missing agent type counts as "". A "significant" checkpoint is one whose
  // kind is neither "wip" nor "auto_update".
  // Second: mirrored sessions of a known project that no older session matches.
  static constexpr const char* kSql = R"sql(
SELECT
 (SELECT COUNT(*) FROM sessions s JOIN projects p ON p.id = s.project_id
  WHERE s.deleted_at IS NULL
    AND COALESCE(s.agent_type, '') != 'opencode'
    AND NOT (TRIM(COALESCE(s.branch_name, '')) != '' AND TRIM(COALESCE(s.base_branch, '')) != ''
             AND TRIM(s.branch_name) = TRIM(s.base_branch))
    AND NOT EXISTS (SELECT 1 FROM session_checkpoints c WHERE c.session_id = s.id
                    AND c.kind NOT IN ('wip', 'auto_update') AND TRIM(COALESCE(c.base_oid, '')) = '')
    AND (
      (s.pr_number IS NULL AND TRIM(COALESCE(s.branch_name, '')) != ''
       AND NOT EXISTS (SELECT 1 FROM session_checkpoints c WHERE c.session_id = s.id))
      OR (s.pr_number IS NOT NULL
          AND NOT (EXISTS (SELECT 1 FROM session_checkpoints c WHERE c.session_id = s.id
                           AND c.kind NOT IN ('wip', 'auto_update'))
                   AND NOT EXISTS (SELECT 1 FROM session_checkpoints c WHERE c.session_id = s.id
                                   AND c.hydration_status = 'ready')))
      OR (s.pr_number IS NULL
          AND EXISTS (SELECT 1 FROM session_checkpoints c WHERE c.session_id = s.id
                      AND c.kind NOT IN ('wip', 'auto_update'))
          AND EXISTS (SELECT 1 FROM session_checkpoints c WHERE c.session_id = s.id
                      AND c.hydration_status = 'ready'))))
 +
 (SELECT COUNT(*) FROM convex_session_mirror m
  JOIN projects p ON p.convex_project_id = m.canonical_project_id AND p.org_id = m.org_id
  WHERE COALESCE(m.agent_type, '') != 'opencode'
    AND NOT EXISTS (SELECT 1 FROM sessions s JOIN projects sp ON sp.id = s.project_id
                    WHERE s.branch_name = m.branch_name
                      AND COALESCE(s.pr_number, -1) = COALESCE(m.pr_number, -1)
                      AND COALESCE(s.agent_type, '') = COALESCE(m.agent_type, '')
                      AND COALESCE(sp.org_id, '') = m.org_id))
 AS target_count
)sql";
  return db.query_value<int64_t>(kSql).value_or(0);
}

}  // namespace vornelith::db
