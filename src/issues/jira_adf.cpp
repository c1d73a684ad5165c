#include "issues/jira_adf.hpp"

namespace vornelith::issues::jira {

using codec::Json;

namespace {

const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string list_to_text(const Json& node, std::string_view prefix) {
  const Json* content = member(node, "content");
  if (!content || !content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& item : *content) {
    if (!first) out += '\n';
    first = false;
    out += prefix;
    out += adf_node_to_text(item);
  }
  return out;
}

}  // namespace

std::string adf_to_text(const std::optional<Json>& value) {
  if (!value) return {};
  if (value->is_string()) return value->get<std::string>();
  if (!value->is_object()) return {};
  if (const Json* content = member(*value, "content")) return adf_content_to_text(*content);
  const Json* text = member(*value, "text");
  return text && text->is_string() ? text->get<std::string>() : std::string();
}

std::string adf_content_to_text(const Json& content) {
  if (!content.is_array()) return {};
  std::string out;
  for (const auto& node : content) {
    std::string text = adf_node_to_text(node);
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

std::string adf_node_to_text(const Json& node) {
  if (!node.is_object()) return {};
  const Json* type = member(node, "type");
  const Json* content = member(node, "content");
  if (type && type->is_string()) {
    const auto& name = type->get_ref<const std::string&>();
    if (name == "text") {
      const Json* text = member(node, "text");
      return text && text->is_string() ? text->get<std::string>() : std::string();
    }
    if (name == "hardBreak") return "\n";
    if (name == "codeBlock") return content ? "```\n" + adf_content_to_text(*content) + "\n```" : std::string();
    if (name == "bulletList") return list_to_text(node, "- ");
    if (name == "orderedList") return list_to_text(node, "* ");
  }
  return content ? adf_content_to_text(*content) : std::string();
}

Json text_to_adf(std::string_view text) {
  Json text_node = Json::object();
  text_node["type"] = "text";
  text_node["text"] = codec::encode_text(text);
  Json paragraph = Json::object();
  paragraph["type"] = "paragraph";
  paragraph["content"] = Json::array({std::move(text_node)});
  Json doc = Json::object();
  doc["type"] = "doc";
  doc["version"] = 1;
  doc["content"] = Json::array({std::move(paragraph)});
  return doc;
}

std::string jira_field_key(std::string_view key) {
  if (key == "due_date") return "duedate";
  if (key == "assignees") return "assignee";
  if (key == "fix_versions") return "fixVersions";
  return std::string(key);
}

Json serialize_jira_field_value(const Json& value, FormFieldValueType type) {
  auto wrap = [](const char* name, const Json& text) {
    Json object = Json::object();
    object[name] = text;
    return object;
  };
  const char* name = nullptr;
  switch (type) {
    case FormFieldValueType::Plain:
      return value;
    case FormFieldValueType::OptionId:
      name = "id";
      break;
    case FormFieldValueType::OptionName:
      name = "name";
      break;
    case FormFieldValueType::AccountId:
      return value.is_string() ? wrap("accountId", value) : value;
  }
  if (value.is_string()) return wrap(name, value);
  if (!value.is_array()) return value;
  Json out = Json::array();
  for (const auto& item : value)
    if (item.is_string()) out.push_back(wrap(name, item));
  return out;
}

std::optional<Json> extract_jira_field_value(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean() || value.is_number() || value.is_string()) return value;
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value)
      if (auto v = extract_jira_field_value(item)) out.push_back(std::move(*v));
    if (out.empty()) return std::nullopt;
    return out;
  }
  if (const Json* account = member(value, "accountId"); account && account->is_string()) return *account;
  if (const Json* id = member(value, "id")) {
    if (id->is_string()) return *id;
    return Json(codec::dump(*id));
  }
  if (const Json* text = member(value, "value"); text && text->is_string()) return *text;
  return std::nullopt;
}

}  // namespace vornelith::issues::jira
