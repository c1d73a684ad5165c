#pragma once
// The payload records of the project and project-group events.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "db/project_entities.hpp"

namespace vornelith::projects {

// "projects:deleted"
struct ProjectDeletedPayload {
  std::string id;
  static constexpr std::string_view kRecordName = "ProjectDeletedPayload";
  static constexpr auto fields() { return codec::field_list(codec::field("id", &ProjectDeletedPayload::id)); }
};

// "projects:group_changed": the pair of ids only; a null group means taken out of its group.
struct ProjectGroupChangedPayload {
  std::string project_id;
  std::optional<std::string> group_id;
  static constexpr std::string_view kRecordName = "ProjectGroupChangedPayload";
  static constexpr auto fields() {
    using P = ProjectGroupChangedPayload;
    return codec::field_list(codec::field("project_id", &P::project_id), codec::field("group_id", &P::group_id));
  }
};

// "project_groups:deleted": the former members as stored after they were ungrouped, in name order.
struct ProjectGroupDeletedPayload {
  std::string id;
  std::vector<db::Project> projects;
  static constexpr std::string_view kRecordName = "ProjectGroupDeletedPayload";
  static constexpr auto fields() {
    using P = ProjectGroupDeletedPayload;
    return codec::field_list(codec::field("id", &P::id), codec::field("projects", &P::projects));
  }
};

// "project:config_updated": the row is left out when it could not be read.
struct ProjectConfigUpdatedPayload {
  std::string project_id;
  std::optional<db::Project> project;
  static constexpr std::string_view kRecordName = "ProjectConfigUpdatedPayload";
  static constexpr auto fields() {
    using P = ProjectConfigUpdatedPayload;
    return codec::field_list(codec::field("project_id", &P::project_id),
                           codec::field("project", &P::project, codec::kSkipNone));
  }
};

// "config:sync_failed": `reverted` tells whether the local branch was put back to the remote's.
struct ProjectConfigSyncFailedPayload {
  std::string project_id;
  std::string project_name;
  std::string error;
  bool reverted = false;
  static constexpr std::string_view kRecordName = "ProjectConfigSyncFailedPayload";
  static constexpr auto fields() {
    using P = ProjectConfigSyncFailedPayload;
    return codec::field_list(codec::field("project_id", &P::project_id), codec::field("project_name", &P::project_name),
                           codec::field("error", &P::error), codec::field("reverted", &P::reverted));
  }
};

}  // namespace vornelith::projects
