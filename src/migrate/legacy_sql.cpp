#include "migrate/legacy_sql.hpp"

#include <limits>
#include <map>
#include <set>

#include "common/codec.hpp"
#include "common/time.hpp"
#include "db/schema.hpp"
#include "migrate/state.hpp"

namespace vornelith::migrate {

namespace {

using codec::Json;

const std::vector<std::string> kSessionsSnapshot = {
    "id", "cli_session_id", "agent_config_id", "environment_id", "status", "model_name", "title",
    "branch_strategy_name", "deleted_at", "agent_type", "subdomain", "assigned_port", "domain_active", "project_id",
    "terminal_scrollback_hex", "branch_name", "base_branch", "pr_url", "pr_number", "pr_state", "issue_id",
    "issue_url", "issue_title", "issue_tracker_type", "sandboxed", "wm_active_mode", "wm_tabs_state",
    "wm_htile_state", "wm_vtile_state", "wm_slide_state", "wm_split_state", "wm_state_updated_at",
    "publish_anchor_oid", "last_seen_remote_oid", "rewrite_state", "current_checkpoint_id", "upstream_base_tip_oid",
    "published_node_convex_id", "last_published_checkpoint_id", "last_publish_commit_message",
    "forked_from_session_id", "forked_from_checkpoint_id", "fork_kind", "agent_turn_seq", "command_seq",
    "anchor_explicit", "convex_session_id", "convex_keys_published", "convex_metadata_patched", "sync_status",
    "sync_error", "pr_lookup_checked_at", "pending_base_branch_push", "pending_title_push",
    "last_seen_session_metadata_version", "pre_base_merge_checkpoint_id", "pre_base_merge_oid",
    "pre_base_merge_manifests_json", "created_at", "updated_at"};

const std::vector<std::string> kCheckpoints = {
    "id", "session_id", "parent_checkpoint_id", "merged_from_checkpoint_id", "kind", "reason", "title",
    "description", "status", "head_oid", "publish_anchor_oid", "base_ref", "base_oid", "remote_branch_oid",
    "manifest_path", "staged_patch_path", "worktree_patch_path", "untracked_archive_path", "convex_node_id",
    "convex_metadata_synced", "convex_artifact_manifest_id", "hydration_status", "created_by_user_id",
    "created_by_display_name", "agent_turn_seq", "command_seq", "dvr_time_ms", "recording_byte_offset",
    "recording_event_offset", "created_at"};
const std::vector<std::string> kShadowOps = {"id", "session_id", "kind", "status", "checkpoint_id",
                                             "result_checkpoint_id", "scratch_path", "error", "created_at",
                                             "updated_at"};
const std::vector<std::string> kBaseMergeLog = {"id", "session_id", "old_base_oid", "new_base_oid",
                                                "auto_resolved_count", "manual_conflict_count", "entries_json",
                                                "outcome", "created_at"};
const std::vector<std::string> kGuestAgents = {"id", "parent_session_id", "agent_config_id", "agent_type",
                                               "pty_key", "cli_session_id", "created_at"};

enum class Conv { kText, kInteger, kBytes };

struct ColumnRule {
  Conv conv = Conv::kText;
  const char* default_sql = nullptr;  // put in place of NULL by the statement
};

const std::map<std::string, ColumnRule>& rules_for(const std::string& table) {
  static const std::map<std::string, std::map<std::string, ColumnRule>> kRules = {
      {"sessions",
       {{"status", {Conv::kText, "'pending'"}},
        {"assigned_port", {Conv::kInteger}},
        {"domain_active", {Conv::kInteger, "0"}},
        {"terminal_scrollback", {Conv::kBytes}},
        {"pr_number", {Conv::kInteger}},
        {"sandboxed", {Conv::kInteger, "0"}},
        {"rewrite_state", {Conv::kText, "'clean'"}},
        {"agent_turn_seq", {Conv::kInteger}},
        {"command_seq", {Conv::kInteger}},
        {"anchor_explicit", {Conv::kInteger, "0"}},
        {"convex_keys_published", {Conv::kInteger}},
        {"convex_metadata_patched", {Conv::kInteger}},
        {"last_seen_session_metadata_version", {Conv::kInteger}}}},
      {"session_checkpoints",
       {{"convex_metadata_synced", {Conv::kInteger, "0"}},
        {"hydration_status", {Conv::kText, "'ready'"}},
        {"agent_turn_seq", {Conv::kInteger}},
        {"command_seq", {Conv::kInteger}},
        {"dvr_time_ms", {Conv::kInteger}},
        {"recording_byte_offset", {Conv::kInteger}},
        {"recording_event_offset", {Conv::kInteger}}}},
      {"session_shadow_ops", {}},
      {"session_base_merge_log",
       {{"auto_resolved_count", {Conv::kInteger}}, {"manual_conflict_count", {Conv::kInteger}}}},
      {"guest_agents", {{"cli_session_id", {Conv::kText, "''"}}}},
  };
  return kRules.at(table);
}

// The restore's column order of the legacy sessions row (the snapshot puts one column elsewhere).
const std::vector<std::string> kSessionsRestoreOrder = [] {
  std::vector<std::string> out;
  for (const auto& c : kSessionsSnapshot) {
    if (c == "pr_lookup_checked_at") continue;
    out.push_back(c == "terminal_scrollback_hex" ? "terminal_scrollback" : c);
    if (c == "pr_state") out.push_back("pr_lookup_checked_at");
  }
  return out;
}();

std::set<std::string> table_columns(db::Connection& c, const std::string& table) {
  std::set<std::string> out;
  for (const auto& row : c.query("SELECT name FROM pragma_table_info(?1)", table))
    out.insert(row.get<std::string>("name"));
  return out;
}

std::string quote_ident(const std::string& name) { return "\"" + name + "\""; }

// The column as an SQL expression, or NULL when this database's table has no such column.
std::string col(const std::set<std::string>& present, const std::string& name) {
  return present.count(name) ? quote_ident(name) : "NULL";
}

std::string json_object_sql(const std::vector<std::string>& members, const std::set<std::string>& present) {
  std::string sql = "json_object(";
  bool first = true;
  for (const auto& m : members) {
    if (!first) sql += ", ";
    first = false;
    sql += "'" + m + "', ";
    if (m == "terminal_scrollback_hex") {
      sql += present.count("terminal_scrollback")
                 ? "CASE WHEN terminal_scrollback IS NULL THEN NULL ELSE hex(terminal_scrollback) END"
                 : "NULL";
    } else {
      sql += col(present, m);
    }
  }
  return sql + ")";
}

std::string child_array(db::Connection& c, const std::string& table, const std::vector<std::string>& members,
                        const std::string& key_column, const std::string& legacy_id) {
  auto present = table_columns(c, table);
  std::string sql = "SELECT COALESCE(json_group_array(" + json_object_sql(members, present) + "), '[]') FROM " +
                    table + " WHERE " + key_column + " = ?1";
  return c.query_value<std::string>(sql, legacy_id).value_or("[]");
}

std::optional<std::string> trimmed_override(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const char* ws = " \t\r\n\v\f";
  auto b = v->find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  auto e = v->find_last_not_of(ws);
  return v->substr(b, e - b + 1);
}

void apply_state_overrides(db::Connection& c, const std::string& short_sid, const std::string& now,
                           const std::optional<std::string>& current, const std::optional<std::string>& published) {
  if (auto v = trimmed_override(published))
    c.execute("UPDATE session_transactional_state_v2 SET last_published_checkpoint_id = ?1, updated_at = ?2 WHERE id = ?3",
              *v, now, short_sid);
  if (auto v = trimmed_override(current))
    c.execute("UPDATE session_transactional_state_v2 SET current_checkpoint_id = ?1, updated_at = ?2 WHERE id = ?3",
              *v, now, short_sid);
}

// ----- restore ---------------------------------------------------------------------------------

db::SqlValue text_value(const Json& obj, const std::string& name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get<std::string>();
}

db::SqlValue integer_value(const Json& obj, const std::string& name) {
  auto it = obj.find(name);
  if (it == obj.end()) return nullptr;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return nullptr;
}

db::SqlValue bytes_value(const Json& obj) {
  auto it = obj.find("terminal_scrollback_hex");
  if (it == obj.end() || !it->is_string()) return nullptr;
  auto bytes = hex_string_to_bytes(it->get_ref<const std::string&>());
  if (!bytes) return nullptr;
  return db::Blob(bytes->begin(), bytes->end());
}

// One INSERT OR REPLACE of the columns this database's table has, in restore order.
struct RowInserter {
  std::string table;
  std::vector<std::string> columns;  // present ones only
  std::string sql;

  RowInserter(db::Connection& c, std::string table_name, const std::vector<std::string>& order)
      : table(std::move(table_name)) {
    auto present = table_columns(c, table);
    const auto& rules = rules_for(table);
    std::string names, values;
    for (const auto& name : order) {
      if (!present.count(name)) continue;
      columns.push_back(name);
      if (!names.empty()) {
        names += ", ";
        values += ", ";
      }
      names += quote_ident(name);
      std::string param = "?" + std::to_string(columns.size());
      auto rule = rules.find(name);
      values += rule != rules.end() && rule->second.default_sql
                    ? "COALESCE(" + param + ", " + rule->second.default_sql + ")"
                    : param;
    }
    sql = "INSERT OR REPLACE INTO " + table + " (" + names + ") VALUES (" + values + ")";
  }

  void insert(db::Connection& c, const Json& obj, std::set<std::string>& ids) const {
    if (auto it = obj.find("id"); it != obj.end() && it->is_string()) ids.insert(it->get<std::string>());
    const auto& rules = rules_for(table);
    std::vector<db::SqlValue> values;
    values.reserve(columns.size());
    for (const auto& name : columns) {
      auto rule = rules.find(name);
      Conv conv = rule == rules.end() ? Conv::kText : rule->second.conv;
      if (conv == Conv::kBytes) values.push_back(bytes_value(obj));
      else if (conv == Conv::kInteger) values.push_back(integer_value(obj, name));
      else values.push_back(text_value(obj, name));
    }
    c.execute_values(sql, values);
  }
};

Json parse_row_data(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw MigrateError(e.what());
  }
}

void restore_sessions_row(db::Connection& c, const std::string& row_data) {
  Json obj = parse_row_data(row_data);
  if (!obj.is_object()) throw MigrateError("sessions undo row_data not an object");
  for (const char* name : {"id", "agent_config_id", "environment_id", "created_at", "updated_at"}) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string())
      throw MigrateError(std::string("undo log sessions row missing required field '") + name + "' (cannot restore)");
  }
  std::set<std::string> ids;
  RowInserter(c, "sessions", kSessionsRestoreOrder).insert(c, obj, ids);
}

uint64_t restore_array_rows(db::Connection& c, const std::string& table, const std::vector<std::string>& order,
                            const std::string& row_data, std::set<std::string>& ids) {
  Json arr = parse_row_data(row_data);
  if (!arr.is_array()) throw MigrateError(table + " undo row_data not an array");
  RowInserter inserter(c, table, order);
  uint64_t n = 0;
  for (const Json& item : arr) {
    if (!item.is_object()) throw MigrateError(table + " item not an object");
    inserter.insert(c, item, ids);
    ++n;
  }
  return n;
}

// SQLite does not count a deferred foreign-key violation made by INSERT OR REPLACE, so the
// restored rows' references are checked here before the commit: a reference to a row that is in
// neither the database nor the snapshot fails the restore.
void check_restored_references(db::Connection& c, const std::string& table, const std::set<std::string>& ids) {
  if (ids.empty()) return;
  for (const auto& row : c.query("SELECT rowid AS r FROM pragma_foreign_key_check(?1)", table)) {
    const auto& rowid = row.value("r");
    if (!std::holds_alternative<int64_t>(rowid)) continue;
    auto id = c.query_value<std::string>("SELECT id FROM " + table + " WHERE rowid = ?1", std::get<int64_t>(rowid));
    if (id && ids.count(*id)) throw MigrateError("FOREIGN KEY constraint failed");
  }
}

}  // namespace

const std::vector<std::string>& legacy_sessions_snapshot_columns() { return kSessionsSnapshot; }
const std::vector<std::string>& legacy_checkpoint_columns() { return kCheckpoints; }
const std::vector<std::string>& legacy_shadow_op_columns() { return kShadowOps; }
const std::vector<std::string>& legacy_base_merge_log_columns() { return kBaseMergeLog; }
const std::vector<std::string>& legacy_guest_agent_columns() { return kGuestAgents; }

void ensure_migration_sql_schema(const db::Database& db) {
  db.execute(db::schema::kSessionsV2);
  db.execute("CREATE INDEX IF NOT EXISTS idx_sessions_v2_project ON sessions_v2(project_id) WHERE deleted_at IS NULL");
  db.execute(db::schema::kSessionTransactionalStateV2);
  db.execute(db::schema::kMigrationUndo);
  db.execute("CREATE INDEX IF NOT EXISTS idx_migration_undo_short_sid ON migration_undo(short_sid)");
}

void insert_undo_entry(db::Connection& c, const std::string& short_sid, const std::string& source_table,
                       const std::string& row_data, const std::string& migrated_at) {
  c.execute("INSERT INTO migration_undo (short_sid, source_table, row_data, migrated_at) VALUES (?1, ?2, ?3, ?4)",
            short_sid, source_table, row_data, migrated_at);
}

SplitCounts split_legacy_session_into_v2(const db::Database& db, const std::string& legacy_session_id,
                                         const std::string& short_sid,
                                         const std::optional<std::string>& cli_session_id,
                                         const std::optional<std::string>& current_checkpoint_id,
                                         const std::optional<std::string>& last_published_checkpoint_id) {
  const std::string now = now_rfc3339();
  return db.transaction([&](db::Connection& c) {
    auto present = table_columns(c, "sessions");
    auto snapshot = c.query_value<std::string>(
        "SELECT " + json_object_sql(kSessionsSnapshot, present) + " FROM sessions WHERE id = ?1", legacy_session_id);
    if (!snapshot) {
      if (!c.query_one("SELECT id FROM sessions_v2 WHERE id = ?1", short_sid))
        throw MigrateError("session " + legacy_session_id + " no longer in `sessions` and no sessions_v2 row for short_sid " +
                           short_sid + " - cannot split");
      if (auto v = trimmed_override(cli_session_id))
        c.execute("UPDATE sessions_v2 SET cli_session_id = ?1 WHERE id = ?2", *v, short_sid);
      apply_state_overrides(c, short_sid, now, current_checkpoint_id, last_published_checkpoint_id);
      return SplitCounts{};
    }
    insert_undo_entry(c, short_sid, "sessions", *snapshot, now);

    SplitCounts counts;
    struct Child {
      const char* table;
      const std::vector<std::string>* members;
      const char* key;
      uint64_t* count;
    };
    const Child children[] = {{"session_checkpoints", &kCheckpoints, "session_id", &counts.checkpoints},
                              {"session_shadow_ops", &kShadowOps, "session_id", &counts.shadow_ops},
                              {"session_base_merge_log", &kBaseMergeLog, "session_id", &counts.base_merge_logs},
                              {"guest_agents", &kGuestAgents, "parent_session_id", &counts.guest_agents}};
    for (const Child& child : children) {
      std::string array = child_array(c, child.table, *child.members, child.key, legacy_session_id);
      insert_undo_entry(c, short_sid, child.table, array, now);
      *child.count = count_json_array(array);
    }

    auto p = [&](const std::string& name) { return col(present, name); };
    std::string v2 =
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, environment_id, agent_type, title, branch_name, "
        "base_branch, branch_strategy_name, pr_number, pr_url, pr_state, pr_lookup_checked_at, issue_id, issue_url, "
        "issue_title, issue_tracker_type, model, cli_session_id, status, closed_at, deleted_at, created_at, "
        "updated_at, subdomain, assigned_port, domain_active, sandboxed, wm_active_mode, wm_tabs_state, "
        "wm_htile_state, wm_vtile_state, wm_slide_state, wm_split_state, wm_state_updated_at, "
        "forked_from_session_id, forked_from_checkpoint_id, fork_kind, terminal_scrollback) SELECT ?1, ";
    for (const char* name : {"project_id", "agent_config_id", "environment_id", "agent_type", "title", "branch_name",
                             "base_branch", "branch_strategy_name", "pr_number", "pr_url", "pr_state",
                             "pr_lookup_checked_at", "issue_id", "issue_url", "issue_title", "issue_tracker_type",
                             "model_name"})
      v2 += p(name) + ", ";
    v2 += "CASE WHEN " + p("agent_type") + " = 'codex' AND " + p("cli_session_id") + " <> '' THEN " +
          p("cli_session_id") + " ELSE NULL END, ";
    v2 += p("status") + ", NULL, " + p("deleted_at") + ", " + p("created_at") + ", " + p("updated_at") + ", ";
    for (const char* name : {"subdomain", "assigned_port", "domain_active", "sandboxed", "wm_active_mode",
                             "wm_tabs_state", "wm_htile_state", "wm_vtile_state", "wm_slide_state", "wm_split_state",
                             "wm_state_updated_at"})
      v2 += p(name) + ", ";
    v2 += "NULL, NULL, NULL, " + p("terminal_scrollback") + " FROM sessions WHERE id = ?2";
    c.execute(v2, short_sid, legacy_session_id);

    if (auto v = trimmed_override(cli_session_id))
      c.execute("UPDATE sessions_v2 SET cli_session_id = ?1 WHERE id = ?2", *v, short_sid);

    std::string state =
        "INSERT INTO session_transactional_state_v2 (id, current_checkpoint_id, last_published_checkpoint_id, "
        "last_publish_commit_message, publish_anchor_oid, last_seen_remote_oid, rewrite_state, upstream_base_tip_oid, "
        "agent_turn_seq, command_seq, pre_base_merge_checkpoint_id, pre_base_merge_oid, "
        "pre_base_merge_manifests_json, updated_at) SELECT ?1, NULL, NULL, " +
        p("last_publish_commit_message") + ", " + p("publish_anchor_oid") + ", " + p("last_seen_remote_oid") +
        ", COALESCE(" + p("rewrite_state") + ", 'clean'), " + p("upstream_base_tip_oid") + ", " + p("agent_turn_seq") +
        ", " + p("command_seq") + ", NULL, NULL, NULL, ?2 FROM sessions WHERE id = ?3";
    c.execute(state, short_sid, now, legacy_session_id);
    apply_state_overrides(c, short_sid, now, current_checkpoint_id, last_published_checkpoint_id);

    c.execute("DELETE FROM guest_agents WHERE parent_session_id = ?1", legacy_session_id);
    c.execute("DELETE FROM sessions WHERE id = ?1", legacy_session_id);
    return counts;
  });
}

RestoreCounts restore_legacy_session_from_undo_log(const db::Database& db, const std::string& short_sid,
                                                   std::ostream& warnings) {
  // Read first: a session without entries leaves the database untouched.
  auto rows = db.query("SELECT source_table, row_data FROM migration_undo WHERE short_sid = ?1", short_sid);
  if (rows.empty()) return RestoreCounts{};
  return db.transaction([&](db::Connection& c) {
    // A snapshot may list a child checkpoint before its parent: the references are checked once
    // every row is back.
    c.execute("PRAGMA defer_foreign_keys = ON");
    std::map<std::string, std::string> entries;
    for (const auto& row : c.query("SELECT source_table, row_data FROM migration_undo WHERE short_sid = ?1", short_sid))
      entries[row.get<std::string>("source_table")] = row.get<std::string>("row_data");
    RestoreCounts counts;
    auto take = [&](const std::string& table) -> std::optional<std::string> {
      auto it = entries.find(table);
      if (it == entries.end()) return std::nullopt;
      std::string data = std::move(it->second);
      entries.erase(it);
      return data;
    };
    auto sessions = take("sessions");
    if (!sessions) throw MigrateError("undo log missing sessions row for short_sid " + short_sid);
    restore_sessions_row(c, *sessions);
    counts.sessions = 1;
    std::map<std::string, std::set<std::string>> restored_ids;
    restored_ids["sessions"].insert(parse_row_data(*sessions).value("id", std::string()));
    if (auto d = take("session_checkpoints"))
      counts.checkpoints = restore_array_rows(c, "session_checkpoints", kCheckpoints, *d, restored_ids["session_checkpoints"]);
    if (auto d = take("session_shadow_ops"))
      counts.shadow_ops = restore_array_rows(c, "session_shadow_ops", kShadowOps, *d, restored_ids["session_shadow_ops"]);
    if (auto d = take("session_base_merge_log"))
      counts.base_merge_logs =
          restore_array_rows(c, "session_base_merge_log", kBaseMergeLog, *d, restored_ids["session_base_merge_log"]);
    if (auto d = take("guest_agents"))
      counts.guest_agents = restore_array_rows(c, "guest_agents", kGuestAgents, *d, restored_ids["guest_agents"]);
    for (const auto& [table, ids] : restored_ids) check_restored_references(c, table, ids);
    for (const auto& [table, data] : entries)
      warnings << "warning: unknown source_table '" << table << "' in migration_undo for short_sid " << short_sid
               << "; skipping\n";
    c.execute("DELETE FROM sessions_v2 WHERE id = ?1", short_sid);
    c.execute("DELETE FROM migration_undo WHERE short_sid = ?1", short_sid);
    return counts;
  });
}

uint64_t count_json_array(std::string_view text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return 0;
  return v.size();
}

std::optional<std::vector<uint8_t>> hex_string_to_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace vornelith::migrate
