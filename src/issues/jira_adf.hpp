#pragma once
// Jira's rich text and field values: Atlassian Document Format flattened into plain text and
// plain text wrapped into a one-paragraph document; neutral form keys and values turned into
// what Jira's issue `fields` read, and Jira's raw field values into what a form shows. Pure
// functions that never fail.

#include <optional>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "issues/records.hpp"

namespace vornelith::issues::jira {

// No value: ""; a string: itself; an object: its `content` flattened, else its `text` string.
std::string adf_to_text(const std::optional<codec::Json>& value);
// The non-empty texts of an array's nodes, one line feed between them.
std::string adf_content_to_text(const codec::Json& content);
// One node: text, hard break, code block, bullet and ordered lists; any other node by its content.
std::string adf_node_to_text(const codec::Json& node);
// {"type":"doc","version":1,"content":[{"type":"paragraph","content":[{"type":"text","text":…}]}]}
codec::Json text_to_adf(std::string_view text);

// "due_date" -> "duedate", "assignees" -> "assignee", "fix_versions" -> "fixVersions"; else the key.
std::string jira_field_key(std::string_view key);
// A chosen form value as Jira reads it for a field of that value type.
codec::Json serialize_jira_field_value(const codec::Json& value, FormFieldValueType type);
// A field value Jira returned as a simple value (text, number, boolean, list); none for nothing.
std::optional<codec::Json> extract_jira_field_value(const codec::Json& value);

}  // namespace vornelith::issues::jira
