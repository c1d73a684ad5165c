// The Trello create and edit form: the board's open lists, custom field definitions, members and
// labels read together; a request that fails leaves out only its fields.

#include <optional>

#include "issues/form_fields.hpp"
#include "issues/trello.hpp"

namespace vornelith::issues {

namespace {

// The field type of a custom field definition; none for a type without a field.
std::optional<FormFieldType> custom_field_type(const std::string& type) {
  if (type == "checkbox") return FormFieldType::Checkbox;
  if (type == "number") return FormFieldType::Number;
  if (type == "text") return FormFieldType::Text;
  if (type == "date") return FormFieldType::Date;
  if (type == "list") return FormFieldType::Select;
  return std::nullopt;
}

}  // namespace

FormSchema TrelloIssues::get_form_schema(const std::optional<std::string>&,
                                         const std::optional<IssueDetail>& existing) {
  const auto [board_lists, custom_fields, members, labels] =
      settle_together([this] { return fetch_board_lists(); }, [this] { return fetch_board_custom_fields(); },
                      [this] { return fetch_board_members(); }, [this] { return fetch_board_labels(); });

  FormSchema schema;
  auto& fields = schema.fields_;
  if (board_lists) {
    FormField field = form_field("list_id", "List", FormFieldType::Select, kCreateContext);
    for (const auto& list : *board_lists) field.options.push_back({list.id, list.name, std::nullopt});
    fields.push_back(std::move(field));
  }
  if (labels) {
    FormField field = form_field("labels", "Labels", FormFieldType::MultiSelect, kCreateEditContexts);
    for (const auto& label : *labels)
      if (!label.name.empty()) field.options.push_back({label.id, label.name, label.color});
    if (existing) field.current_value = option_ids_by_label(field.options, label_names(*existing));
    fields.push_back(std::move(field));
  }
  if (members) {
    FormField field = form_field("assignees", "Members", FormFieldType::MultiSelect, kCreateEditContexts);
    for (const auto& member : *members)
      field.options.push_back({member.id, member.fullName.value_or(member.username), std::nullopt});
    if (existing) field.current_value = option_ids_by_label(field.options, existing->assignees);
    fields.push_back(std::move(field));
  }
  fields.push_back(copied_field("due_date", "Due Date", FormFieldType::Date, existing));
  if (custom_fields) {
    for (const auto& definition : *custom_fields) {
      auto type = custom_field_type(definition.type);
      if (!type) continue;
      FormField field = copied_field("cf_" + definition.id, definition.name, *type, existing);
      if (*type == FormFieldType::Select && definition.options)
        for (const auto& option : *definition.options)
          field.options.push_back({option.id, option.value.text.value_or(option.id), std::nullopt});
      fields.push_back(std::move(field));
    }
  }
  return schema;
}

}  // namespace vornelith::issues
