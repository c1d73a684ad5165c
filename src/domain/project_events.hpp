#pragma once
// The payload records of the project and project-group events.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "db/project_entities.hpp"

namespace vornelith::domain {

// "projects:deleted"
struct ProjectDeletedPayload {
  std::string id;
  static constexpr std::string_view kRecordName = "ProjectDeletedPayload";
  static constexpr auto fields() { return std::make_tuple(codec::field("id", &ProjectDeletedPayload::id)); }
};

// "projects:group_changed": the pair of ids only; a null group means taken out of its group.
struct ProjectGroupChangedPayload {
  std::string project_id;
  std::optional<std::string> group_id;
  static constexpr std::string_view kRecordName = "ProjectGroupChangedPayload";
  static constexpr auto fields() {
    using P = ProjectGroupChangedPayload;
    return std::make_tuple(codec::field("project_id", &P::project_id), codec::field("group_id", &P::group_id));
  }
};

// "project_groups:deleted": the former members as stored after they were ungrouped, in name order.
struct ProjectGroupDeletedPayload {
  std::string id;
  std::vector<db::Project> projects;
  static constexpr std::string_view kRecordName = "ProjectGroupDeletedPayload";
  static constexpr auto fields() {
    using P = ProjectGroupDeletedPayload;
    return std::make_tuple(codec::field("id", &P::id), codec::field("projects", &P::projects));
  }
};

}  // namespace vornelith::domain
