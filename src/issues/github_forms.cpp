// GitHub issue forms: the templates' records, their fields and bodies, fetching and selecting the
// templates, and the create and edit form.

#include <unicode/uchar.h>

#include <charconv>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/yaml.hpp"
#include "issues/form_fields.hpp"
#include "issues/github.hpp"

namespace vornelith::codec {

// Untagged: text first, then a mapping with `label`. Only a scalar that is text by the core
// schema counts as text, so a bare number or boolean matches neither shape.
namespace {
struct LabeledOption {
  std::string label;
  static constexpr auto fields() { return codec::field_list(field("label", &LabeledOption::label)); }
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

namespace {

struct GhContentEntry {
  std::string name;
  std::optional<std::string> download_url;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("name", &GhContentEntry::name), field("download_url", &GhContentEntry::download_url));
  }
};

}  // namespace

std::vector<GhIssueFormTemplate> GitHubIssues::fetch_issue_templates() const {
  std::vector<GhIssueFormTemplate> templates;
  std::vector<GhContentEntry> entries;
  try {
    entries = gh_request<std::vector<GhContentEntry>>(
        transport_.send(gh_get(repo_url() + "/contents/.github/ISSUE_TEMPLATE"), "GitHub templates"));
  } catch (const std::exception&) {
    return templates;
  }
  for (const auto& entry : entries) {
    const bool yaml = entry.name.ends_with(".yml") || entry.name.ends_with(".yaml");
    if (!yaml || entry.name == "config.yml" || entry.name == "config.yaml" || !entry.download_url) continue;
    try {
      // The file's address is the listing's: it gets no token.
      http::Request request;
      request.url = *entry.download_url;
      request.headers = {{"User-Agent", "Vornelith"}};
      auto response = transport_.send(request, "GitHub template");
      auto form = parse_issue_form_template(response.body);
      if (!form.body.empty()) templates.push_back(std::move(form));
    } catch (const std::exception&) {
    }
  }
  return templates;
}

std::optional<size_t> select_issue_template(const std::vector<GhIssueFormTemplate>& templates,
                                            std::string_view selector) {
  std::string_view digits = selector;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint64_t index = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
    if (index < templates.size()) return static_cast<size_t>(index);
    return std::nullopt;
  }
  for (size_t i = 0; i < templates.size(); ++i)
    if (templates[i].name == selector) return i;
  return std::nullopt;
}

FormSchema GitHubIssues::get_form_schema(const std::optional<std::string>& issue_type,
                                         const std::optional<IssueDetail>& existing) {
  // The repository's address inside each lookup: an owner or name the address refuses (a dot
  // segment) fails the lookups, not the form.
  const auto [templates, labels, assignees, milestones] = settle_together(
      [this] { return fetch_issue_templates(); },
      [this] {
        return gh_request<std::vector<GhLabel>>(
            transport_.send(gh_get(repo_url() + "/labels?per_page=100"), "GitHub labels"));
      },
      [this] {
        return gh_request<std::vector<GhUser>>(
            transport_.send(gh_get(repo_url() + "/assignees?per_page=100"), "GitHub assignees"));
      },
      [this] {
        return gh_request<std::vector<GhMilestone>>(
            transport_.send(gh_get(repo_url() + "/milestones?state=open&per_page=100"), "GitHub milestones"));
      });

  FormSchema schema;
  auto& fields = schema.fields_;
  if (templates && !templates->empty()) {
    FormField type = form_field("issue_type", "Issue Template", FormFieldType::Select, kCreateContext);
    for (size_t i = 0; i < templates->size(); ++i)
      type.options.push_back({std::to_string(i), (*templates)[i].name, std::nullopt});
    type.refresh_on_change = true;
    fields.push_back(std::move(type));
    if (auto chosen = issue_type ? select_issue_template(*templates, *issue_type) : std::nullopt) {
      const std::string prefix = fmt::format("tmpl{}", *chosen);
      for (const auto& element : (*templates)[*chosen].body)
        if (auto field = form_element_to_field(element, prefix)) fields.push_back(std::move(*field));
    }
  }
  if (labels) {
    FormField field = form_field("labels", "Labels", FormFieldType::MultiSelect, kCreateEditContexts);
    for (const auto& label : *labels) field.options.push_back({label.name, label.name, label.color});
    if (existing) field.current_value = label_names(*existing);
    fields.push_back(std::move(field));
  }
  if (assignees) {
    FormField field = form_field("assignees", "Assignees", FormFieldType::MultiSelect, kCreateEditContexts);
    for (const auto& user : *assignees) field.options.push_back({user.login, user.login, std::nullopt});
    if (existing) field.current_value = existing->assignees;
    fields.push_back(std::move(field));
  }
  if (milestones && !milestones->empty()) {
    std::vector<FormFieldOption> options;
    for (const auto& milestone : *milestones)
      options.push_back({std::to_string(milestone.number), milestone.title, std::nullopt});
    fields.push_back(select_matching_metadata("milestone", "Milestone", std::move(options), existing));
  }
  return schema;
}

}  // namespace vornelith::issues
