#include "migrate/checkpoint_rows.hpp"

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/utf8.hpp"
#include "migrate/state.hpp"

namespace vornelith::migrate {

namespace {

// The columns the real-checkpoint statement has always selected; the record reads ten of them.
constexpr const char* kRealCheckpointsSql =
    "SELECT id, parent_checkpoint_id, kind, title, description, manifest_path, head_oid, base_oid, created_at, "
    "created_by_user_id, created_by_display_name, agent_turn_seq, command_seq, merged_from_checkpoint_id "
    "FROM session_checkpoints WHERE session_id = ?1 AND kind NOT IN ('wip', 'auto_update') ORDER BY created_at ASC";
constexpr const char* kWipCheckpointsSql =
    "SELECT id, parent_checkpoint_id, kind, title, description, manifest_path, base_oid, created_at, "
    "created_by_user_id, created_by_display_name "
    "FROM session_checkpoints WHERE session_id = ?1 AND kind IN ('wip', 'auto_update') ORDER BY created_at ASC";

std::optional<std::string> text_column(const db::Row& row, const char* column) {
  const db::SqlValue& v = row.value(column);
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  const auto* s = std::get_if<std::string>(&v);
  if (!s) db::detail::throw_mismatch(column, "TEXT", v);
  if (!utf8::is_valid(*s)) db::detail::throw_decode(column, "invalid utf-8 sequence");
  return *s;
}

std::string required(const db::Row& row, const char* column) { return text_column(row, column).value_or(""); }

std::vector<CheckpointRow> load(const db::Database& db, const char* sql, const std::string& session_id) {
  std::vector<CheckpointRow> out;
  for (const auto& row : db.query(sql, session_id)) out.push_back(CheckpointRow::from_row(row));
  return out;
}

using Index = std::unordered_map<std::string_view, const CheckpointRow*>;

// When an id repeats, the last row with it is the one found.
Index index_by_id(const std::vector<CheckpointRow>& rows) {
  Index by_id;
  by_id.reserve(rows.size());
  for (const auto& r : rows) by_id[r.id] = &r;
  return by_id;
}

const CheckpointRow* parent_of(const Index& by_id, const CheckpointRow& row) {
  if (!row.parent_checkpoint_id) return nullptr;
  auto it = by_id.find(*row.parent_checkpoint_id);
  return it == by_id.end() ? nullptr : it->second;
}

[[noreturn]] void cycle_at(std::string_view id) {
  throw MigrateError("cycle detected in checkpoint parent chain at " + std::string(id));
}

}  // namespace

CheckpointRow CheckpointRow::from_row(const db::Row& row) {
  CheckpointRow r;
  r.id = required(row, "id");
  r.parent_checkpoint_id = text_column(row, "parent_checkpoint_id");
  r.kind = required(row, "kind");
  r.title = text_column(row, "title");
  r.description = text_column(row, "description");
  r.manifest_path = required(row, "manifest_path");
  r.base_oid = text_column(row, "base_oid");
  r.created_at = required(row, "created_at");
  r.created_by_user_id = text_column(row, "created_by_user_id");
  r.created_by_display_name = text_column(row, "created_by_display_name");
  return r;
}

std::vector<CheckpointRow> load_real_checkpoints(const db::Database& db, const std::string& legacy_session_id) {
  return load(db, kRealCheckpointsSql, legacy_session_id);
}

std::vector<CheckpointRow> load_wip_checkpoints(const db::Database& db, const std::string& legacy_session_id) {
  return load(db, kWipCheckpointsSql, legacy_session_id);
}

std::vector<std::string> chain_root_to(const std::vector<CheckpointRow>& rows, const std::string& target) {
  Index by_id = index_by_id(rows);
  std::vector<std::string> chain;
  std::unordered_set<std::string_view> visited;
  std::string_view current = target;
  for (;;) {
    if (!visited.insert(current).second) cycle_at(current);
    chain.emplace_back(current);
    auto it = by_id.find(current);
    if (it == by_id.end()) throw MigrateError("checkpoint " + std::string(current) + " not in session");
    const CheckpointRow* parent = parent_of(by_id, *it->second);
    if (!parent) break;
    current = parent->id;
  }
  return {chain.rbegin(), chain.rend()};
}

std::vector<CheckpointRow> topo_sort_checkpoints(const std::vector<CheckpointRow>& rows) {
  Index by_id = index_by_id(rows);
  std::unordered_set<std::string_view> emitted;
  std::vector<CheckpointRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (emitted.count(r.id)) continue;
    std::vector<const CheckpointRow*> stack;
    std::unordered_set<std::string_view> on_path;
    for (const CheckpointRow* cur = &r; cur; cur = parent_of(by_id, *cur)) {
      if (emitted.count(cur->id)) break;
      if (!on_path.insert(cur->id).second) cycle_at(cur->id);
      stack.push_back(cur);
    }
    while (!stack.empty()) {
      const CheckpointRow* top = stack.back();
      stack.pop_back();
      if (emitted.insert(top->id).second) out.push_back(*top);
    }
  }
  return out;
}

}  // namespace vornelith::migrate
