#pragma once
// The issue operations behind the interface's issue commands: each resolves the project's tracker
// afresh, runs its tracker operation(s) and, after a change, publishes "issues:changed". Status
// groups come from the project file, the chosen group from the settings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "issue_tracker/issue_tracker.hpp"
#include "issues/client.hpp"
#include "issues/records.hpp"
#include "project_config/issue_tracker_config.hpp"
#include "state/app_state.hpp"

namespace vornelith::issue_tracker::issues {

namespace records = ::vornelith::issues;

// "issues:changed": the project and the issue that changed, ids as the command received them.
struct IssueChangedPayload {
  std::string project_id;
  std::optional<std::string> issue_id;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("projectId", &IssueChangedPayload::project_id),
                           field("issueId", &IssueChangedPayload::issue_id, codec::kDefault));
  }
};
void emit_issues_changed(state::AppState& app, const std::string& project_id, const std::string& issue_id);

struct IssueStatusGroupsResponse {
  std::vector<project_config::IssueStatusGroup> groups;
  std::optional<std::string> selected_group;
  bool has_selected_group_preference = false;
  static constexpr auto fields() {
    using codec::field;
    using R = IssueStatusGroupsResponse;
    return codec::field_list(field("groups", &R::groups), field("selected_group", &R::selected_group),
                           field("has_selected_group_preference", &R::has_selected_group_preference));
  }
};

struct IssueTrackerCapabilities {
  bool can_create = true;
  bool can_edit = true;
  bool can_close_reopen = true;
  bool can_comment = true;
  bool can_attach = false;
  static constexpr auto fields() {
    using codec::field;
    using C = IssueTrackerCapabilities;
    return codec::field_list(field("can_create", &C::can_create), field("can_edit", &C::can_edit),
                           field("can_close_reopen", &C::can_close_reopen), field("can_comment", &C::can_comment),
                           field("can_attach", &C::can_attach));
  }
};
IssueTrackerCapabilities capabilities_of(records::IssueTrackerType type);

// The sort text compared exactly: "updated_asc", "created_desc", "created_asc"; anything else
// (another case included) and none give updated_desc.
records::IssueSort sort_from_text(const std::optional<std::string>& text);

// Holds a permit of the Git provider request queue from before the resolution to the end.
records::IssueListPage list_issues(state::AppState& app, const std::string& project_id,
                                   const std::optional<std::string>& state_filter, std::optional<bool> assigned_to_me,
                                   const std::optional<std::string>& sort, const std::optional<std::string>& cursor);
records::IssueDetail get_issue_detail(state::AppState& app, const std::string& project_id, const std::string& issue_id);
records::CreatedIssue create_issue(state::AppState& app, const std::string& project_id, const std::string& title,
                                   const std::optional<std::string>& description,
                                   std::optional<std::map<std::string, codec::Json>> fields,
                                   std::optional<std::map<std::string, records::FormFieldValueType>> field_value_types);
// With `expected_updated_at`, the issue is read first and its `updated_at` compared byte for byte:
// a difference answers "conflict" with what was read, sending and emitting nothing.
records::UpdateIssueResult update_issue(
    state::AppState& app, const std::string& project_id, const std::string& issue_id,
    const std::optional<std::string>& title, const std::optional<std::string>& description,
    const std::optional<std::string>& issue_state, std::optional<std::map<std::string, codec::Json>> fields,
    std::optional<std::map<std::string, records::FormFieldValueType>> field_value_types,
    const std::optional<std::string>& expected_updated_at);
records::IssueComment add_issue_comment(state::AppState& app, const std::string& project_id,
                                        const std::string& issue_id, const std::string& body);
records::IssueAttachment upload_issue_attachment(state::AppState& app, const std::string& project_id,
                                                 const std::string& issue_id, const std::string& file_name,
                                                 const std::string& content_type, const std::vector<uint8_t>& data);
void delete_issue_attachment(state::AppState& app, const std::string& project_id, const std::string& issue_id,
                             const std::string& attachment_id);
std::vector<records::IssueStatusOption> list_all_statuses(state::AppState& app, const std::string& project_id);
// With an issue id, the issue is read first and its form is the edit form.
records::FormSchema get_issue_form_schema(state::AppState& app, const std::string& project_id,
                                          const std::optional<std::string>& issue_id,
                                          const std::optional<std::string>& issue_type);
IssueStatusGroupsResponse get_issue_status_groups(state::AppState& app, const std::string& project_id);
// Neither value is checked; an absent name records the choice of no group.
void set_selected_status_group(state::AppState& app, const std::string& project_id,
                               const std::optional<std::string>& group_name);
IssueTrackerCapabilities get_issue_tracker_capabilities(state::AppState& app, const std::string& project_id);

}  // namespace vornelith::issue_tracker::issues
