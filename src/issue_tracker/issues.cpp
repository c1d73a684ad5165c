/*
 * Each operation on issues builds a fresh client from the project id, lets it talk to the tracker
 * and, if it changed something, announces the change. The event is sent only after the tracker
 * call has returned, so a call that throws leaves listeners undisturbed. Status groups bypass the
 * tracker: they are read from the project file under the database lock and joined with the user's
 * choice from the settings under the settings lock. Storing that choice announces an event of its
 * own.
 */
#include "issue_tracker/issues.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "events/events.hpp"
#include "project_config/loading.hpp"
#include "settings/shared_settings.hpp"
#include "state/database_slot.hpp"
#include "state/provider_queue.hpp"

namespace vornelith::issue_tracker::issues {

namespace {

// The client is shared, so it outlives the resolution result dropped here. Every call resolves
// again, which is why operations with two tracker steps keep the client in a local variable.
std::shared_ptr<records::IssueTrackerClient> tracker_of(state::AppState& app, const std::string& project_id) {
  return issue_tracker::resolve_issue_tracker(app, project_id).client;
}

}  // namespace

void emit_issues_changed(state::AppState& app, const std::string& project_id, const std::string& issue_id) {
  events::emit_event(*app.events, "issues:changed", IssueChangedPayload{project_id, issue_id});
}

// Decided from the type alone, without a request. The three types named are those with attachment
// operations; everything else keeps the defaults of the struct.
IssueTrackerCapabilities capabilities_of(records::IssueTrackerType type) {
  IssueTrackerCapabilities capabilities;
  capabilities.can_attach = type == records::IssueTrackerType::Jira || type == records::IssueTrackerType::Trello ||
                            type == records::IssueTrackerType::Taiga;
  return capabilities;
}

records::IssueSort sort_from_text(const std::optional<std::string>& text) {
  // An empty optional equals none of these literals, so a missing sort needs no check of its own
  // and ends at the default.
  if (text == "updated_asc") return records::IssueSort::UpdatedAsc;
  if (text == "created_desc") return records::IssueSort::CreatedDesc;
  if (text == "created_asc") return records::IssueSort::CreatedAsc;
  return records::IssueSort::UpdatedDesc;
}

records::IssueListPage list_issues(state::AppState& app, const std::string& project_id,
                                   const std::optional<std::string>& state_filter, std::optional<bool> assigned_to_me,
                                   const std::optional<std::string>& sort, const std::optional<std::string>& cursor) {
  const auto order = sort_from_text(sort);
  // Taken before the resolution, since that may send requests as well. It needs a name: an unnamed
  // permit would be gone at the end of this statement.
  const auto permit = app.git_provider_queue->acquire_permit();
  // Without a filter only open issues are listed, whoever they are assigned to.
  return tracker_of(app, project_id)->list_issues(state_filter.value_or("open"), assigned_to_me.value_or(false), order,
                                                  cursor);
}

records::IssueDetail get_issue_detail(state::AppState& app, const std::string& project_id, const std::string& issue_id) {
  return tracker_of(app, project_id)->get_issue(issue_id);
}

records::CreatedIssue create_issue(state::AppState& app, const std::string& project_id, const std::string& title,
                                   const std::optional<std::string>& description,
                                   std::optional<std::map<std::string, codec::Json>> fields,
                                   std::optional<std::map<std::string, records::FormFieldValueType>> field_value_types) {
  auto client = tracker_of(app, project_id);
  records::CreateIssueInput input;
  input.title = title;
  input.description = description;
  // An absent map leaves the input's own default in place; a given one is moved, as the parameter
  // is this function's copy.
  if (fields) input.fields_ = std::move(*fields);
  if (field_value_types) input.field_value_types = std::move(*field_value_types);
  auto created = client->create_issue(input);
  // The id comes from the tracker's answer, as the caller has none before the issue exists.
  emit_issues_changed(app, project_id, created.id);
  return created;
}

records::UpdateIssueResult update_issue(
    state::AppState& app, const std::string& project_id, const std::string& issue_id,
    const std::optional<std::string>& title, const std::optional<std::string>& description,
    const std::optional<std::string>& issue_state, std::optional<std::map<std::string, codec::Json>> fields,
    std::optional<std::map<std::string, records::FormFieldValueType>> field_value_types,
    const std::optional<std::string>& expected_updated_at) {
  // One client serves the check and the update, so both work with the same settings and account.
  auto client = tracker_of(app, project_id);
  if (expected_updated_at) {
    auto current = client->get_issue(issue_id);
    // The first member marks the conflict. Returning here skips both the update and the event, and
    // hands the caller the newer issue to compare with.
    if (current.updated_at != *expected_updated_at) return {true, std::move(current)};
  }
  records::UpdateIssueInput input;
  // Title, description and state go on as optionals, so an absent one stays distinct from an empty
  // text.
  input.title = title;
  input.description = description;
  input.state = issue_state;
  if (fields) input.fields_ = std::move(*fields);
  if (field_value_types) input.field_value_types = std::move(*field_value_types);
  auto detail = client->update_issue(issue_id, input);
  emit_issues_changed(app, project_id, issue_id);
  return {false, std::move(detail)};
}

records::IssueComment add_issue_comment(state::AppState& app, const std::string& project_id,
                                        const std::string& issue_id, const std::string& body) {
  auto comment = tracker_of(app, project_id)->add_comment(issue_id, body);
  emit_issues_changed(app, project_id, issue_id);
  return comment;
}

records::IssueAttachment upload_issue_attachment(state::AppState& app, const std::string& project_id,
                                                 const std::string& issue_id, const std::string& file_name,
                                                 const std::string& content_type, const std::vector<uint8_t>& data) {
  auto client = tracker_of(app, project_id);
  auto attachment =
      client->upload_attachment(issue_id, file_name, content_type, std::string(data.begin(), data.end()));
  emit_issues_changed(app, project_id, issue_id);
  return attachment;
}

void delete_issue_attachment(state::AppState& app, const std::string& project_id, const std::string& issue_id,
                             const std::string& attachment_id) {
  tracker_of(app, project_id)->delete_attachment(issue_id, attachment_id);
  emit_issues_changed(app, project_id, issue_id);
}

std::vector<records::IssueStatusOption> list_all_statuses(state::AppState& app, const std::string& project_id) {
  return tracker_of(app, project_id)->list_all_statuses();
}

records::FormSchema get_issue_form_schema(state::AppState& app, const std::string& project_id,
                                          const std::optional<std::string>& issue_id,
                                          const std::optional<std::string>& issue_type) {
  auto client = tracker_of(app, project_id);
  // Stays empty without an issue id, and the client then gets no issue to base the form on.
  std::optional<records::IssueDetail> existing;
  if (issue_id) existing = client->get_issue(*issue_id);
  return client->get_form_schema(issue_type, existing);
}

IssueStatusGroupsResponse get_issue_status_groups(state::AppState& app, const std::string& project_id) {
  IssueStatusGroupsResponse response;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) throw Error::internal("Database not initialized");
    auto project = db::get_project(*app.database_slot->database, project_id);
    auto document = project_config::load_project_config_or_default(project.path);
    // A project without a tracker section gets an empty list here, where resolving its tracker
    // would throw.
    if (document.issue_tracker) response.groups = document.issue_tracker->status_groups;
  }
  std::shared_lock lock(app.settings->mutex);
  const auto& preferences = app.settings->config.issue_preferences;
  // The presence of an entry counts, not its content: an entry without a name gives true and no
  // group (none was chosen on purpose), no entry gives false and no group (nothing was chosen
  // yet).
  if (auto it = preferences.find(project_id); it != preferences.end()) {
    response.has_selected_group_preference = true;
    response.selected_group = it->second.selected_status_group;
  }
  return response;
}

void set_selected_status_group(state::AppState& app, const std::string& project_id,
                               const std::optional<std::string>& group_name) {
  settings::update_settings(
      *app.settings,
      [&](settings::AppConfig& config) { config.issue_preferences[project_id].selected_status_group = group_name; },
      [&] {
        codec::Json payload = codec::Json::object();
        // Only the project is named, not the chosen group; a listener has to read the groups
        // again.
        payload["projectId"] = project_id;
        events::emit_event(*app.events, "issues:status_groups_changed", payload);
      });
}

IssueTrackerCapabilities get_issue_tracker_capabilities(state::AppState& app, const std::string& project_id) {
  // Runs the full resolution for the type, so a missing account or key throws here too, although
  // no issue is touched.
  return capabilities_of(issue_tracker::resolve_issue_tracker(app, project_id).type);
}

}  // namespace vornelith::issue_tracker::issues
