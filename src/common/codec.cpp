/*
 * Parses JSON text into a tree with source positions, writes trees back as text, and words the
 * errors raised while decoding them. parse_json runs one Parser over the text, which fills a
 * Document: the tree under root, and maps from a node's address to the line and column where it
 * ends. A later DecodeError names a node, and Document::with_position looks its address up, so a
 * marked node has to stay where it is and a copied node has no position. Thread-local settings,
 * put in place and restored by the scope objects, tell decoding code what kind of source it is
 * working on.
 */
#include "common/codec.hpp"

#include <fmt/format.h>

#include <charconv>
#include <unordered_set>

#include "common/utf8.hpp"

namespace vornelith::codec {

namespace {

std::string format_float(double d) {
  // serde prints floats with at least one decimal place.
  std::string s = fmt::format("{}", d);
  // A whole number such as 3.0 is formatted as "3" and becomes "3.0". The 'n' in the set matches
  // both "nan" and "inf", which must not gain a ".0"; the 'e' does the same for exponent forms.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Binary and discarded values end here.
    default: return "value";
  }
}

// The error carries the address of v, so v should be the node in the document's own tree; for a
// copy, with_position finds no entry and gives the message without a line.
void invalid_type(const Json& v, std::string_view expected) {
  throw DecodeError("invalid type: " + describe(v) + ", expected " + std::string(expected), &v);
}

std::string one_of(const std::vector<std::string_view>& names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  // Three names a, b and c give "expected one of `a`, `b`, `c`"; two are joined by "or" instead.
  std::string out = "expected one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

namespace {
// Null means that no YAML is being decoded. The map is borrowed, so it has to outlive the scope
// that set it.
thread_local const ScalarTexts* g_scalar_texts = nullptr;
}  // namespace

// The previous pointer is kept so that scopes can nest. They must end in reverse order on the
// thread that made them; passing null hides an outer map for the length of the inner scope.
ScalarTextScope::ScalarTextScope(const ScalarTexts* texts) : previous_(g_scalar_texts) { g_scalar_texts = texts; }
ScalarTextScope::~ScalarTextScope() { g_scalar_texts = previous_; }

bool decoding_yaml() { return g_scalar_texts != nullptr; }

// Looks the node up by address, so only the very node that was recorded is found. The result
// points into the active map and is null outside a ScalarTextScope.
const std::string* plain_scalar_text(const Json& v) {
  if (!g_scalar_texts) return nullptr;
  auto it = g_scalar_texts->find(&v);
  return it == g_scalar_texts->end() ? nullptr : &it->second;
}

std::string encode_text(std::string_view s) { return utf8::to_valid(s); }
bool utf8_valid(std::string_view s) { return utf8::is_valid(s); }

namespace {
thread_local ReadSource g_read_source = ReadSource::kTree;
thread_local bool g_repeated_keys = false;
}  // namespace

// Changes the source alone: the flag now in force is passed on and so stays as it is.
ReadSourceScope::ReadSourceScope(ReadSource source) : ReadSourceScope(source, g_repeated_keys) {}
// Both old values are saved in the initializers, before the body overwrites the globals.
ReadSourceScope::ReadSourceScope(ReadSource source, bool repeated_keys)
    : previous_source_(g_read_source), previous_repeated_(g_repeated_keys) {
  g_read_source = source;
  g_repeated_keys = repeated_keys;
}
ReadSourceScope::~ReadSourceScope() {
  g_read_source = previous_source_;
  g_repeated_keys = previous_repeated_;
}
ReadSource read_source() { return g_read_source; }
bool repeated_keys_possible() { return g_repeated_keys; }

// Builds a new tree in which, at every level, the last value of a repeated key stands in the first
// one's place: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}. The new nodes have new addresses, so
// positions recorded for v do not apply to them.
Json without_repeated_keys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(v.size());
    for (const auto& x : v) out.push_back(without_repeated_keys(x));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  // The result has at most as many members as v, so the object does not regrow and its finished
  // values are not copied.
  members.reserve(v.size());
  // Maps each key to its index in members. The views refer to the keys held by v, which stay put
  // during the loop.
  std::unordered_map<std::string_view, size_t> at;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto [slot, fresh] = at.emplace(it.key(), members.size());
    // The index map has already told whether the key is new, so the member can be appended without
    // a second lookup. Nothing is erased, so a stored index stays right for the later replacement.
    if (fresh) members.emplace_back(it.key(), without_repeated_keys(it.value()));
    else (members.begin() + static_cast<std::ptrdiff_t>(slot->second))->second = without_repeated_keys(it.value());
  }
  return out;
}

// Stricter than a numeric comparison: the stored types must match too, so a signed 1 differs from
// an unsigned 1, and 1 from 1.0. A NaN is unequal even to itself.
bool json_equal(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!json_equal(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      // With distinct keys, equal sizes and a match in b for each member of a mean the same set of
      // members; their order does not count.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_equal(it.value(), *other)) return false;
      }
      return true;
    }
    case Json::value_t::number_float: return a.get<double>() == b.get<double>();
    case Json::value_t::number_integer: return a.get<int64_t>() == b.get<int64_t>();
    case Json::value_t::number_unsigned: return a.get<uint64_t>() == b.get<uint64_t>();
    default: return a == b;
  }
}

// Drops the separators and raises the letter after each: "tool_use" gives "ToolUse". Other
// characters are kept as they are, and one that is not a lower-case letter still ends the raised
// state, so "a_1b" gives "A1b".
std::string variant_name(std::string_view json_name) {
  if (json_name.empty()) return "Empty";
  std::string out;
  bool upper = true;
  for (char c : json_name) {
    if (c == '_' || c == '-' || c == ' ' || c == '.') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned so that bytes from 0x80 up are not mistaken for control characters; they
  // pass through unchanged, which keeps UTF-8 sequences whole.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;  // also keeps a message's what() from ending there
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string debug_float(double d) { return format_float(d); }

void append_json_integer(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no terminator,
  // which is why the text is appended by its end pointer.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
  out.append(buffer, end);
}
void append_json_integer(std::string& out, uint64_t v) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
  out.append(buffer, end);
}

// Writes compact JSON onto the end of out, with members in their stored order. A key that an
// object holds twice is written twice. The recursion goes as deep as the tree.
void append_json_tree(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: append_json_integer(out, v.get<int64_t>()); return;
    case Json::value_t::number_unsigned: append_json_integer(out, v.get<uint64_t>()); return;
    case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& x : v) {
        if (!first) out += ',';
        first = false;
        append_json_tree(out, x);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        append_json_tree(out, it.value());
      }
      out += '}';
      return;
    }
    default: out += dump(v); return;  // floating point and the rest: nlohmann's own forms
  }
}

void append_json_string(std::string& out, std::string_view s) {
  // The loop below copies bytes without checking them, so text that is not valid UTF-8 is first
  // repaired and then left to the library to write.
  if (!utf8::is_valid(s)) {
    out += dump(Json(utf8::to_valid(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the bytes not yet copied. Plain stretches are appended whole: for a, newline, b the
  // newline at index 1 flushes "a" and sets run to 2, and the append after the loop adds "b".
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

std::string Document::with_position(const DecodeError& e) const {
  // An error that names no node is placed at the root.
  const Json* node = e.node ? e.node : root.get();
  // For an error about a repeated key, the place where that key ends is preferred to the end of
  // its value; without such an entry the value's position is used.
  if (e.at_key) {
    auto key = repeated_key_positions.find(node);
    if (key != repeated_key_positions.end())
      return fmt::format("{} at line {} column {}", e.what(), key->second.line, key->second.column);
  }
  auto it = positions.find(node);
  // Nodes below the depth at which positions are kept, or built after parsing, have no entry, so
  // the bare message is returned.
  if (it == positions.end()) return e.what();
  return fmt::format("{} at line {} column {}", e.what(), it->second.line, it->second.column);
}

// With the replace handler, invalid UTF-8 in a string becomes the replacement character instead of
// making dump throw. An indent of -1 keeps the output on one line.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const Json& v, int indent) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// ----- strict JSON parser ----------------------------------------------------------------------

namespace {

// One forward pass over the text, used for a single run. It holds a view of the text and a
// reference to the Document, so both must outlive it. Input is consumed through advance alone,
// which keeps line_ and col_ in step with i_. Where a character is refused, it is consumed before
// fail so that the message points at it.
class Parser {
 public:
  Parser(std::string_view text, Document& doc, ParseOptions options) : s_(text), doc_(doc), options_(options) {}

  void run() {
    skip_ws();
    if (i_ >= s_.size()) fail("EOF while parsing a value");
    // The root is marked whatever position_depth says, since with_position falls back on it.
    mark(*doc_.root, parse_value(*doc_.root, 0));
    skip_ws();
    if (i_ < s_.size()) {
      advance();
      fail("trailing characters");
    }
  }

 private:
  // The root has depth 0, so a value may have up to 128 containers around it. This bounds the
  // recursion, and with it the stack, even when options_.max_nesting is 0.
  static constexpr int kMaxDepth = 128;

  std::string_view s_;
  Document& doc_;
  ParseOptions options_;
  size_t i_ = 0;
  size_t line_ = 1, col_ = 0;  // position of the last consumed character

  // The position goes into the text itself, unlike errors that name a node and get theirs from
  // with_position.
  [[noreturn]] void fail(const std::string& what) {
    throw DecodeError(fmt::format("{} at line {} column {}", what, line_, col_));
  }

  // Columns count bytes, so a two-byte character adds 2. The caller must have checked that i_ is
  // within the text.
  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++i_;
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) advance();
  }

  // Keyed by address: call it only once the node is at its final place.
  void mark(const Json& node, Position p) { doc_.positions[&node] = p; }

  // Children are marked once their container is complete: growing a container moves its elements.
  void mark_children(Json& container, const std::vector<Position>& at) {
    // Relies on one position for each child, in the container's order.
    size_t k = 0;
    for (auto& child : container) mark(child, at[k++]);
  }

  // Does not look past the word: in "truex" the x is refused by the caller, as a trailing
  // character or a missing comma.
  void expect_word(std::string_view word) {
    for (char c : word) {
      if (i_ >= s_.size()) fail("EOF while parsing a value");
      if (s_[i_] != c) {
        advance();
        fail("expected ident");
      }
      advance();
    }
  }

  // Fills out and returns the position of the value's last character; in [10, 2] the 10 yields
  // column 3. The caller keeps that position until the node has settled, because out may still be
  // a temporary that moves.
  Position parse_value(Json& out, int depth) {
    if (depth > kMaxDepth) fail("recursion limit exceeded");
    skip_ws();
    if (i_ >= s_.size()) fail("EOF while parsing a value");
    char c = s_[i_];
    // A max_nesting of 2 admits containers at depths 0 and 1 and refuses a third level; 0 turns
    // this limit off. Scalars are not counted.
    if ((c == '{' || c == '[') && options_.max_nesting > 0 && depth >= options_.max_nesting) {
      advance();
      fail("recursion limit exceeded");
    }
    switch (c) {
      case '{': parse_object(out, depth); break;
      case '[': parse_array(out, depth); break;
      case '"': out = parse_string(); break;
      case 't': expect_word("true"); out = true; break;
      case 'f': expect_word("false"); out = false; break;
      case 'n': expect_word("null"); out = nullptr; break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          parse_number(out);
        } else {
          advance();
          fail("expected value");
        }
    }
    return Position{line_, col_};
  }

  // A repeated key has three outcomes: with keep_repeated_keys it becomes a member of its own,
  // otherwise with last_duplicate_wins its value replaces the earlier one, and otherwise parsing
  // fails.
  void parse_object(Json& out, int depth) {
    advance();  // {
    out = Json::object();
    // Members wait in a plain vector: growing an ordered object copies its values (its keys are
    // const), which would move the nodes already marked below them.
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, size_t> keys;  // key -> index among the members
    std::vector<Position> at;
    std::vector<std::pair<size_t, Position>> repeated_keys;  // member index, where its key ends
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      advance();
      return;
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) fail("EOF while parsing an object");
      if (s_[i_] != '"') {
        advance();
        fail("key must be a string");
      }
      std::string key = parse_string();
      // at and members grow together, so at.size() is the index a new member will get. For a
      // repeated key emplace changes nothing, and slot still gives the first occurrence.
      auto [slot, fresh] = keys.emplace(key, at.size());
      if (!fresh && options_.keep_repeated_keys) {
        fresh = true;  // each occurrence keeps its place
        repeated_keys.emplace_back(members.size(), Position{line_, col_});
      }
      else if (!fresh && !options_.last_duplicate_wins) fail("duplicate field `" + key + "`");
      skip_ws();
      if (i_ >= s_.size()) fail("EOF while parsing an object");
      if (s_[i_] != ':') {
        advance();
        fail("expected `:`");
      }
      advance();
      if (fresh) {
        members.emplace_back(std::move(key), Json());
        // The reference to the new member holds during the call, because nested objects collect
        // their members in vectors of their own.
        at.push_back(parse_value(members.back().second, depth + 1));
      } else {
        // The later value replaces the earlier one in its place. Children of a value live on the
        // heap and keep their addresses when it moves.
        Json value;
        at[slot->second] = parse_value(value, depth + 1);
        members[slot->second].second = std::move(value);
      }
      skip_ws();
      if (i_ >= s_.size()) fail("EOF while parsing an object");
      if (s_[i_] == ',') {
        advance();
        // Looking past the comma here gives a closing brace its own message, instead of the one
        // about keys.
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') {
          advance();
          fail("trailing comma");
        }
        continue;
      }
      if (s_[i_] == '}') {
        advance();
        // The keys are distinct by now: appended, as emplace would look each one up first.
        auto& object = out.get_ref<Json::object_t&>();
        // Room for all members is made at once, so appending does not regrow the object, which
        // would copy the values and lose the addresses marked beneath them.
        object.reserve(members.size());
        for (auto& [k, value] : members) object.emplace_back(std::move(k), std::move(value));
        // The members lie one level below this object, so a position_depth of 1 marks the root's
        // children and not their children.
        if (depth < options_.position_depth) {
          mark_children(out, at);
          // Members were appended in order, so their indexes hold in the finished object. The
          // address of the value stands for the key, as it does in with_position.
          for (const auto& [index, key_end] : repeated_keys)
            doc_.repeated_key_positions[&(object.begin() + static_cast<std::ptrdiff_t>(index))->second] = key_end;
        }
        return;
      }
      advance();
      fail("expected `,` or `}`");
    }
  }

  void parse_array(Json& out, int depth) {
    advance();  // [
    out = Json::array();
    std::vector<Position> at;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      advance();
      return;
    }
    // Positions only where they are kept: a long list of numbers (an attachment's bytes) would
    // otherwise hold one for each element while it is read.
    const bool positioned = depth < options_.position_depth;
    while (true) {
      // Parsed apart and then moved in. The move, like later growth of the array, leaves the
      // value's own children at their heap addresses, so marks made on them stay right.
      Json value;
      const Position where = parse_value(value, depth + 1);
      if (positioned) at.push_back(where);
      out.push_back(std::move(value));
      skip_ws();
      if (i_ >= s_.size()) fail("EOF while parsing a list");
      if (s_[i_] == ',') {
        advance();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') {
          advance();
          fail("trailing comma");
        }
        continue;
      }
      if (s_[i_] == ']') {
        advance();
        if (depth < options_.position_depth) mark_children(out, at);
        return;
      }
      advance();
      fail("expected `,` or `]`");
    }
  }

  // Encodes one code point; 0xE9 gives the bytes C3 A9. parse_string hands it no surrogates, and
  // its arithmetic ends at 0x10FFFF.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four digits, the highest first, in either case.
  uint32_t parse_hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) fail("EOF while parsing a string");
      char c = s_[i_];
      advance();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else fail("invalid escape");
    }
    return v;
  }

  // Expects i_ at the opening quote and leaves it after the closing one. Plain bytes are copied in
  // runs, broken only by escapes.
  std::string parse_string() {
    advance();  // opening quote
    std::string out;
    size_t run_start = i_;
    while (true) {
      if (i_ >= s_.size()) fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.substr(run_start, i_ - run_start));
        advance();
        break;
      }
      if (c < 0x20) {
        advance();
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        advance();
        continue;
      }
      out.append(s_.substr(run_start, i_ - run_start));
      advance();
      if (i_ >= s_.size()) fail("EOF while parsing a string");
      char e = s_[i_];
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = parse_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') fail("unexpected end of hex escape");
            advance();
            advance();
            uint32_t lo = parse_hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: fail("invalid escape");
      }
      // The next run starts after the escape, so its source characters are not copied as well.
      run_start = i_;
    }
    // Checks the raw bytes copied from the text, since the escapes can only have produced valid
    // sequences. The error is placed at the closing quote.
    if (!utf8::is_valid(out)) fail("invalid unicode code point");
    return out;
  }

  void parse_number(Json& out) {
    size_t start = i_;
    bool is_float = false;
    if (s_[i_] == '-') advance();
    if (i_ >= s_.size()) fail("EOF while parsing a value");
    if (s_[i_] == '0') {
      advance();
      // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') fail("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
    } else {
      advance();
      fail("invalid number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      advance();
      size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
      // At least one digit must follow the point, so "1." is refused; the exponent has the same
      // rule.
      if (d == i_) fail("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      advance();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
      size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
      if (d == i_) fail("invalid number");
    }
    std::string_view tok = s_.substr(start, i_ - start);
    // The sign picks the stored type: -5 becomes a signed integer and 5 an unsigned one. An
    // integer too large for its type falls through to a double, so 18446744073709551616 is kept as
    // a floating-point number.
    if (!is_float) {
      if (tok[0] == '-') {
        int64_t v;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
        if (r.ec == std::errc()) {
          out = v;
          return;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
        if (r.ec == std::errc()) {
          out = v;
          return;
        }
      }
    }
    // strtod needs a terminated string, which a view into the text is not, hence the copy.
    double d = std::strtod(std::string(tok).c_str(), nullptr);
    // A number such as 1e999 overflows to infinity, which JSON cannot express.
    if (!std::isfinite(d)) fail("number out of range");
    out = d;
  }
};

}  // namespace

Document parse_json(std::string_view text, ParseOptions options) {
  Document doc;
  Parser p(text, doc, options);
  p.run();
  // Returning the Document leaves its positions valid, because the nodes are held through the root
  // pointer and do not move with it.
  return doc;
}

}  // namespace vornelith::codec
