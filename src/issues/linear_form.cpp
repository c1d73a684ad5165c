// The Linear create and edit form: the team's workflow states, labels and members read together;
// a query that fails leaves out only its field.

#include "issues/form_fields.hpp"
#include "issues/linear.hpp"

namespace vornelith::issues {

FormSchema LinearIssues::get_form_schema(const std::optional<std::string>&,
                                         const std::optional<IssueDetail>& existing) {
  const auto [states, labels, members] =
      settle_together([this] { return fetch_team_states_with_ids(); }, [this] { return fetch_team_labels(); },
                      [this] { return fetch_team_members(); });

  FormSchema schema;
  auto& fields = schema.fields_;
  if (states) {
    FormField field = form_field("status", "Status", FormFieldType::Select, kEditContext);
    for (const auto& state : *states) field.options.push_back({state.id, state.name, std::nullopt});
    if (existing) field.current_value = option_id_by_label(field.options, existing->state);
    fields.push_back(std::move(field));
  }
  FormField priority = copied_field("priority", "Priority", FormFieldType::Select, existing);
  priority.options = {{"0", "No Priority", std::nullopt},
                      {"1", "Urgent", std::nullopt},
                      {"2", "High", std::nullopt},
                      {"3", "Medium", std::nullopt},
                      {"4", "Low", std::nullopt}};
  fields.push_back(std::move(priority));
  if (labels) {
    FormField field = form_field("labels", "Labels", FormFieldType::MultiSelect, kCreateEditContexts);
    for (const auto& label : *labels) field.options.push_back({label.id, label.name, label.color});
    if (existing) field.current_value = option_ids_by_label(field.options, label_names(*existing));
    fields.push_back(std::move(field));
  }
  if (members) {
    // One assignee on Linear: a single choice, under the key the other trackers use.
    FormField field = form_field("assignees", "Assignee", FormFieldType::Select, kCreateEditContexts);
    for (const auto& member : *members) field.options.push_back({member.id, member.name, std::nullopt});
    if (existing && !existing->assignees.empty())
      field.current_value = option_id_by_label(field.options, existing->assignees.front());
    fields.push_back(std::move(field));
  }
  fields.push_back(copied_field("estimate", "Estimate", FormFieldType::Number, existing));
  fields.push_back(copied_field("due_date", "Due Date", FormFieldType::Date, existing));
  return schema;
}

}  // namespace vornelith::issues
