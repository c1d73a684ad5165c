#include "issues/form_fields.hpp"

namespace vornelith::issues {

FormField form_field(std::string key, std::string label, FormFieldType type, const std::vector<std::string>& contexts) {
  FormField field;
  field.key = std::move(key);
  field.label = std::move(label);
  field.field_type = type;
  field.contexts = contexts;
  return field;
}

FormField copied_field(std::string key, std::string label, FormFieldType type, const std::optional<IssueDetail>& existing) {
  FormField field = form_field(std::move(key), std::move(label), type, kCreateEditContexts);
  field.current_value = copied_value(existing, field.key);
  return field;
}

FormField select_matching_metadata(std::string key, std::string label, std::vector<FormFieldOption> options,
                                   const std::optional<IssueDetail>& existing) {
  FormField field = form_field(std::move(key), std::move(label), FormFieldType::Select, kCreateEditContexts);
  field.options = std::move(options);
  if (auto text = copied_value(existing, field.key); text && text->is_string())
    field.current_value = option_id_by_label(field.options, text->get_ref<const std::string&>());
  return field;
}

std::optional<codec::Json> option_id_by_label(const std::vector<FormFieldOption>& options, std::string_view label) {
  for (const auto& option : options)
    if (option.label == label) return codec::Json(option.id);
  return std::nullopt;
}

codec::Json option_ids_by_label(const std::vector<FormFieldOption>& options, const std::vector<std::string>& labels) {
  codec::Json ids = codec::Json::array();
  for (const auto& label : labels)
    if (auto id = option_id_by_label(options, label)) ids.push_back(std::move(*id));
  return ids;
}

std::vector<std::string> label_names(const IssueDetail& issue) {
  std::vector<std::string> names;
  names.reserve(issue.labels.size());
  for (const auto& label : issue.labels) names.push_back(label.name);
  return names;
}

std::optional<codec::Json> copied_value(const std::optional<IssueDetail>& existing, const std::string& key) {
  if (!existing) return std::nullopt;
  auto it = existing->metadata.find(key);
  if (it == existing->metadata.end()) return std::nullopt;
  return it->second;
}

}  // namespace vornelith::issues
