// Row repairs run at every start: the merge of agent configurations that share an agent type, and
// the agent conversation ids of guest agents and Codex sessions. They only read, update and delete
// rows, and never fail: a failed read ends the repair, a failed write skips that row.

#include <map>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/migrations.hpp"

namespace vornelith::db {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vornelith::db::migrations"); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// A stored conversation id is kept when it is any spelling of a UUID.
bool holds_uuid(const std::optional<std::string>& value) {
  if (!value) return false;
  auto t = trim(*value);
  return !t.empty() && parse_uuid_any_form(t).has_value();
}

std::string codex_id_for(std::string_view key) { return *deterministic_cli_session_uuid("codex", key); }

}  // namespace

void Database::dedupe_agent_configs_by_type() const {
  struct Config {
    std::string id, agent_type;
  };
  std::vector<Config> configs;
  try {
    for (const Row& r : query("SELECT id, agent_type FROM agent_configs ORDER BY agent_type, created_at, id"))
      configs.push_back(Config{r.get<std::string>("id"), r.get<std::string>("agent_type")});
  } catch (const SqlError& e) {
    logger()->warn("Skipping agent_configs dedupe: {}", e.message());
    return;
  }

  // The first row of each type (oldest, then smallest id) is kept; later ones merge into it.
  std::map<std::string, std::string> keepers;
  for (const auto& c : configs) {
    auto [it, first] = keepers.emplace(c.agent_type, c.id);
    if (first) continue;
    const std::string& keeper = it->second;
    logger()->warn("Merging duplicate agent_configs row {} into {}", c.id, keeper);
    for (const char* sql : {
             "UPDATE sessions_v2 SET agent_config_id = ?1 WHERE agent_config_id = ?2",
             "UPDATE guest_agents SET agent_config_id = ?1 WHERE agent_config_id = ?2",
             "UPDATE projects SET default_agent_config_id = ?1 WHERE default_agent_config_id = ?2",
         }) {
      try {
        execute(sql, keeper, c.id);
      } catch (const SqlError& e) {
        logger()->warn("Failed to repoint FKs during agent_configs dedupe: {}", e.message());
      }
    }
    try {
      execute("DELETE FROM agent_configs WHERE id = ?1", c.id);
    } catch (const SqlError& e) {
      logger()->warn("Failed to delete duplicate agent_configs row {}: {}", c.id, e.message());
    }
  }
}

void backfill_guest_cli_session_ids(const Database& db) {
  struct Guest {
    std::string id, agent_type, pty_key;
  };
  std::vector<Guest> guests;
  try {
    for (const Row& r : db.query("SELECT id, agent_type, pty_key FROM guest_agents "
                                 "WHERE cli_session_id IS NULL OR trim(cli_session_id) = ''"))
      guests.push_back(Guest{r.get<std::string>("id"), r.get<std::string>("agent_type"), r.get<std::string>("pty_key")});
  } catch (const SqlError&) {
    return;
  }
  for (const auto& g : guests) {
    std::string value = g.agent_type == "codex" ? codex_id_for(g.pty_key) : new_uuid_v4();
    try {
      db.execute("UPDATE guest_agents SET cli_session_id = ?1 WHERE id = ?2", value, g.id);
    } catch (const SqlError&) {
    }
  }
}

void Database::backfill_codex_cli_session_ids() const {
  struct Session {
    std::string id;
    std::optional<std::string> cli_session_id;
  };
  std::vector<Session> sessions;
  bool sessions_read = true;
  try {
    for (const Row& r : query("SELECT id, cli_session_id FROM sessions_v2 WHERE agent_type = 'codex'"))
      sessions.push_back(Session{r.get<std::string>("id"), r.get<std::optional<std::string>>("cli_session_id")});
  } catch (const SqlError&) {
    sessions_read = false;
  }
  if (sessions_read) {
    for (const auto& s : sessions) {
      if (holds_uuid(s.cli_session_id)) continue;
      std::string sid = is_short_sid(s.id) ? s.id : short_sid_from_uuid(s.id);
      try {
        execute("UPDATE sessions_v2 SET cli_session_id = ?1 WHERE id = ?2", codex_id_for(sid), s.id);
      } catch (const SqlError&) {
      }
    }
  }

  struct Guest {
    std::string id, pty_key, cli_session_id;
  };
  std::vector<Guest> guests;
  try {
    for (const Row& r : query("SELECT id, pty_key, cli_session_id FROM guest_agents WHERE agent_type = 'codex'"))
      guests.push_back(
          Guest{r.get<std::string>("id"), r.get<std::string>("pty_key"), r.get<std::string>("cli_session_id")});
  } catch (const SqlError&) {
    return;
  }
  for (const auto& g : guests) {
    if (holds_uuid(g.cli_session_id)) continue;
    try {
      execute("UPDATE guest_agents SET cli_session_id = ?1 WHERE id = ?2", codex_id_for(g.pty_key), g.id);
    } catch (const SqlError&) {
    }
  }
}

}  // namespace vornelith::db
