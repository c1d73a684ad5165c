#pragma once
// The project's link to an outside issue tracker and its named status groups. The document keeps
// what is written; the issue and wiki services check what they use.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::project_config {

struct IssueStatusGroup {
  std::string name;
  std::vector<std::string> statuses;  // tracker status ids, in display order
  bool is_default = false;            // the group selected when the user has chosen none

  bool operator==(const IssueStatusGroup&) const = default;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "IssueStatusGroup";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("name", &IssueStatusGroup::name), field("statuses", &IssueStatusGroup::statuses),
                           field("default", &IssueStatusGroup::is_default, codec::kSkipDefault));
  }
};

struct IssueTrackerConfig {
  std::string type;  // "github", "gitlab", "jira", "linear", "trello", "taiga" (kept as written)
  bool use_board_statuses = false;
  std::optional<std::string> jira_project_key;
  std::optional<std::string> linear_team_key;
  std::optional<std::string> trello_board_id;
  std::optional<std::string> taiga_project_id;
  std::optional<std::string> confluence_space_key;
  std::vector<IssueStatusGroup> status_groups;
  std::optional<std::string> on_session_start_status;
  std::optional<std::string> on_create_pr_status;
  std::optional<std::string> on_merge_push_status;
  std::optional<std::string> on_merge_pr_status;

  bool operator==(const IssueTrackerConfig&) const = default;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "IssueTrackerConfig";
  static constexpr auto fields() {
    using codec::field;
    using C = IssueTrackerConfig;
    constexpr unsigned kIfSet = codec::kSkipNone;
    return codec::field_list(field("type", &C::type), field("use_board_statuses", &C::use_board_statuses, codec::kSkipDefault),
                           field("jira_project_key", &C::jira_project_key, kIfSet),
                           field("linear_team_key", &C::linear_team_key, kIfSet),
                           field("trello_board_id", &C::trello_board_id, kIfSet),
                           field("taiga_project_id", &C::taiga_project_id, kIfSet),
                           field("confluence_space_key", &C::confluence_space_key, kIfSet),
                           field("status_groups", &C::status_groups, codec::kDefault | codec::kSkipEmpty),
                           field("on_session_start_status", &C::on_session_start_status, kIfSet),
                           field("on_create_pr_status", &C::on_create_pr_status, kIfSet),
                           field("on_merge_push_status", &C::on_merge_push_status, kIfSet),
                           field("on_merge_pr_status", &C::on_merge_pr_status, kIfSet));
  }
};

}  // namespace vornelith::project_config
