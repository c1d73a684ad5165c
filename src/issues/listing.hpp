#pragma once
// Rules the trackers' issue listings share.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "issues/records.hpp"

namespace vornelith::issues {

// ("open", "Open") and ("closed", "Closed"): where every tracker's state filters begin.
std::vector<IssueStatusOption> default_supported_states();
// A page-number cursor: an unsigned 32-bit decimal number, an optional leading "+" accepted;
// none, or any other text, is page 1.
uint32_t page_from_cursor(const std::optional<std::string>& cursor);

}  // namespace vornelith::issues

namespace vornelith::issues {

// A JQL string literal: `\` and `"` escaped, between double quotes.
std::string jql_quoted(std::string_view text);
// The listing's JQL: the project key and a status other than "open"/"closed" as quoted literals.
std::string jira_list_jql(std::string_view project_key, std::string_view state, bool assigned_to_me, IssueSort sort);

}  // namespace vornelith::issues

namespace vornelith::issues {

// A GraphQL string literal, escaped as JQL's.
std::string graphql_quoted(std::string_view text);
// Linear's listing query for a state filter, the assignee filter, the order and a cursor.
std::string linear_list_query(std::string_view state, bool assigned_to_me, IssueSort sort, bool with_cursor);

}  // namespace vornelith::issues

namespace vornelith::issues {

// The update's state word: "close" and "closed" (exactly) close; any other word opens.
bool closes(const std::optional<std::string>& state_word);

}  // namespace vornelith::issues

namespace vornelith::issues {

// GitLab's update body, members in their order; the board labels are read only for a status or
// labels. Where the board's labels are the statuses, labels given without a status keep the issue's
// status: the board's labels among them are left out and the issue's own (`current_labels`, read
// only then) that are the board's go back with them, as GitLab puts "labels" in place of the whole
// set. A board that cannot be read then fails the update (an error of code "forge"): nothing would
// tell a status label from another.
codec::Json gitlab_update_body(const UpdateIssueInput& input, bool use_board_statuses,
                               const std::function<std::vector<std::string>()>& board_labels,
                               const std::function<std::vector<std::string>()>& current_labels);

// A new issue's labels where the board's labels are the statuses: those of the board left out (it
// starts in no list), the rest in order; a board that cannot be read fails as above.
std::vector<std::string> gitlab_create_labels(const std::vector<std::string>& labels, bool use_board_statuses,
                                              const std::function<std::vector<std::string>()>& board_labels);

}  // namespace vornelith::issues
