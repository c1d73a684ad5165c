// The Jira create and edit form: issue types, assignable users, labels and (editing) transitions
// read together, then the chosen type's create metadata; one field per metadata field, typed by
// its schema.

#include <set>

#include "issues/jira.hpp"

namespace vornelith::issues {

using codec::Json;

namespace {

struct JiraIssueTypeOption {
  std::string id;
  std::string name;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &JiraIssueTypeOption::id), field("name", &JiraIssueTypeOption::name));
  }
};

struct IssueTypesAnswer {
  std::vector<JiraIssueTypeOption> issueTypes;
  static constexpr auto fields() { return codec::field_list(codec::field("issueTypes", &IssueTypesAnswer::issueTypes)); }
};

// Fields the form shows elsewhere or never.
const std::set<std::string, std::less<>> kSkippedKeys = {"summary",   "project",    "reporter",
                                                         "issuetype", "attachment", "description"};

std::pair<FormFieldType, FormFieldValueType> type_of(const JiraCreatemetaField& f) {
  const std::string& type = f.schema.type;
  const std::string items = f.schema.items.value_or("");
  bool allowed = !f.allowedValues.empty();
  if (type == "user") return {FormFieldType::Select, FormFieldValueType::AccountId};
  if (type == "date" || type == "datetime") return {FormFieldType::Date, FormFieldValueType::Plain};
  if (type == "priority") return {FormFieldType::Select, FormFieldValueType::OptionId};
  if (type == "number") return {FormFieldType::Number, FormFieldValueType::Plain};
  if (type == "array") {
    if (items == "component" || items == "version") return {FormFieldType::MultiSelect, FormFieldValueType::OptionName};
    if ((items == "option" || items == "string") && allowed)
      return {FormFieldType::MultiSelect, FormFieldValueType::OptionId};
    return {FormFieldType::MultiSelect, FormFieldValueType::Plain};
  }
  if (allowed) return {FormFieldType::Select, FormFieldValueType::OptionId};
  return {FormFieldType::Text, FormFieldValueType::Plain};
}

std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : codec::dump(id); }

}  // namespace

std::optional<FormField> jira_form_field(const JiraCreatemetaField& meta, const std::vector<JiraAssignableUser>& users,
                                         const IssueDetail* existing) {
  if (kSkippedKeys.contains(meta.key)) return std::nullopt;
  FormField field;
  field.key = meta.fieldId.value_or(meta.key);
  field.label = meta.name;
  field.required = meta.required;
  field.contexts = {"create", "edit"};
  std::tie(field.field_type, field.value_type) = type_of(meta);
  if (existing) {
    auto it = existing->metadata.find(field.key);
    if (it != existing->metadata.end()) field.current_value = it->second;
  }
  if (meta.schema.type == "user") {
    for (const auto& u : users) field.options.push_back({u.accountId, u.displayName.value_or(u.accountId), std::nullopt});
    return field;
  }
  for (const auto& v : meta.allowedValues) {
    std::string label = v.name ? *v.name : v.value.value_or("");
    std::string id;
    if (field.value_type == FormFieldValueType::OptionName) id = label;
    else if (v.id) id = id_text(*v.id);
    else id = v.value.value_or("");
    field.options.push_back({std::move(id), std::move(label), std::nullopt});
  }
  return field;
}

FormSchema JiraIssues::build_form_schema(const std::optional<std::string>& issue_type,
                                         const IssueDetail* existing) const {
  std::optional<std::string> wanted = issue_type;
  if (!wanted && existing) {
    auto it = existing->metadata.find("issue_type");
    if (it != existing->metadata.end() && it->second.is_string()) wanted = it->second.get<std::string>();
  }

  const std::string api = base_url_ + "/rest/api/3";
  const std::string project = path_segment(project_key_);
  std::vector<http::Request> requests = {
      jira_get(api + "/issue/createmeta/" + project + "/issuetypes"),
      jira_get(api + "/user/assignable/search?project=" + http::percent_encode(project_key_) + "&maxResults=100"),
      jira_get(api + "/label?maxResults=1000")};
  std::vector<std::string> steps = {"Jira issue types", "Jira assignable users", "Jira labels"};
  if (existing) {
    requests.push_back(jira_get(api + "/issue/" + path_segment(existing->id) + "/transitions"));
    steps.emplace_back("Jira transitions");
  }
  auto outcomes = transport_.send_group(requests, steps);
  auto body_of = [&](GroupOutcome& outcome) -> std::string {
    if (outcome.error) throw *outcome.error;
    return ok_body(std::move(*outcome.response), "Jira API error");
  };
  // The issue types decide the form; the others only add to it.
  auto types = transport_.decode<IssueTypesAnswer>(body_of(outcomes[0]), kApi).issueTypes;
  std::vector<JiraAssignableUser> users;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<JiraTransition>> transitions;
  try {
    users = transport_.decode<std::vector<JiraAssignableUser>>(body_of(outcomes[1]), kApi);
  } catch (const Error&) {
  }
  try {
    labels = transport_.decode<JiraLabelsAnswer>(body_of(outcomes[2]), kApi).values;
  } catch (const Error&) {
  }
  if (existing) {
    try {
      transitions = transport_.decode<JiraTransitionsResponse>(body_of(outcomes[3]), kApi).transitions;
    } catch (const Error&) {
    }
  } else {
    transitions.emplace();
  }

  FormSchema schema;
  auto& fields = schema.fields_;
  if (!types.empty()) {
    const JiraIssueTypeOption* chosen = &types.front();
    if (wanted) {
      for (const auto& t : types)
        if (t.name == *wanted) {
          chosen = &t;
          break;
        }
    }
    FormField type_field;
    type_field.key = "issue_type";
    type_field.label = "Type";
    type_field.field_type = FormFieldType::Select;
    type_field.required = true;
    for (const auto& t : types) type_field.options.push_back({t.name, t.name, std::nullopt});
    type_field.current_value = Json(chosen->name);
    type_field.contexts = {"create"};
    type_field.refresh_on_change = true;
    fields.push_back(std::move(type_field));

    if (!chosen->id.empty()) {
      auto request = jira_get(api + "/issue/createmeta/" + project + "/issuetypes/" + path_segment(chosen->id) +
                              "?maxResults=200");
      std::string body = send_ok(request, "Jira createmeta fields", "Jira API error");
      for (auto& meta : transport_.decode<JiraCreatemetaFieldsResp>(body, kApi).fields_) {
        if (auto field = jira_form_field(meta, users, existing)) fields.push_back(std::move(*field));
      }
    }
  }

  if (transitions) {
    FormField status;
    std::set<std::string> seen;
    for (const auto& t : *transitions) {
      if (!t.to.name || !seen.insert(*t.to.name).second) continue;
      status.options.push_back({t.id, *t.to.name, std::nullopt});
    }
    if (!status.options.empty()) {
      status.key = "status";
      status.label = "Status";
      status.field_type = FormFieldType::Select;
      status.contexts = {"edit"};
      fields.push_back(std::move(status));
    }
  }

  if (labels) {
    for (auto& field : fields) {
      if (field.key != "labels") continue;
      if (field.options.empty())
        for (const auto& l : *labels) field.options.push_back({l, l, std::nullopt});
      if (!field.current_value && existing && !existing->labels.empty()) {
        Json names = Json::array();
        for (const auto& l : existing->labels) names.push_back(l.name);
        field.current_value = std::move(names);
      }
      break;
    }
  }
  return schema;
}

}  // namespace vornelith::issues
