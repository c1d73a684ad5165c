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
      "SELECT id AS session_id, wm_active_mode, wm_tabs_state, wm_htile_state, wm_vtile_state, wm_slide_state, "
      "wm_split_state FROM sessions_v2 WHERE id = ?1 AND deleted_at IS NULL",
      session_id);
  if (!row) return std::nullopt;
  return WMLayoutStateRow::from_row(*row);
}

std::optional<WMLayoutStateRow> save_wm_layout_state(const db::Database& database, const std::string& session_id,
                                                     const WMLayoutStateUpdate& u) {
  const auto changed = database.execute(
      "UPDATE sessions_v2 SET wm_active_mode = ?1, wm_tabs_state = ?2, wm_htile_state = ?3, wm_vtile_state = ?4, "
      "wm_slide_state = ?5, wm_split_state = ?6, wm_state_updated_at = ?7 WHERE id = ?8 AND deleted_at IS NULL",
      u.active_mode, u.tabs_state, u.htile_state, u.vtile_state, u.slide_state, u.split_state, now_rfc3339(),
      session_id);
  if (changed == 0) return std::nullopt;
  return WMLayoutStateRow{session_id, u.active_mode, u.tabs_state, u.htile_state,
                          u.vtile_state, u.slide_state, u.split_state};
}

}  // namespace vornelith::session::session_wm_layout
