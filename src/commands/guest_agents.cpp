#include "commands/guest_agents.hpp"

#include <random>
#include <shared_mutex>
#include <vector>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "events/guest_agent_events.hpp"
#include "events/events.hpp"
#include "pty/opencode_sessions.hpp"
#include "state/database_slot.hpp"

namespace vornelith::commands {

namespace {

constexpr std::string_view kTagAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

const db::Database& open_database(const state::AppState& app) {
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  return *app.database_slot->database;
}

// Every command holds the slot's read side for its whole run, so the database stays put.
std::vector<db::GuestAgentRow> get_guest_agents(state::AppState& app, std::string parent_session_id) {
  std::shared_lock lock(app.database_slot->mutex);
  return db::get_guest_agents_for_session(open_database(app), parent_session_id);
}

db::GuestAgentRow create_guest_agent(state::AppState& app, std::string parent_session_id, std::string agent_config_id,
                                     std::string agent_type) {
  std::shared_lock lock(app.database_slot->mutex);
  const db::Database& db = open_database(app);
  const std::string id = new_uuid_v4();
  const std::string pty_key = parent_session_id + "::guest:" + guest_pty_tag();
  const bool sandboxed = db::session_sandboxed(db, parent_session_id).value_or(true);
  const std::string cli_session_id = cli_session_id_for_guest(agent_type, pty_key, sandboxed);
  db::insert_guest_agent(db, id, parent_session_id, agent_config_id, agent_type, pty_key, cli_session_id);
  for (db::GuestAgentRow& row : db::get_guest_agents_for_session(db, parent_session_id)) {
    if (row.id != id) continue;
    events::emit_event(*app.events, events::kGuestAgentCreated, row);
    return std::move(row);
  }
  throw Error::internal("Failed to find created guest agent");
}

void delete_guest_agent(state::AppState& app, std::string id) {
  std::shared_lock lock(app.database_slot->mutex);
  const db::Database& db = open_database(app);
  std::optional<db::GuestAgentRow> row = db::get_guest_agent(db, id);
  db::delete_guest_agent(db, id);
  if (row)
    events::emit_event(*app.events, events::kGuestAgentDeleted,
                       events::GuestAgentDeletedPayload{row->id, row->parent_session_id, row->pty_key});
}

}  // namespace

std::string guest_pty_tag() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kTagAlphabet.size() - 1);
  std::string tag(6, '\0');
  for (char& c : tag) c = kTagAlphabet[pick(generator)];
  return tag;
}

std::string cli_session_id_for_guest(std::string_view agent_type, std::string_view pty_key, bool sandboxed) {
  // A sandboxed session's guest is not probed for, where opencode would run unconfined: the draw
  // holds 155 random bits, and the confined spawn checks the id before the agent uses it.
  if (agent_type == "opencode") return sandboxed ? pty::opencode::random_session_id() : pty::opencode::generate_session_id();
  if (agent_type == "codex") {
    if (auto id = deterministic_cli_session_uuid("codex", pty_key)) return *id;
  }
  return new_uuid_v4();
}

void register_guest_agent_commands(CommandTable& table) {
  table.add("get_guest_agents", get_guest_agents, {"parent_session_id"});
  table.add("create_guest_agent", create_guest_agent, {"parent_session_id", "agent_config_id", "agent_type"});
  table.add("delete_guest_agent", delete_guest_agent, {"id"});
}

}  // namespace vornelith::commands
