/*
 * Binds the issue command names to the functions that carry them out. Most entries are thin
 * lambdas that pass their arguments on to the issue tracker operations, so the rules for each
 * operation live there. Linking an existing session is written out here, because it joins the
 * tracker, the session service and the event stream. Starting a session from an issue goes to the
 * issue_sessions functions.
 */
#include "commands/issues.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/issue_sessions.hpp"
#include "commands/session_create.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "issue_tracker/issue_tracker.hpp"
#include "issue_tracker/issues.hpp"
#include "session_services/session_events.hpp"
#include "events/events.hpp"

namespace vornelith::commands {

namespace {

namespace ops = issue_tracker::issues;
namespace records = ::vornelith::issues;
using codec::Json;
using FieldValues = std::optional<std::map<std::string, Json>>;
using FieldValueTypes = std::optional<std::map<std::string, records::FormFieldValueType>>;

// Prefers the display text of the project's own error type and falls back to what() for other
// exceptions.
std::string error_text(const std::exception& e) {
  if (auto* error = dynamic_cast<const Error*>(&e)) return error->display();
  return e.what();
}

// Ties an existing session to an issue and returns the session as it stands afterwards. The issue
// is fetched first, so an unknown issue or an unreachable tracker throws before the session is
// touched.
Json link_session_to_issue(state::AppState& app, std::string session_id, std::string project_id,
                           std::string issue_id) {
  auto tracker = issue_tracker::resolve_issue_tracker(app, project_id);
  records::IssueDetail issue;
  try {
    issue = tracker.client->get_issue(issue_id);
  } catch (const std::exception& e) {
    // Whatever the tracker client threw, the caller gets a forge error with the cause in its text.
    throw Error::forge(fmt::format("Failed to get issue detail: {}", error_text(e)));
  }
  auto manager = app.session_service();
  const std::string type_name(records::tracker_type_name(tracker.type));
  // The same five values go to the session service and into the event, so listeners can apply the
  // link without fetching the session again.
  manager->update_session_issue(session_id, issue_id, issue.url, issue.title, type_name);
  events::emit_event(*app.events, "sessions:updated",
                     session_services::SessionIssueUpdatedPayload{session_id, issue_id, issue.url, issue.title, type_name});
  // Read after the update, so that the encoded response already contains the new link.
  auto session = manager->get_session(session_id);
  if (!session) throw Error::not_found(fmt::format("Session {} not found", session_id));
  return codec::encode(sessions::pull_request_session_response_for_state(app, *session));
}

}  // namespace

// In each entry the list of names follows the handler's parameters after the state, in the same
// order. Many parameters are plain strings, so two swapped names would still compile and would
// hand, for example, an issue id over as the project id. When adding a parameter, extend the list
// at the same position.
void register_issue_commands(CommandTable& table) {
  table.add(
      "list_issues",
      [](state::AppState& app, std::string project_id, std::optional<std::string> state_filter,
         std::optional<bool> assigned_to_me, std::optional<std::string> sort, std::optional<std::string> cursor) {
        return ops::list_issues(app, project_id, state_filter, assigned_to_me, sort, cursor);
      },
      {"project_id", "state_filter", "assigned_to_me", "sort", "cursor"});
  table.add(
      "get_issue_detail",
      [](state::AppState& app, std::string project_id, std::string issue_id) {
        return ops::get_issue_detail(app, project_id, issue_id);
      },
      {"project_id", "issue_id"});
  table.add(
      "create_issue",
      [](state::AppState& app, std::string project_id, std::string title, std::optional<std::string> description,
         FieldValues fields, FieldValueTypes field_value_types) {
        // The two maps are by-value parameters of the lambda, so they can be moved on instead of
        // copied; they are not used again here.
        return ops::create_issue(app, project_id, title, description, std::move(fields), std::move(field_value_types));
      },
      {"project_id", "title", "description", "fields", "field_value_types"});
  table.add(
      "update_issue",
      [](state::AppState& app, std::string project_id, std::string issue_id, std::optional<std::string> title,
         std::optional<std::string> description, std::optional<std::string> issue_state, FieldValues fields,
         FieldValueTypes field_value_types, std::optional<std::string> expected_updated_at) {
        // Each optional field is handed on as it came, so an absent title or description reaches
        // the operation as absent and is not turned into an empty string.
        return ops::update_issue(app, project_id, issue_id, title, description, issue_state, std::move(fields),
                                 std::move(field_value_types), expected_updated_at);
      },
      {"project_id", "issue_id", "title", "description", "issue_state", "fields", "field_value_types",
       "expected_updated_at"});
  table.add(
      "add_issue_comment",
      [](state::AppState& app, std::string project_id, std::string issue_id, std::string body) {
        return ops::add_issue_comment(app, project_id, issue_id, body);
      },
      {"project_id", "issue_id", "body"});
  table.add(
      "upload_issue_attachment",
      [](state::AppState& app, std::string project_id, std::string issue_id, std::string file_name,
         std::string content_type, std::vector<uint8_t> data) {
        return ops::upload_issue_attachment(app, project_id, issue_id, file_name, content_type, data);
      },
      {"project_id", "issue_id", "file_name", "content_type", "data"});
  table.add(
      "delete_issue_attachment",
      [](state::AppState& app, std::string project_id, std::string issue_id, std::string attachment_id) {
        // No return here: the handler yields nothing, unlike the upload above, which returns the
        // operation's result.
        ops::delete_issue_attachment(app, project_id, issue_id, attachment_id);
      },
      {"project_id", "issue_id", "attachment_id"});
  table.add(
      "list_all_statuses",
      [](state::AppState& app, std::string project_id) { return ops::list_all_statuses(app, project_id); },
      {"project_id"});
  table.add(
      "get_issue_form_schema",
      [](state::AppState& app, std::string project_id, std::optional<std::string> issue_id,
         std::optional<std::string> issue_type) {
        return ops::get_issue_form_schema(app, project_id, issue_id, issue_type);
      },
      {"project_id", "issue_id", "issue_type"});
  table.add(
      "get_issue_status_groups",
      [](state::AppState& app, std::string project_id) { return ops::get_issue_status_groups(app, project_id); },
      {"project_id"});
  table.add(
      "set_selected_status_group",
      [](state::AppState& app, std::string project_id, std::optional<std::string> group_name) {
        // An absent group name is passed on as absent; what that selects is decided by the
        // operation.
        ops::set_selected_status_group(app, project_id, group_name);
      },
      {"project_id", "group_name"});
  table.add(
      "get_issue_tracker_capabilities",
      [](state::AppState& app, std::string project_id) {
        return ops::get_issue_tracker_capabilities(app, project_id);
      },
      {"project_id"});
  // A named function with the handler's signature is registered directly. Its order differs from
  // the entries above: the session id comes first, then the project id.
  table.add("link_session_to_issue", link_session_to_issue, {"session_id", "project_id", "issue_id"});
  // Takes one record named "request" instead of separate arguments, so new launch options are
  // added to the record's field list and not here. No clock is passed, which leaves the default
  // one for the timing.
  table.add(
      "create_session_for_issue",
      [](state::AppState& app, issue_sessions::CreateSessionForIssueRequest request) {
        return issue_sessions::create_session_for_issue(app, request);
      },
      {"request"});
}

}  // namespace vornelith::commands
