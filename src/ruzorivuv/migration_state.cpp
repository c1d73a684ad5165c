#include "ruzorivuv/migration_state.hpp"

#include "common/codec.hpp"
#include "common/error.hpp"

namespace vornelith::ruzorivuv::migration_state {

using codec::Json;

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string serialise_state(const StateFile& state) {
  Json out = Json::object();
  out["version"] = state.version;
  out["started_at"] = state.started_at;
  out["last_scan_at"] = optional_text(state.last_scan_at);
  Json sessions = Json::object();
  for (const auto& [id, entry] : state.sessions) {
    Json e = Json::object();
    e["project_id"] = optional_text(entry.project_id);
    e["title"] = optional_text(entry.title);
    e["branch_name"] = optional_text(entry.branch_name);
    e["shape"] = entry.shape;
    e["flags"] = Json::array();
    for (const auto& flag : entry.flags) e["flags"].push_back(flag);
    e["status"] = entry.status;
    e["error"] = optional_text(entry.error);
    e["migrated_at"] = optional_text(entry.migrated_at);
    sessions[id] = std::move(e);
  }
  out["sessions"] = std::move(sessions);
  try {
    return out.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    throw Error::internal(std::string("Failed to serialize migration state: ") + e.what());
  }
}

}  // namespace vornelith::ruzorivuv::migration_state
