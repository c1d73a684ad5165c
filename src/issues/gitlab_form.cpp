// The GitLab create and edit form: the board labels (as statuses), active milestones, labels and
// members read together; a lookup that fails leaves out only its fields, and a failed board
// lookup counts as no board labels.

#include <algorithm>

#include "issues/form_fields.hpp"
#include "issues/gitlab.hpp"

namespace vornelith::issues {

FormSchema GitLabIssues::get_form_schema(const std::optional<std::string>&,
                                         const std::optional<IssueDetail>& existing) {
  const std::string project = project_url();
  const auto [board_labels, milestones, labels, members] = settle_together(
      [this] { return fetch_board_labels(); },
      [&] {
        return gl_request<std::vector<GlMilestone>>(
            transport_.send(gl_get(project + "/milestones?state=active&per_page=100"), "GitLab milestones"));
      },
      [&] {
        return gl_request<std::vector<GlProjectLabel>>(
            transport_.send(gl_get(project + "/labels?per_page=100"), "GitLab labels"));
      },
      [this] { return fetch_members(); });
  const std::vector<std::string> board = board_labels.value_or(std::vector<std::string>{});
  auto on_board = [&board](const std::string& name) { return std::find(board.begin(), board.end(), name) != board.end(); };

  FormSchema schema;
  auto& fields = schema.fields_;
  if (use_board_statuses_ && !board.empty()) {
    FormField field = form_field("status", "Status", FormFieldType::Select, kEditContext);
    for (const auto& name : board) field.options.push_back({name, name, std::nullopt});
    if (existing) {
      for (const auto& label : existing->labels) {
        if (on_board(label.name)) {
          field.current_value = label.name;
          break;
        }
      }
    }
    fields.push_back(std::move(field));
  }
  FormField type = form_field("issue_type", "Issue Type", FormFieldType::Select, kCreateContext);
  type.options = {{"issue", "Issue", std::nullopt}, {"incident", "Incident", std::nullopt},
                  {"test_case", "Test Case", std::nullopt}};
  type.current_value = "issue";
  fields.push_back(std::move(type));
  if (labels) {
    // A board label is a status: it is chosen there, not among the labels.
    FormField field = form_field("labels", "Labels", FormFieldType::MultiSelect, kCreateEditContexts);
    for (const auto& label : *labels)
      if (!on_board(label.name)) field.options.push_back({label.name, label.name, label.color});
    if (existing) {
      codec::Json names = codec::Json::array();
      for (const auto& label : existing->labels)
        if (!on_board(label.name)) names.push_back(label.name);
      field.current_value = std::move(names);
    }
    fields.push_back(std::move(field));
  }
  if (members) {
    FormField field = form_field("assignees", "Assignees", FormFieldType::MultiSelect, kCreateEditContexts);
    for (const auto& member : *members) field.options.push_back({std::to_string(member.id), member.username, std::nullopt});
    if (existing) field.current_value = option_ids_by_label(field.options, existing->assignees);
    fields.push_back(std::move(field));
  }
  if (milestones && !milestones->empty()) {
    std::vector<FormFieldOption> options;
    for (const auto& milestone : *milestones)
      options.push_back({std::to_string(milestone.id), milestone.title, std::nullopt});
    fields.push_back(select_matching_metadata("milestone", "Milestone", std::move(options), existing));
  }
  fields.push_back(copied_field("due_date", "Due Date", FormFieldType::Date, existing));
  fields.push_back(copied_field("weight", "Weight", FormFieldType::Number, existing));
  return schema;
}

}  // namespace vornelith::issues
