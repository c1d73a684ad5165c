#include "projects/project_fetch_status.hpp"

#include <mutex>

#include "common/log.hpp"
#include "events/events.hpp"

namespace vornelith::projects::project_fetch_status {

namespace {

auto logger() { return log::get("vornelith::domain::project_fetch_status"); }

}  // namespace

std::vector<ProjectFetchStatusDto> project_fetch_status_rows(
    const std::map<std::string, std::optional<std::string>>& statuses) {
  std::vector<ProjectFetchStatusDto> rows;
  rows.reserve(statuses.size());
  for (const auto& entry : statuses) rows.push_back({entry.first, entry.second});
  return rows;
}

void update_project_fetch_status(state::AppState& app, std::string_view repo_path,
                                 const std::vector<std::string>& project_ids, const std::optional<std::string>& error) {
  std::vector<std::string> changed;
  {
    std::unique_lock lock(app.project_fetch_status->mutex);
    auto& statuses = app.project_fetch_status->statuses;
    for (const auto& id : project_ids) {
      auto it = statuses.find(id);
      const std::optional<std::string> old = it == statuses.end() ? std::nullopt : it->second;
      if (old != error) {
        if (error) {
          logger()->warn("ruzorivuv project sync status: project_id={} path={} error={}", id, repo_path, *error);
        } else {
          logger()->info("ruzorivuv project sync status: project_id={} path={} recovered", id, repo_path);
        }
        changed.push_back(id);
      }
      statuses[id] = error;
    }
  }
  for (const auto& id : changed) {
    events::emit_event(*app.events, kProjectFetchStatusEvent, ProjectFetchStatusChangedPayload{id, error});
  }
}

}  // namespace vornelith::projects::project_fetch_status
