#include "common/yaml.hpp"

#include <yaml.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <unordered_set>

#include "common/utf8.hpp"

namespace vornelith::yaml {

using codec::DecodeError;
using codec::Json;
using codec::Position;

namespace {

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, matched by hand: std::regex recurses once
// per character and a long scalar would exhaust the stack.
bool is_core_float(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Core-schema integer or float; nullopt when the text is neither.
std::optional<Json> number_of(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto dec = [](char c) { return c >= '0' && c <= '9'; };
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto to_int = [&](std::string_view digits, int base) -> std::optional<Json> {
    uint64_t u;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
      // Beyond 64 bits: a float, as serde does. strtod knows no "0o", so the digits are summed.
      if (base == 10) return Json(std::strtod(std::string(s).c_str(), nullptr));
      double d = 0;
      for (char c : digits) {
        int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        d = d * base + digit;
      }
      return Json(neg ? -d : d);
    }
    if (neg) {
      if (u > static_cast<uint64_t>(INT64_MAX) + 1) return Json(-static_cast<double>(u));
      return Json(static_cast<int64_t>(0 - u));
    }
    return Json(u);
  };
  if (all_of(body, dec)) return to_int(body, 10);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), oct)) return to_int(s.substr(2), 8);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), hex)) return to_int(s.substr(2), 16);
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return Json(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Json(std::numeric_limits<double>::quiet_NaN());
  if (is_core_float(s)) return Json(std::strtod(std::string(s).c_str(), nullptr));
  return std::nullopt;
}

Json resolve_plain(std::string_view s) {
  if (is_null_word(s)) return nullptr;
  if (auto b = bool_word(s)) return *b;
  if (auto n = number_of(s)) return *n;
  return std::string(s);
}

// The parser reads the event stream into a small node tree first (aliases share their anchor's
// node), then builds the value tree in place, containers sized before their children are filled,
// so every node keeps its address and its position and source text can be keyed by it.
struct Node {
  enum class Kind { Scalar, Sequence, Mapping } kind = Kind::Scalar;
  Position pos;
  std::string text;  // scalar text as written (after YAML's own unescaping)
  bool plain = false;
  std::string tag;
  std::vector<std::shared_ptr<const Node>> items;                          // sequence
  std::vector<std::pair<std::string, std::shared_ptr<const Node>>> entries;  // mapping
};

// Aliases can multiply a small text into a huge tree: the built tree may hold at most this many
// times the nodes written in the text, and as many times the text's bytes in its scalars and
// keys, plus a little.
constexpr size_t kAliasExpansionFactor = 16;
constexpr size_t kAliasExpansionSlack = 10'000;

struct Parser {
  yaml_parser_t parser{};
  yaml_event_t event{};
  bool has_event = false;
  YamlDocument& doc;
  std::map<std::string, std::shared_ptr<const Node>> anchors;
  size_t nodes_read = 0;
  size_t budget = 0;
  size_t text_budget = 0;

  explicit Parser(YamlDocument& d) : doc(d) { yaml_parser_initialize(&parser); }
  ~Parser() {
    if (has_event) yaml_event_delete(&event);
    yaml_parser_delete(&parser);
  }

  [[noreturn]] void fail(const std::string& what, const yaml_mark_t& m) {
    throw DecodeError(fmt::format("{} at line {} column {}", what, m.line + 1, m.column + 1));
  }
  [[noreturn]] void fail(const std::string& what, const Position& p) {
    throw DecodeError(fmt::format("{} at line {} column {}", what, p.line, p.column));
  }

  void next() {
    if (has_event) yaml_event_delete(&event);
    has_event = false;
    if (!yaml_parser_parse(&parser, &event)) {
      std::string problem = parser.problem ? parser.problem : "invalid YAML";
      if (parser.context) problem = std::string(parser.context) + ", " + problem;
      fail(problem, parser.problem_mark);
    }
    has_event = true;
  }

  static std::string text_of(const yaml_event_t& e) {
    return std::string(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  }

  void remember(const unsigned char* anchor, const std::shared_ptr<const Node>& node) {
    if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = node;
  }

  // Reads the node whose first event is current; on return the node's last event is current.
  std::shared_ptr<const Node> read_node(int depth) {
    if (depth > 128) fail("recursion limit exceeded", event.start_mark);
    ++nodes_read;
    auto node = std::make_shared<Node>();
    node->pos = {event.start_mark.line + 1, event.start_mark.column + 1};
    switch (event.type) {
      case YAML_ALIAS_EVENT: {
        std::string name = reinterpret_cast<const char*>(event.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) fail("unknown anchor", event.start_mark);
        return it->second;
      }
      case YAML_SCALAR_EVENT: {
        node->text = text_of(event);
        if (!utf8::is_valid(node->text)) fail("invalid UTF-8", event.start_mark);
        node->tag = event.data.scalar.tag ? reinterpret_cast<const char*>(event.data.scalar.tag) : "";
        node->plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        remember(event.data.scalar.anchor, node);
        return node;
      }
      case YAML_SEQUENCE_START_EVENT: {
        std::string anchor = event.data.sequence_start.anchor
                                 ? reinterpret_cast<const char*>(event.data.sequence_start.anchor)
                                 : "";
        node->kind = Node::Kind::Sequence;
        while (true) {
          next();
          if (event.type == YAML_SEQUENCE_END_EVENT) break;
          node->items.push_back(read_node(depth + 1));
        }
        if (!anchor.empty()) anchors[anchor] = node;
        return node;
      }
      case YAML_MAPPING_START_EVENT: {
        std::string anchor = event.data.mapping_start.anchor
                                 ? reinterpret_cast<const char*>(event.data.mapping_start.anchor)
                                 : "";
        node->kind = Node::Kind::Mapping;
        std::unordered_set<std::string> keys;
        while (true) {
          next();
          if (event.type == YAML_MAPPING_END_EVENT) break;
          yaml_mark_t key_mark = event.start_mark;
          auto key = read_node(depth + 1);
          // A key is matched by its text as written: `1.0` stays "1.0", `~` stays "~".
          if (key->kind != Node::Kind::Scalar) fail("mapping keys must be scalars", key_mark);
          if (!keys.insert(key->text).second) fail("duplicate field `" + key->text + "`", key_mark);
          next();
          node->entries.emplace_back(key->text, read_node(depth + 1));
        }
        if (!anchor.empty()) anchors[anchor] = node;
        return node;
      }
      default: fail("unexpected YAML event", event.start_mark);
    }
  }

  void build(const Node& n, Json& out) {
    if (budget == 0) fail("document too large", n.pos);
    --budget;
    auto spend_text = [&](size_t bytes) {
      if (bytes > text_budget) fail("document too large", n.pos);
      text_budget -= bytes;
    };
    doc.positions[&out] = n.pos;
    switch (n.kind) {
      case Node::Kind::Scalar: {
        spend_text(n.text.size());
        bool untagged = n.tag.empty();
        if (n.tag == "tag:yaml.org,2002:str" || (!n.plain && untagged)) out = n.text;
        else if (n.tag == "tag:yaml.org,2002:null") out = nullptr;
        else out = n.plain ? resolve_plain(n.text) : Json(n.text);
        if (n.plain && untagged && !out.is_string()) doc.plain_texts[&out] = n.text;
        return;
      }
      case Node::Kind::Sequence: {
        out = Json::array();
        for (size_t i = 0; i < n.items.size(); ++i) out.push_back(nullptr);
        for (size_t i = 0; i < n.items.size(); ++i) build(*n.items[i], out[i]);
        return;
      }
      case Node::Kind::Mapping: {
        out = Json::object();
        // The keys are distinct (the reader refused repeats), so they are appended: looking each
        // one up first would make a wide mapping quadratic.
        auto& members = out.get_ref<Json::object_t&>();
        members.reserve(n.entries.size());
        for (const auto& [key, value] : n.entries) {
          spend_text(key.size());
          members.emplace_back(key, nullptr);
        }
        size_t i = 0;
        for (auto it = out.begin(); it != out.end(); ++it, ++i) build(*n.entries[i].second, it.value());
        return;
      }
    }
  }

  void run(std::string_view text) {
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // Text is UTF-8; a UTF-16 byte-order mark must not switch the reading to another encoding.
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    next();  // stream start
    next();
    if (event.type == YAML_STREAM_END_EVENT) return;  // no document at all
    doc.has_document = true;
    next();  // root node
    doc.root_empty = event.type == YAML_SCALAR_EVENT && event.data.scalar.length == 0 &&
                     event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && !event.data.scalar.tag;
    auto root = read_node(0);
    next();  // document end
    next();
    if (event.type != YAML_STREAM_END_EVENT)
      fail("deserializing from YAML containing more than one document is not supported", event.start_mark);
    budget = nodes_read * kAliasExpansionFactor + kAliasExpansionSlack;
    text_budget = text.size() * kAliasExpansionFactor + kAliasExpansionSlack;
    build(*root, *doc.root);
  }
};

// ----- writer ----------------------------------------------------------------------------------

bool plain_safe_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == '+' || c == '(' || c == ')' || c == ' ' || c >= 0x80;
}

// The code point of the multi-byte UTF-8 sequence at s[i] (its lead byte is 0x80 or above) and
// its length; text reaching the writer has been made valid UTF-8.
std::pair<uint32_t, size_t> code_point_at(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return {c, 1};
  uint32_t cp = n == 4 ? c & 0x07u : n == 3 ? c & 0x0Fu : n == 2 ? c & 0x1Fu : c;
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return {cp, n};
}

// Code points that a YAML reader refuses in its input (C1 controls, U+FFFE, U+FFFF) or reads as
// a line break (U+0085, U+2028, U+2029) or a byte-order mark: they are written as escapes.
bool needs_escape(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
         cp == 0xFFFF;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [cp, n] = code_point_at(s, i);
      if (needs_escape(cp)) out += fmt::format("\\u{:04X}", cp);
      else out.append(s.substr(i, n));
      i += n - 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02X}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string scalar_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      std::string s = v.dump();
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    case Json::value_t::string: {
      std::string s = utf8::to_valid(v.get_ref<const std::string&>());
      return needs_quotes(s) ? quote(s) : s;
    }
    default: return "";
  }
}

bool is_empty_collection(const Json& v) { return (v.is_object() || v.is_array()) && v.empty(); }

void emit_node(const Json& v, int indent, std::string& out);

// A reader takes a key and its colon on one line of at most 1024 characters; a longer key is
// written as an explicit key ("? key", then ": value" on the next line).
constexpr size_t kMaxImplicitKeyBytes = 1000;

void emit_mapping(const Json& v, int indent, std::string& out) {
  std::string pad(static_cast<size_t>(indent), ' ');
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string key = scalar_text(Json(it.key()));
    const bool explicit_key = key.size() > kMaxImplicitKeyBytes;
    out += pad;
    if (explicit_key) out += "? " + key + "\n" + pad;
    else out += key;
    out += ':';
    const Json& child = it.value();
    if (child.is_object() && !child.empty()) {
      out += '\n';
      emit_mapping(child, indent + 2, out);
    } else if (child.is_array() && !child.empty()) {
      out += '\n';
      emit_node(child, explicit_key ? indent + 2 : indent, out);
    } else {
      out += ' ';
      out += is_empty_collection(child) ? (child.is_object() ? "{}" : "[]") : scalar_text(child);
      out += '\n';
    }
  }
}

void emit_node(const Json& v, int indent, std::string& out) {
  std::string pad(static_cast<size_t>(indent), ' ');
  if (v.is_object()) {
    if (v.empty()) out += pad + "{}\n";
    else emit_mapping(v, indent, out);
    return;
  }
  if (v.is_array()) {
    if (v.empty()) {
      out += pad + "[]\n";
      return;
    }
    for (const auto& item : v) {
      out += pad + "-";
      if (item.is_object() && !item.empty()) {
        // The first key sits on the dash line; the rest align under it.
        std::string nested;
        emit_mapping(item, indent + 2, nested);
        out += ' ';
        out += nested.substr(static_cast<size_t>(indent) + 2);
      } else if (item.is_array() && !item.empty()) {
        out += '\n';
        emit_node(item, indent + 2, out);
      } else {
        out += ' ';
        out += is_empty_collection(item) ? (item.is_object() ? "{}" : "[]") : scalar_text(item);
        out += '\n';
      }
    }
    return;
  }
  out += pad + scalar_text(v) + "\n";
}

}  // namespace

bool needs_quotes(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return true;
  if (!resolve_plain(s).is_string()) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!plain_safe_char(c)) return true;
    if (c >= 0x80) {
      auto [cp, n] = code_point_at(s, i);
      if (n == 1 || needs_escape(cp)) return true;
      i += n - 1;
    }
  }
  // A leading dash or dot could start a sequence entry or a special float.
  if (s.front() == '-' || s.front() == '.') return true;
  return false;
}

YamlDocument parse(std::string_view text) {
  YamlDocument doc;
  Parser p(doc);
  p.run(text);
  return doc;
}

std::string emit(const Json& value) {
  std::string out;
  emit_node(value, 0, out);
  return out;
}

}  // namespace vornelith::yaml
