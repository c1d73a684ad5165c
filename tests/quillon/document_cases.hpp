#pragma once
// The client and environment fixtures, and edits of their trees for case tables: a key replaced in
// its place or removed, a record's values as its positional array, every object's keys reversed.

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "quillon/models/record.hpp"

namespace vornelith::quillon::testing {

inline std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(QUILLON_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
inline Json fixture_tree(const std::string& name) { return std::move(*codec::parse_json(fixture_text(name)).root); }

inline std::string text_of(const Json& v) { return codec::dump(v); }

// The object with one key's value replaced where it stands (or added last).
inline Json with(Json obj, const std::string& key, Json value) {
  obj[key] = std::move(value);
  return obj;
}
inline Json without(Json obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) obj.erase(k);
  return obj;
}

// The object's keys in the order they have in the reference (a record with all its keys).
inline Json ordered(const Json& obj, const Json& reference) {
  Json out = Json::object();
  for (auto it = reference.begin(); it != reference.end(); ++it)
    if (obj.contains(it.key())) out[it.key()] = obj[it.key()];
  return out;
}

// A record's values in its key order as the positional form, cut to n or padded with nulls.
inline std::string positional(const Json& obj, size_t n) {
  Json out = Json::array();
  for (auto it = obj.begin(); it != obj.end() && out.size() < n; ++it) out.push_back(it.value());
  while (out.size() < n) out.push_back(nullptr);
  return codec::dump(out);
}

// Every record object with its keys in reverse order and an unknown key of nested JSON first.
// Values that keep their own member order (metadata, the actor, the session's public data, the
// theme, error details) are left as they are.
inline Json shuffled(const Json& v, std::string_view key = {}) {
  for (std::string_view kept : {"public_metadata", "private_metadata", "unsafe_metadata", "actor", "public_user_data",
                                "theme", "meta"})
    if (key == kept) return v;
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& x : v) out.push_back(shuffled(x));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  out["added_by_a_later_service"] = Json::parse(R"({"nested":[1,{"object":"session","id":null}],"n":1.5})");
  for (auto it = v.end(); it != v.begin();) {
    --it;
    out[it.key()] = shuffled(it.value(), it.key());
  }
  return out;
}

// The message of a read from text without its position; empty when it reads.
template <class T>
std::string failure(std::string_view text) {
  try {
    read_text<T>(text);
  } catch (const ReadError& e) {
    std::string m = e.what();
    return m.substr(0, m.rfind(" at line "));
  }
  return "";
}

}  // namespace vornelith::quillon::testing
