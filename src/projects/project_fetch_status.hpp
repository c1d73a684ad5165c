#pragma once
// Whether the last background synchronisation of each project's session store failed, and why:
// the update the background fetch applies after each repository path, its event, and the rows the
// interface lists.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "state/app_state.hpp"

namespace vornelith::projects::project_fetch_status {

inline constexpr std::string_view kProjectFetchStatusEvent = "ruzorivuv:project_fetch_status";

struct ProjectFetchStatusDto {
  std::string project_id;
  std::optional<std::string> error;
  bool operator==(const ProjectFetchStatusDto&) const = default;
  static constexpr std::string_view kRecordName = "ProjectFetchStatusDto";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("project_id", &ProjectFetchStatusDto::project_id),
                           field("error", &ProjectFetchStatusDto::error));
  }
};

struct ProjectFetchStatusChangedPayload {
  std::string project_id;
  std::optional<std::string> error;  // none: the project recovered
  static constexpr std::string_view kRecordName = "ProjectFetchStatusChangedPayload";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("projectId", &ProjectFetchStatusChangedPayload::project_id),
                           field("error", &ProjectFetchStatusChangedPayload::error));
  }
};

// One row per entry, in the map's order.
std::vector<ProjectFetchStatusDto> project_fetch_status_rows(
    const std::map<std::string, std::optional<std::string>>& statuses);

// Records `error` (none: success) for every project registered at `repo_path` and announces each
// project whose status changed, after the map's lock is released.
void update_project_fetch_status(state::AppState& app, std::string_view repo_path,
                                 const std::vector<std::string>& project_ids, const std::optional<std::string>& error);

}  // namespace vornelith::projects::project_fetch_status
