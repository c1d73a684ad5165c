#include <unicode/uchar.h>

#include "common/utf8.hpp"
#include "common/yaml.hpp"
#include "issues/github.hpp"

namespace vornelith::codec {

// Untagged: text first, then a mapping with `label`. Only a scalar that is text by the core
// schema counts as text, so a bare number or boolean matches neither shape.
namespace {
struct LabeledOption {
  std::string label;
  static constexpr auto fields() { return std::make_tuple(field("label", &LabeledOption::label)); }
};
}  // namespace

issues::GhFormOption Codec<issues::GhFormOption>::decode(const Json& v) {
  if (v.is_string()) return {v.get<std::string>()};
  if (v.is_object()) {
    try {
      return {Codec<LabeledOption>::decode(v).label};
    } catch (const DecodeError&) {
      // why the mapping failed is not told, as with any untagged choice
    }
  }
  throw DecodeError("data did not match any variant of untagged enum GhFormOption", &v);
}

}  // namespace vornelith::codec

namespace vornelith::issues {

GhIssueFormTemplate parse_issue_form_template(std::string_view yaml_text) {
  return yaml::decode_document<GhIssueFormTemplate>(yaml::parse(yaml_text));
}

std::string form_element_key(const GhFormElement& element, std::string_view key_prefix) {
  std::string key = std::string(key_prefix) + "_";
  if (element.id) return key + *element.id;
  std::string lower = utf8::to_lower(element.attributes.label);
  for (size_t i = 0; i < lower.size();) {
    utf8::Char c = utf8::char_at(lower, i);
    auto cp = static_cast<UChar32>(c.code_point);
    int8_t category = u_charType(cp);
    bool numeric = category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || numeric) key.append(lower, i, c.length);
    else key += '_';
    i += c.length;
  }
  return key;
}

std::optional<FormField> GitHubIssues::form_element_to_field(const GhFormElement& element,
                                                             std::string_view key_prefix) {
  const auto& attributes = element.attributes;
  if (attributes.label.empty()) return std::nullopt;
  FormField field;
  if (element.type == "input") {
    field.field_type = FormFieldType::Text;
  } else if (element.type == "textarea") {
    field.field_type = FormFieldType::Textarea;
  } else if (element.type == "dropdown") {
    field.field_type = attributes.multiple.value_or(false) ? FormFieldType::MultiSelect : FormFieldType::Select;
  } else if (element.type == "checkboxes") {
    field.field_type = FormFieldType::MultiSelect;
  } else {
    return std::nullopt;
  }
  if (element.type == "dropdown" || element.type == "checkboxes") {
    for (const auto& option : attributes.options) field.options.push_back({option.text, option.text, std::nullopt});
  }
  field.key = form_element_key(element, key_prefix);
  field.label = attributes.label;
  field.required = element.validations.required;
  field.contexts = {"create"};
  return field;
}

std::string GitHubIssues::format_template_body(const std::map<std::string, codec::Json>& values,
                                               std::string_view key_prefix, const GhIssueFormTemplate& form) {
  std::string body;
  for (const auto& element : form.body) {
    if (element.type == "markdown") continue;
    auto found = values.find(form_element_key(element, key_prefix));
    if (found == values.end()) continue;
    const codec::Json& value = found->second;
    std::string answer;
    if (value.is_string()) {
      answer = value.get<std::string>();
      if (answer.empty()) continue;
    } else if (value.is_array()) {
      bool any = false;
      for (const auto& item : value) {
        if (!item.is_string()) continue;
        if (any) answer += ", ";
        answer += item.get<std::string>();
        any = true;
      }
      if (!any) continue;
    } else {
      continue;
    }
    if (!body.empty()) body += "\n\n";
    body += "### " + element.attributes.label + "\n\n" + answer;
  }
  return body;
}

}  // namespace vornelith::issues
