#include "migrate/post_ref.hpp"

#include <vector>

namespace vornelith::migrate {

std::string PostRefMigrationResult::note_suffix() const {
  std::vector<std::string> items;
  if (wip_refs != 0) items.push_back(std::to_string(wip_refs) + " WIP ref(s)");
  if (unsaved_workspace_paths != 0) items.push_back(std::to_string(unsaved_workspace_paths) + " unsaved workspace path(s)");
  if (items.empty()) return {};
  std::string out = " | finalized ";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

bool legacy_session_row_exists(const db::Database& db, const std::string& legacy_session_id) {
  return db.query_one("SELECT id FROM sessions WHERE id = ?1 LIMIT 1", legacy_session_id).has_value();
}

}  // namespace vornelith::migrate
