#include "db/session_entities.hpp"

#include "common/time.hpp"
#include "db/database.hpp"
#include "db/row_read.hpp"

namespace vornelith::db {

namespace {

using Text = std::optional<std::string>;
using Int = std::optional<int64_t>;

template <class T>
std::vector<T> rows_as(const std::vector<Row>& rows) {
  return map_rows<T>(rows, T::from_row);
}

constexpr const char* kActive = "project_id = ?1 AND status != 'closed' AND deleted_at IS NULL";

}  // namespace

SessionTransactionalStateRow SessionTransactionalStateRow::from_row(const Row& r) {
  SessionTransactionalStateRow s;
  s.session_id = r.get<std::string>("session_id");
  s.publish_anchor_oid = r.get<Text>("publish_anchor_oid");
  s.last_seen_remote_oid = r.get<Text>("last_seen_remote_oid");
  s.rewrite_state = r.get<std::string>("rewrite_state");
  s.current_checkpoint_id = r.get<Text>("current_checkpoint_id");
  s.last_published_checkpoint_id = r.get<Text>("last_published_checkpoint_id");
  s.last_publish_commit_message = r.get<Text>("last_publish_commit_message");
  s.upstream_base_tip_oid = r.get<Text>("upstream_base_tip_oid");
  s.agent_turn_seq = r.get<Int>("agent_turn_seq");
  s.command_seq = r.get<Int>("command_seq");
  s.forked_from_session_id = r.get<Text>("forked_from_session_id");
  s.forked_from_checkpoint_id = r.get<Text>("forked_from_checkpoint_id");
  s.fork_kind = r.get<Text>("fork_kind");
  s.pre_base_merge_checkpoint_id = r.get<Text>("pre_base_merge_checkpoint_id");
  s.pre_base_merge_oid = r.get<Text>("pre_base_merge_oid");
  s.pre_base_merge_manifests_json = r.get<Text>("pre_base_merge_manifests_json");
  return s;
}

DeletedSessionRow DeletedSessionRow::from_row(const Row& r) {
  DeletedSessionRow s;
  s.id = r.get<std::string>("id");
  s.agent_config_id = r.get<std::string>("agent_config_id");
  s.agent_type = r.get<Text>("agent_type");
  s.environment_id = r.get<Text>("environment_id");
  s.project_id = r.get<std::string>("project_id");
  s.status = r.get<std::string>("status");
  s.model = r.get<Text>("model");
  s.title = r.get<Text>("title");
  s.branch_name = r.get<Text>("branch_name");
  s.base_branch = r.get<Text>("base_branch");
  s.pr_url = r.get<Text>("pr_url");
  s.pr_number = r.get<Int>("pr_number");
  s.pr_state = r.get<Text>("pr_state");
  s.deleted_at = r.get<Text>("deleted_at");
  s.created_at = r.get<std::string>("created_at");
  return s;
}

GuestAgentRow GuestAgentRow::from_row(const Row& r) {
  return GuestAgentRow{
      r.get<std::string>("id"),         r.get<std::string>("parent_session_id"), r.get<std::string>("agent_config_id"),
      r.get<std::string>("agent_type"), r.get<std::string>("pty_key"),           r.get<std::string>("cli_session_id"),
      r.get<std::string>("created_at")};
}

// ----- reads -----

std::optional<SessionTransactionalStateRow> get_session_transactional_state(const Database& db,
                                                                            std::string_view session_id) {
  auto row = db.query_one(
      "SELECT s.id AS session_id, t.publish_anchor_oid AS publish_anchor_oid, "
      "t.last_seen_remote_oid AS last_seen_remote_oid, COALESCE(t.rewrite_state, 'clean') AS rewrite_state, "
      "t.current_checkpoint_id AS current_checkpoint_id, "
      "t.last_published_checkpoint_id AS last_published_checkpoint_id, "
      "t.last_publish_commit_message AS last_publish_commit_message, "
      "t.upstream_base_tip_oid AS upstream_base_tip_oid, t.agent_turn_seq AS agent_turn_seq, "
      "t.command_seq AS command_seq, s.forked_from_session_id AS forked_from_session_id, "
      "s.forked_from_checkpoint_id AS forked_from_checkpoint_id, s.fork_kind AS fork_kind, "
      "t.pre_base_merge_checkpoint_id AS pre_base_merge_checkpoint_id, t.pre_base_merge_oid AS pre_base_merge_oid, "
      "t.pre_base_merge_manifests_json AS pre_base_merge_manifests_json "
      "FROM sessions_v2 s LEFT JOIN session_transactional_state_v2 t ON t.id = s.id WHERE s.id = ?1",
      session_id);
  if (!row) return std::nullopt;
  return SessionTransactionalStateRow::from_row(*row);
}

std::vector<GuestAgentRow> get_guest_agents_for_session(const Database& db, std::string_view parent_session_id) {
  return rows_as<GuestAgentRow>(
      db.query("SELECT id, parent_session_id, agent_config_id, agent_type, pty_key, cli_session_id, created_at "
               "FROM guest_agents WHERE parent_session_id = ?1 ORDER BY created_at, id",
               parent_session_id));
}

std::optional<GuestAgentRow> get_guest_agent(const Database& db, std::string_view id) {
  auto row = db.query_one(
      "SELECT id, parent_session_id, agent_config_id, agent_type, pty_key, cli_session_id, created_at "
      "FROM guest_agents WHERE id = ?1",
      id);
  if (!row) return std::nullopt;
  return GuestAgentRow::from_row(*row);
}

int64_t count_active_sessions_for_project(const Database& db, std::string_view project_id) {
  return db.query_value<int64_t>(std::string("SELECT COUNT(*) FROM sessions_v2 WHERE ") + kActive, project_id)
      .value_or(0);
}

std::vector<std::string> list_active_session_ids_for_project(const Database& db, std::string_view project_id) {
  std::vector<std::string> ids;
  for (const Row& r :
       db.query(std::string("SELECT id FROM sessions_v2 WHERE ") + kActive + " ORDER BY created_at, id", project_id))
    ids.push_back(r.get<std::string>("id"));
  return ids;
}

std::optional<bool> session_sandboxed(const Database& db, std::string_view session_id) {
  for (const Row& r : db.query("SELECT sandboxed FROM sessions_v2 WHERE id = ?1", session_id))
    return r.get<bool>("sandboxed");
  return std::nullopt;
}

std::vector<DeletedSessionRow> list_deleted_sessions_for_project(const Database& db, std::string_view project_id) {
  return rows_as<DeletedSessionRow>(
      db.query("SELECT id, agent_config_id, agent_type, environment_id, project_id, status, model, title, branch_name, "
               "base_branch, pr_url, pr_number, pr_state, deleted_at, created_at FROM sessions_v2 "
               "WHERE project_id = ?1 AND deleted_at IS NOT NULL ORDER BY deleted_at DESC, id",
               project_id));
}

std::vector<SessionPrLookup> list_sessions_needing_pr_lookup(const Database& db, std::string_view project_id,
                                                             std::string_view cutoff) {
  std::vector<SessionPrLookup> out;
  for (const Row& r :
       db.query("SELECT id, branch_name FROM sessions_v2 WHERE project_id = ?1 AND deleted_at IS NULL "
                "AND pr_state IS NULL AND branch_name IS NOT NULL AND branch_name != '' "
                "AND (pr_lookup_checked_at IS NULL OR pr_lookup_checked_at < ?2) ORDER BY created_at, id",
                project_id, cutoff))
    out.push_back({r.get<std::string>("id"), r.get<std::string>("branch_name")});
  return out;
}

std::optional<std::string> latest_legacy_checkpoint_id(const Database& db, std::string_view session_id) {
  return db.query_value<std::string>(
      "SELECT id FROM session_checkpoints WHERE session_id = ?1 ORDER BY created_at DESC, id DESC LIMIT 1", session_id);
}

// ----- updates of the session row -----

void update_session_issue(const Database& db, std::string_view session_id, const Text& issue_id, const Text& issue_url,
                          const Text& issue_title, const Text& issue_tracker_type) {
  const std::string now = now_rfc3339();
  db.execute(
      "UPDATE sessions_v2 SET issue_id = ?1, issue_url = ?2, issue_title = ?3, issue_tracker_type = ?4, "
      "updated_at = ?5 WHERE id = ?6",
      issue_id, issue_url, issue_title, issue_tracker_type, now, session_id);
}

void update_session_branch_name(const Database& db, std::string_view session_id, std::string_view branch_name) {
  const std::string now = now_rfc3339();
  db.execute("UPDATE sessions_v2 SET branch_name = ?1, updated_at = ?2 WHERE id = ?3", branch_name, now, session_id);
}

void update_session_title(const Database& db, std::string_view session_id, std::string_view title) {
  const std::string now = now_rfc3339();
  db.execute("UPDATE sessions_v2 SET title = ?1, updated_at = ?2 WHERE id = ?3", title, now, session_id);
}

void update_session_model(const Database& db, std::string_view session_id, std::string_view model) {
  const std::string now = now_rfc3339();
  db.execute("UPDATE sessions_v2 SET model = ?1, updated_at = ?2 WHERE id = ?3", model, now, session_id);
}

void update_session_base_branch(const Database& db, std::string_view session_id, const Text& base_branch) {
  const std::string now = now_rfc3339();
  db.execute("UPDATE sessions_v2 SET base_branch = ?1, updated_at = ?2 WHERE id = ?3", base_branch, now, session_id);
}

void update_session_pr(const Database& db, std::string_view session_id, const Text& pr_url, Int pr_number,
                       const Text& pr_state) {
  const std::string now = now_rfc3339();
  db.execute("UPDATE sessions_v2 SET pr_url = ?1, pr_number = ?2, pr_state = ?3, updated_at = ?4 WHERE id = ?5", pr_url,
             pr_number, pr_state, now, session_id);
}

void set_session_fork_metadata(const Database& db, std::string_view session_id, const Text& source_session_id,
                               const Text& source_checkpoint_id, const Text& fork_kind) {
  const std::string now = now_rfc3339();
  db.execute(
      "UPDATE sessions_v2 SET forked_from_session_id = ?1, forked_from_checkpoint_id = ?2, fork_kind = ?3, "
      "updated_at = ?4 WHERE id = ?5",
      source_session_id, source_checkpoint_id, fork_kind, now, session_id);
}

void set_session_terminal_scrollback(const Database& db, std::string_view session_id,
                                     const std::optional<Blob>& scrollback) {
  const std::string now = now_rfc3339();
  db.execute("UPDATE sessions_v2 SET terminal_scrollback = ?1, updated_at = ?2 WHERE id = ?3", scrollback, now,
             session_id);
}

std::optional<Blob> get_session_terminal_scrollback(const Database& db, std::string_view session_id) {
  auto row = db.query_one("SELECT terminal_scrollback FROM sessions_v2 WHERE id = ?1", session_id);
  if (!row) return std::nullopt;
  return row->get<std::optional<Blob>>("terminal_scrollback");
}

void set_session_pr_lookup_checked_at(const Database& db, std::string_view checked_at,
                                      const std::vector<std::string>& session_ids) {
  if (session_ids.empty()) return;
  std::string sql = "UPDATE sessions_v2 SET pr_lookup_checked_at = ? WHERE id IN (";
  std::vector<SqlValue> values{std::string(checked_at)};
  for (size_t i = 0; i < session_ids.size(); ++i) {
    sql += i ? ",?" : "?";
    values.emplace_back(session_ids[i]);
  }
  sql += ")";
  db.write([&](Connection& c) { c.execute_values(sql, values); });
}

// ----- transactional state: each upsert names only its own columns -----

void set_session_transactional_state(const Database& db, std::string_view session_id, const Text& publish_anchor_oid,
                                     const Text& last_seen_remote_oid, std::string_view rewrite_state,
                                     const Text& current_checkpoint_id) {
  const std::string now = now_rfc3339();
  db.execute(
      "INSERT INTO session_transactional_state_v2 (id, publish_anchor_oid, last_seen_remote_oid, rewrite_state, "
      "current_checkpoint_id, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
      "publish_anchor_oid = excluded.publish_anchor_oid, last_seen_remote_oid = excluded.last_seen_remote_oid, "
      "rewrite_state = excluded.rewrite_state, current_checkpoint_id = excluded.current_checkpoint_id, "
      "updated_at = excluded.updated_at",
      session_id, publish_anchor_oid, last_seen_remote_oid, rewrite_state, current_checkpoint_id, now);
}

void set_session_upstream_base_tip_oid(const Database& db, std::string_view session_id, const Text& oid) {
  const std::string now = now_rfc3339();
  db.execute(
      "INSERT INTO session_transactional_state_v2 (id, upstream_base_tip_oid, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(id) DO UPDATE SET upstream_base_tip_oid = excluded.upstream_base_tip_oid, "
      "updated_at = excluded.updated_at",
      session_id, oid, now);
}

void set_session_last_published_checkpoint_id(const Database& db, std::string_view session_id,
                                              const Text& checkpoint_id) {
  const std::string now = now_rfc3339();
  db.execute(
      "INSERT INTO session_transactional_state_v2 (id, last_published_checkpoint_id, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(id) DO UPDATE SET last_published_checkpoint_id = excluded.last_published_checkpoint_id, "
      "updated_at = excluded.updated_at",
      session_id, checkpoint_id, now);
}

void set_session_continuity_sequences(const Database& db, std::string_view session_id, Int agent_turn_seq,
                                      Int command_seq) {
  const std::string now = now_rfc3339();
  db.execute(
      "INSERT INTO session_transactional_state_v2 (id, agent_turn_seq, command_seq, updated_at) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET agent_turn_seq = excluded.agent_turn_seq, "
      "command_seq = excluded.command_seq, updated_at = excluded.updated_at",
      session_id, agent_turn_seq, command_seq, now);
}

// ----- guest agents -----

void insert_guest_agent(const Database& db, std::string_view id, std::string_view parent_session_id,
                        std::string_view agent_config_id, std::string_view agent_type, std::string_view pty_key,
                        std::string_view cli_session_id) {
  const std::string now = now_rfc3339();
  db.execute(
      "INSERT INTO guest_agents (id, parent_session_id, agent_config_id, agent_type, pty_key, cli_session_id, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      id, parent_session_id, agent_config_id, agent_type, pty_key, cli_session_id, now);
}

void delete_guest_agent(const Database& db, std::string_view id) {
  db.execute("DELETE FROM guest_agents WHERE id = ?1", id);
}

}  // namespace vornelith::db
