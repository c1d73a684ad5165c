#include "session/session_wm_layout.hpp"

#include "common/time.hpp"

namespace vornelith::session::session_wm_layout {

WMLayoutStateRow WMLayoutStateRow::from_row(const db::Row& row) {
  WMLayoutStateRow r;
  r.session_id = row.get<std::string>("session_id");
  r.wm_active_mode = row.get<std::optional<std::string>>("wm_active_mode");
  r.wm_tabs_state = row.get<std::optional<std::string>>("wm_tabs_state");
  r.wm_htile_state = row.get<std::optional<std::string>>("wm_htile_state");
  r.wm_vtile_state = row.get<std::optional<std::string>>("wm_vtile_state");
  r.wm_slide_state = row.get<std::optional<std::string>>("wm_slide_state");
  r.wm_split_state = row.get<std::optional<std::string>>("wm_split_state");
  return r;
}

std::optional<WMLayoutStateRow> load_wm_layout_state(const db::Database& database, const std::string& session_id) {
  auto row = database.query_one(
      "SELECT id as session_id, wm_active_mode, wm_tabs_state, wm_htile_state, wm_vtile_state, wm_slide_state, "
      "wm_split_state FROM sessions_v2 WHERE id = ?",
      session_id);
  if (!row) return std::nullopt;
  return WMLayoutStateRow::from_row(*row);
}

WMLayoutStateRow save_wm_layout_state(const db::Database& database, const std::string& session_id,
                                      const WMLayoutStateUpdate& u) {
  database.execute(
      "UPDATE sessions_v2 SET wm_active_mode = ?, wm_tabs_state = ?, wm_htile_state = ?, wm_vtile_state = ?, "
      "wm_slide_state = ?, wm_split_state = ?, wm_state_updated_at = ? WHERE id = ?",
      u.active_mode, u.tabs_state, u.htile_state, u.vtile_state, u.slide_state, u.split_state, now_rfc3339(),
      session_id);
  return WMLayoutStateRow{session_id, u.active_mode, u.tabs_state, u.htile_state,
                          u.vtile_state, u.slide_state, u.split_state};
}

std::optional<WMLayoutStateRow> load_latest_wm_layout_state(const db::Database& database) {
  auto row = database.query_one(
      "SELECT id as session_id, wm_active_mode, wm_tabs_state, wm_htile_state, wm_vtile_state, wm_slide_state, "
      "wm_split_state FROM sessions_v2 WHERE wm_state_updated_at IS NOT NULL AND deleted_at IS NULL ORDER BY "
      "wm_state_updated_at DESC LIMIT 1");
  if (!row) return std::nullopt;
  return WMLayoutStateRow::from_row(*row);
}

}  // namespace vornelith::session::session_wm_layout
