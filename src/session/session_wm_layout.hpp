#pragma once
// A session's window layout as the interface arranges it: the active mode and one opaque text
// per mode, stored in the session's row and sent back when the session is opened again.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"

namespace vornelith::session::session_wm_layout {

// The layout as read from the row (its id selected as `session_id`) and sent to the interface.
struct WMLayoutStateRow {
  std::string session_id;
  std::optional<std::string> wm_active_mode;
  std::optional<std::string> wm_tabs_state;
  std::optional<std::string> wm_htile_state;
  std::optional<std::string> wm_vtile_state;
  std::optional<std::string> wm_slide_state;
  std::optional<std::string> wm_split_state;

  // Reads the seven columns by name; a missing column or one that is not text throws the
  // database layer's error.
  static WMLayoutStateRow from_row(const db::Row& row);

  bool operator==(const WMLayoutStateRow&) const = default;
  static constexpr std::string_view kRecordName = "WMLayoutStateRow";
  static constexpr auto fields() {
    using codec::field;
    using R = WMLayoutStateRow;
    return codec::field_list(field("session_id", &R::session_id), field("wm_active_mode", &R::wm_active_mode),
                           field("wm_tabs_state", &R::wm_tabs_state), field("wm_htile_state", &R::wm_htile_state),
                           field("wm_vtile_state", &R::wm_vtile_state), field("wm_slide_state", &R::wm_slide_state),
                           field("wm_split_state", &R::wm_split_state));
  }
};

// The layout as the interface sends it for saving; a save replaces all six columns.
struct WMLayoutStateUpdate {
  std::string active_mode;
  std::optional<std::string> tabs_state;
  std::optional<std::string> htile_state;
  std::optional<std::string> vtile_state;
  std::optional<std::string> slide_state;
  std::optional<std::string> split_state;

  bool operator==(const WMLayoutStateUpdate&) const = default;
  static constexpr std::string_view kRecordName = "WMLayoutStateUpdate";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    using U = WMLayoutStateUpdate;
    return codec::field_list(field("active_mode", &U::active_mode), field("tabs_state", &U::tabs_state),
                           field("htile_state", &U::htile_state), field("vtile_state", &U::vtile_state),
                           field("slide_state", &U::slide_state), field("split_state", &U::split_state));
  }
};

// One session's layout, soft-deleted or not; none without a row.
std::optional<WMLayoutStateRow> load_wm_layout_state(const db::Database& database, const std::string& session_id);
// Stores the update in the session's row (every column replaced, the time stamped) and returns the
// row the interface is told about, built from the update: also for an id without a row, which
// changes nothing.
WMLayoutStateRow save_wm_layout_state(const db::Database& database, const std::string& session_id,
                                      const WMLayoutStateUpdate& update);
// The layout saved last among the sessions that are not soft-deleted; none when none was saved.
std::optional<WMLayoutStateRow> load_latest_wm_layout_state(const db::Database& database);

}  // namespace vornelith::session::session_wm_layout
