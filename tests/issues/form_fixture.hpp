#pragma once
// Reading a form schema back in tests: its keys in order, and each field's current value by key.

#include <map>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "issues/records.hpp"

namespace vornelith::issues::testing_support {

inline std::vector<std::string> form_keys(const FormSchema& schema) {
  std::vector<std::string> keys;
  for (const auto& field : schema.fields_) keys.push_back(field.key);
  return keys;
}

// Every field's current value (null when it has none), by key.
inline std::map<std::string, codec::Json> form_values(const FormSchema& schema) {
  std::map<std::string, codec::Json> values;
  for (const auto& field : schema.fields_) values[field.key] = field.current_value.value_or(codec::Json());
  return values;
}

// The field of that key, encoded; null when the form has none.
inline codec::Json form_field_json(const FormSchema& schema, const std::string& key) {
  for (const auto& field : schema.fields_)
    if (field.key == key) return codec::encode(field);
  return codec::Json();
}

}  // namespace vornelith::issues::testing_support
