#pragma once
// The one strict record codec of the system, for JSON and YAML records alike.
//
// A record declares its fields once, in output order:
//
//   struct Project {
//     std::string id;
//     std::optional<std::string> description;
//     std::vector<std::string> tags;
//     static constexpr std::string_view kRecordName = "Project";   // optional, for messages
//     static constexpr auto fields() {
//       using codec::field;
//       return codec::field_list(field("id", &Project::id),
//                                field("description", &Project::description),
//                                field("tags", &Project::tags, codec::kDefault | codec::kSkipEmpty));
//     }
//   };
//
// Decoding follows serde's rules and messages: keys are matched exactly, unknown keys are ignored
// (unless the record sets kDenyUnknownFields), a missing required key fails "missing field `id`",
// a repeated key fails "duplicate field `id`" (found while parsing text), a wrong type fails
// "invalid type: integer `5`, expected a string", integers are range-checked, and null reads as
// absent for optional fields. Text input adds " at line L column C" to the message.
// String enums declare their names with kEnumNames; other types specialise Codec<T>.
//
// A field may also be read under a second key (`.also_read_as("old")`: giving both keys fails as
// a duplicate of the field), be checked after decoding (`.checked_by(fn)`, fn throws DecodeError),
// or be read and never written (kReadOnly). A record that sets `kArrayForm = true` also accepts a
// JSON array of its values in declaration order (trailing defaulted values may be left out);
// YAML never gives a record that form. A failure inside a record carries the path to it
// (DecodeError::path, "git.release.version_files[0]").
//
// Records of outside services with stricter schemas opt in further (see "record rules" below):
// `kMayBeNull` (required key, null reads as none, none written as null), the three-state
// `ThreeState<T>` (absent, null, value), `kPositionalForm` (the array form cut off only at
// three-state fields), enums declared with `kEnumRules` (the one-key object form, a fallback),
// untagged unions (`Untagged<...>`), equality and a diagnostic text from `fields()`, and
// `from_record_text`, which reads a document keeping repeated keys so a record's own key twice
// fails, within 127 levels.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornelith::codec {

using Json = nlohmann::ordered_json;

class DecodeError : public std::runtime_error {
 public:
  DecodeError(const std::string& message, const Json* node = nullptr)
      : std::runtime_error(message), node(node) {}
  const Json* node;  // where it went wrong, for the text position
  bool at_key = false;  // a repeated key: the position is its key's, where text has one
  // The keys and indexes from the decoded value down to the failure ("git.release", "items[2]");
  // empty at the top. what() stays serde's message.
  std::string path;

  // "path: message", or the message alone at the top.
  std::string with_path() const { return path.empty() ? std::string(what()) : path + ": " + what(); }
  // Puts a key or an index ("[2]") in front of the path while the error passes outward.
  void prepend_key(std::string_view key) {
    path = path.empty() ? std::string(key) : std::string(key) + (path.front() == '[' ? "" : ".") + path;
  }
  void prepend_index(size_t i) {
    std::string index = "[" + std::to_string(i) + "]";
    path = path.empty() ? index : index + (path.front() == '[' ? "" : ".") + path;
  }
};

// ----- describing values in messages ---------------------------------------------------------

std::string dump(const Json& v);  // compact JSON text (below)

// serde's "unexpected" text: "integer `5`", "string \"a\"", "sequence", "map", "null", ...
std::string describe(const Json& v);
[[noreturn]] void invalid_type(const Json& v, std::string_view expected);
// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`"
std::string one_of(const std::vector<std::string_view>& names);

// ----- YAML plain scalars ----------------------------------------------------------------------
// While a YAML document is decoded, the source text of its plain scalars that did not resolve to
// text is known (yaml::decode_document sets the scope). Where text is expected such a scalar then
// reads as its own text ("5", "true", "~", ""), and the empty scalar (a key followed by nothing)
// reads as an empty record, list or map. Outside the scope (JSON) nothing changes.

using ScalarTexts = std::unordered_map<const Json*, std::string>;

class ScalarTextScope {
 public:
  explicit ScalarTextScope(const ScalarTexts* texts);
  ~ScalarTextScope();
  ScalarTextScope(const ScalarTextScope&) = delete;
  ScalarTextScope& operator=(const ScalarTextScope&) = delete;

 private:
  const ScalarTexts* previous_;
};

// The source text of a plain scalar inside the current scope; nullptr otherwise.
const std::string* plain_scalar_text(const Json& v);
// True while a YAML document is decoded.
bool decoding_yaml();
inline bool is_empty_plain(const Json& v) {
  const std::string* t = plain_scalar_text(v);
  return t && t->empty();
}

// ----- where a value is read from --------------------------------------------------------------
// The stricter record rules word some failures by source: JSON text (from_record_text), a value
// tree, or a union member re-reading a buffered value. Text read by from_record_text may also
// hold a key more than once in an object (records fail on their own keys; maps and JSON values
// keep the later value).

enum class ReadSource { kTree, kText, kUnionMember };

class ReadSourceScope {
 public:
  explicit ReadSourceScope(ReadSource source);
  ReadSourceScope(ReadSource source, bool repeated_keys);
  ~ReadSourceScope();
  ReadSourceScope(const ReadSourceScope&) = delete;
  ReadSourceScope& operator=(const ReadSourceScope&) = delete;

 private:
  ReadSource previous_source_;
  bool previous_repeated_;
};

ReadSource read_source();
bool repeated_keys_possible();
// A copy of v in which every object holds each key once: the later value at the first place.
Json without_repeated_keys(const Json& v);

// ----- field declarations --------------------------------------------------------------------

enum FieldFlags : unsigned {
  kRequired = 0,
  kDefault = 1,      // a missing key keeps the member's default value
  kSkipNone = 2,     // an empty optional is left out instead of written as null
  kSkipEmpty = 4,    // an empty string, list or map is left out
  kSkipDefault = 8,  // a value equal to the default is left out (implies kDefault)
  kReadOnly = 16,    // read when present, never written
  kMayBeNull = 32,   // on std::optional: the key is required, null reads as none, none is written as null
  kRedacted = 64,    // the diagnostic text shows only the value's size (secrets)
};

template <class T, class M>
struct FieldDef {
  std::string_view name;
  M T::*member;
  unsigned flags = kRequired;
  std::string_view alias = {};
  void (*check)(std::string_view name, const M& value) = nullptr;

  constexpr FieldDef also_read_as(std::string_view second_name) const {
    FieldDef f = *this;
    f.alias = second_name;
    return f;
  }
  constexpr FieldDef checked_by(void (*fn)(std::string_view name, const M& value)) const {
    FieldDef f = *this;
    f.check = fn;
    return f;
  }
};

template <class T, class M>
constexpr FieldDef<T, M> field(std::string_view name, M T::*member, unsigned flags = kRequired) {
  return {name, member, flags};
}

// What a record's fields() returns: codec::field_list(field(...), ...), a plain aggregate. A
// std::tuple of as many field types (std::make_tuple, also read) costs the compiler the checks of
// its constructors in every unit that includes the record's header, a record's body being compiled
// wherever it is seen: for a unit that sees a few dozen records, most of its compile time.
template <size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Indexes, class... F>
struct FieldSlots;
template <size_t... I, class... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {};
template <class... F>
struct FieldList : FieldSlots<std::index_sequence_for<F...>, F...> {};

template <class... F>
constexpr FieldList<F...> field_list(F... f) {
  return {{{f}...}};
}

template <class L>
struct field_count;
template <class... F>
struct field_count<FieldList<F...>> : std::integral_constant<size_t, sizeof...(F)> {};
template <class... F>
struct field_count<std::tuple<F...>> : std::integral_constant<size_t, sizeof...(F)> {};
// How many fields record T declares.
template <class T>
inline constexpr size_t kFieldCount = field_count<decltype(T::fields())>::value;

// The I-th field of a field list.
template <size_t I, class F>
constexpr const F& field_at(const FieldSlot<I, F>& slot) {
  return slot.field;
}
template <size_t I, class... F>
constexpr const auto& field_at(const std::tuple<F...>& fields) {
  return std::get<I>(fields);
}

// fn(field...) over a field list.
template <class Fn, size_t... I, class... F>
constexpr decltype(auto) apply_slots(Fn&& fn, const FieldSlots<std::index_sequence<I...>, F...>& slots) {
  return fn(static_cast<const FieldSlot<I, F>&>(slots).field...);
}
template <class Fn, class... F>
constexpr decltype(auto) apply_fields(Fn&& fn, const FieldList<F...>& fields) {
  return apply_slots(fn, fields);
}
template <class Fn, class... F>
constexpr decltype(auto) apply_fields(Fn&& fn, const std::tuple<F...>& fields) {
  return std::apply(fn, fields);
}

template <class T>
concept Record = requires { T::fields(); };

template <class T>
inline constexpr std::array<std::pair<T, std::string_view>, 0> kEnumNames{};

template <class T>
concept NamedEnum = std::is_enum_v<T> && (kEnumNames<T>.size() > 0);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ----- codecs by type --------------------------------------------------------------------------

template <class T, class Enable = void>
struct Codec;

template <class T>
Json encode(const T& v) {
  return Codec<T>::encode(v);
}
template <class T>
T decode(const Json& v) {
  return Codec<T>::decode(v);
}
template <class T>
std::string expected_text() {
  return Codec<T>::expected();
}

template <>
struct Codec<bool> {
  static Json encode(bool v) { return v; }
  static bool decode(const Json& v) {
    if (!v.is_boolean()) invalid_type(v, expected());
    return v.get<bool>();
  }
  static std::string expected() { return "a boolean"; }
};

std::string encode_text(std::string_view s);  // valid UTF-8 guaranteed
bool utf8_valid(std::string_view s);

template <>
struct Codec<std::string> {
  static Json encode(const std::string& v) { return encode_text(v); }
  static std::string decode(const Json& v) {
    if (!v.is_string()) {
      if (const std::string* text = plain_scalar_text(v)) return *text;
      invalid_type(v, expected());
    }
    return v.get<std::string>();
  }
  static std::string expected() { return "a string"; }
};

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_signed_v<I>) return "i64";
  else return "u64";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  // A non-negative integer is held unsigned, as the parser holds it, so trees compare equal.
  static Json encode(I v) {
    if constexpr (std::is_signed_v<I>) {
      if (v >= 0) return static_cast<uint64_t>(v);
      return static_cast<int64_t>(v);
    } else {
      return static_cast<uint64_t>(v);
    }
  }
  static I decode(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        throw DecodeError("invalid value: integer `" + std::to_string(u) + "`, expected " + expected(), &v);
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max())))
        throw DecodeError("invalid value: integer `" + std::to_string(s) + "`, expected " + expected(), &v);
      return static_cast<I>(s);
    }
    invalid_type(v, expected());
  }
  static std::string expected() { return std::string(int_name<I>()); }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static Json encode(F v) { return static_cast<double>(v); }
  // Only finite values read: JSON has no NaN or infinity (its text would carry null, which does
  // not read back), so YAML's .nan, .inf and numbers beyond the type's range are refused too.
  static F decode(const Json& v) {
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<F>::max()))
        throw DecodeError("invalid value: " + describe(v) + ", expected a finite " + expected(), &v);
      return static_cast<F>(d);
    }
    if (v.is_number_unsigned()) return static_cast<F>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<F>(v.get<int64_t>());
    invalid_type(v, expected());
  }
  static std::string expected() { return std::is_same_v<F, float> ? "f32" : "f64"; }
};

template <>
struct Codec<Json> {
  static Json encode(const Json& v) { return v; }
  static Json decode(const Json& v) { return repeated_keys_possible() ? without_repeated_keys(v) : v; }
  static std::string expected() { return "any value"; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Json encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : Json(nullptr); }
  static std::optional<T> decode(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::decode(v);
  }
  static std::string expected() { return "option"; }
};

// A pair is a two-element array (serde's tuple form).
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static Json encode(const std::pair<A, B>& v) {
    Json out = Json::array();
    out.push_back(Codec<A>::encode(v.first));
    out.push_back(Codec<B>::encode(v.second));
    return out;
  }
  static std::pair<A, B> decode(const Json& v) {
    if (!v.is_array()) invalid_type(v, expected());
    if (v.size() != 2) throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected " + expected(), &v);
    return {element<A>(v, 0), element<B>(v, 1)};
  }
  static std::string expected() { return "a tuple of size 2"; }

 private:
  template <class E>
  static E element(const Json& v, size_t i) {
    try {
      return Codec<E>::decode(v[i]);
    } catch (DecodeError& e) {
      e.prepend_index(i);
      throw;
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Json encode(const std::vector<T>& v) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(v.size());
    for (const auto& x : v) out.push_back(Codec<T>::encode(x));
    return out;
  }
  static std::vector<T> decode(const Json& v) {
    if (!v.is_array()) {
      if (is_empty_plain(v)) return {};
      invalid_type(v, expected());
    }
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& x : v) {
      try {
        out.push_back(Codec<T>::decode(x));
      } catch (DecodeError& e) {
        e.prepend_index(out.size());
        throw;
      }
    }
    return out;
  }
  static std::string expected() { return "a sequence"; }
};

// The members of a map as a JSON object, in linear time (an object looks each key up as it grows).
// A key repeated (or made valid UTF-8 into one already there) keeps its first place and last value.
template <class T, class Pairs>
Json encode_members(const Pairs& v) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(v.size());
  std::unordered_map<std::string, size_t> index;
  for (const auto& [k, x] : v) {
    std::string key = encode_text(k);
    auto [at, fresh] = index.emplace(key, members.size());
    if (fresh) members.emplace_back(std::move(key), Codec<T>::encode(x));
    else (members.begin() + static_cast<std::ptrdiff_t>(at->second))->second = Codec<T>::encode(x);
  }
  return out;
}

template <class T>
struct Codec<std::map<std::string, T>> {
  static Json encode(const std::map<std::string, T>& v) { return encode_members<T>(v); }
  static std::map<std::string, T> decode(const Json& v) {
    if (!v.is_object()) {
      if (is_empty_plain(v)) return {};
      invalid_type(v, expected());
    }
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      try {
        out.insert_or_assign(it.key(), Codec<T>::decode(it.value()));  // a repeated key: the later value
      } catch (DecodeError& e) {
        e.prepend_key(it.key());
        throw;
      }
    }
    return out;
  }
  static std::string expected() { return "a map"; }
};

// A map that keeps its keys in the order they were given.
template <class T>
using OrderedMap = std::vector<std::pair<std::string, T>>;

template <class T>
struct Codec<std::vector<std::pair<std::string, T>>> {
  static Json encode(const OrderedMap<T>& v) { return encode_members<T>(v); }
  static OrderedMap<T> decode(const Json& v) {
    if (!v.is_object()) {
      if (is_empty_plain(v)) return {};
      invalid_type(v, expected());
    }
    OrderedMap<T> out;
    std::unordered_map<std::string_view, size_t> at;  // only when keys may repeat
    for (auto it = v.begin(); it != v.end(); ++it) {
      try {
        if (repeated_keys_possible()) {
          auto [slot, fresh] = at.emplace(it.key(), out.size());
          if (!fresh) {
            out[slot->second].second = Codec<T>::decode(it.value());
            continue;
          }
        }
        out.emplace_back(it.key(), Codec<T>::decode(it.value()));
      } catch (DecodeError& e) {
        e.prepend_key(it.key());
        throw;
      }
    }
    return out;
  }
  static std::string expected() { return "a map"; }
};

// How strictly an enum reads. kPlain: a string of its list. kClosed adds the one-key object form
// ({"verified": null}) and words its failures by source. kWithFallback is kClosed whose last
// value (written "Unknown") stands for every string the list lacks.
enum class EnumForm { kPlain, kClosed, kWithFallback };
template <class T>
inline constexpr EnumForm kEnumForm = EnumForm::kPlain;

template <NamedEnum E>
struct Codec<E> {
  static Json encode(E v) {
    for (const auto& [value, name] : kEnumNames<E>)
      if (value == v) return std::string(name);
    return nullptr;
  }
  static E decode(const Json& v) {
    if constexpr (kEnumForm<E> != EnumForm::kPlain) {
      if (v.is_object()) {
        if (v.size() != 1) throw DecodeError("invalid value: map, expected map with a single key", &v);
        const Json& unit = v.begin().value();
        if (!unit.is_null()) invalid_type(unit, "unit");
        return from_text(v.begin().key(), v);
      }
      if (!v.is_string()) {
        if (read_source() == ReadSource::kText) throw DecodeError("expected value", &v);
        invalid_type(v, "string or map");
      }
      return from_text(v.get_ref<const std::string&>(), v);
    }
    const std::string* text = v.is_string() ? &v.get_ref<const std::string&>() : plain_scalar_text(v);
    if (!text) invalid_type(v, expected());
    return from_text(*text, v);
  }
  static std::string expected() { return "a string"; }

 private:
  static E from_text(const std::string& s, const Json& v) {
    for (const auto& [value, name] : kEnumNames<E>)
      if (name == s) return value;
    if constexpr (kEnumForm<E> == EnumForm::kWithFallback) return kEnumNames<E>.back().first;
    std::vector<std::string_view> names;
    for (const auto& [value, name] : kEnumNames<E>) names.push_back(name);
    throw DecodeError("unknown variant `" + s + "`, " + one_of(names), &v);
  }
};

// Name of an enum value as written (for messages and SQL text columns).
template <NamedEnum E>
std::string_view enum_name(E v) {
  for (const auto& [value, name] : kEnumNames<E>)
    if (value == v) return name;
  return "";
}
// The value for a name; nullopt when unknown.
template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view s) {
  for (const auto& [value, name] : kEnumNames<E>)
    if (name == s) return value;
  return std::nullopt;
}

// ----- record rules ----------------------------------------------------------------------------

// A value with three states: absent (the key left out), null, or a value. As a record field a
// missing key reads absent, null reads null, and absent is not written.
template <class T>
struct ThreeState {
  std::optional<std::optional<T>> state;  // nullopt: absent; an empty inner optional: null

  ThreeState() = default;
  ThreeState(T v) : state(std::optional<T>(std::move(v))) {}  // NOLINT: a value reads naturally
  static ThreeState null() {
    ThreeState s;
    s.state.emplace();
    return s;
  }
  bool is_absent() const { return !state.has_value(); }
  bool is_null() const { return state.has_value() && !state->has_value(); }
  bool has_value() const { return state.has_value() && state->has_value(); }
  const T& value() const { return **state; }
  T& value() { return **state; }
};

template <class T>
struct is_three_state : std::false_type {};
template <class T>
struct is_three_state<ThreeState<T>> : std::true_type {};

template <class T>
struct Codec<ThreeState<T>> {
  static Json encode(const ThreeState<T>& v) { return v.has_value() ? Codec<T>::encode(v.value()) : Json(nullptr); }
  static ThreeState<T> decode(const Json& v) {
    if (v.is_null()) return ThreeState<T>::null();
    return ThreeState<T>(Codec<T>::decode(v));
  }
  static std::string expected() { return "option"; }
};

// An untagged union: its JSON form is one member's, and reading tries the members in order on the
// same value, the first that reads winning. A union type derives from Untagged<...> and names
// itself with kUnionName.
template <class... Members>
struct Untagged {
  using Variant = std::variant<Members...>;
  Variant value;
};

template <class T>
concept UntaggedUnion = requires { T::kUnionName; typename T::Variant; } && !requires { T::kTagKey; };

// A union told apart by a tag key inside the value (`kTagKey`, `kTags` in member order): the tag
// may stand anywhere in an object, or first in an array; the member reads the rest.
template <class T>
concept TaggedUnion = requires { T::kUnionName; T::kTagKey; T::kTags; typename T::Variant; };

template <class T>
std::string record_name_of() {
  if constexpr (requires { T::kRecordName; }) return std::string(T::kRecordName);
  else if constexpr (requires { T::kUnionName; }) return std::string(T::kUnionName);
  else return "record";
}

template <UntaggedUnion U>
struct Codec<U> {
  static Json encode(const U& u) {
    return std::visit([](const auto& m) { return Codec<std::remove_cvref_t<decltype(m)>>::encode(m); }, u.value);
  }
  static U decode(const Json& v) {
    ReadSourceScope member(ReadSource::kUnionMember);
    U out;
    if (!try_members(v, out, std::make_index_sequence<std::variant_size_v<typename U::Variant>>{}))
      throw DecodeError("data did not match any variant of untagged enum " + std::string(U::kUnionName), &v);
    return out;
  }
  static std::string expected() { return "untagged enum " + std::string(U::kUnionName); }

 private:
  template <size_t... I>
  static bool try_members(const Json& v, U& out, std::index_sequence<I...>) {
    return ([&] {
      using M = std::variant_alternative_t<I, typename U::Variant>;
      try {
        out.value.template emplace<I>(Codec<M>::decode(v));
        return true;
      } catch (const DecodeError&) {
        return false;
      }
    }() || ...);
  }
};

template <TaggedUnion U>
struct Codec<U> {
  static Json encode(const U& u) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.emplace_back(std::string(U::kTagKey), std::string(U::kTags[u.value.index()]));
    Json body = std::visit([](const auto& m) { return Codec<std::remove_cvref_t<decltype(m)>>::encode(m); }, u.value);
    // The member's own tag field is left to the tag entry, which stands first and once.
    for (auto& [k, x] : body.get_ref<Json::object_t&>())
      if (k != U::kTagKey) members.emplace_back(k, std::move(x));
    return out;
  }
  static U decode(const Json& v) {
    ReadSourceScope member(ReadSource::kUnionMember);  // the member reads a buffered value
    Json rest;
    const Json* tag = nullptr;
    if (v.is_object()) {
      rest = Json::object();
      auto& kept = rest.get_ref<Json::object_t&>();
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == U::kTagKey) {
          if (tag) {
            DecodeError repeated("duplicate field `" + std::string(U::kTagKey) + "`", &it.value());
            repeated.at_key = true;
            throw repeated;
          }
          tag = &it.value();
        } else {
          kept.emplace_back(it.key(), it.value());  // repeated keys stay for the member to refuse
        }
      }
    } else if (v.is_array()) {
      if (!v.empty()) tag = &v[0];
      rest = Json::array();
      for (size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
    } else {
      invalid_type(v, expected());
    }
    if (!tag) throw DecodeError("missing field `" + std::string(U::kTagKey) + "`", &v);
    if (!tag->is_string()) invalid_type(*tag, "variant identifier");
    const std::string& name = tag->get_ref<const std::string&>();
    U out;
    bool matched = false;
    select(name, rest, out, matched, std::make_index_sequence<std::variant_size_v<typename U::Variant>>{}, v);
    if (!matched) {
      std::vector<std::string_view> names(std::begin(U::kTags), std::end(U::kTags));
      throw DecodeError("unknown variant `" + name + "`, " + one_of(names), tag);
    }
    return out;
  }
  static std::string expected() { return "internally tagged enum " + std::string(U::kUnionName); }

 private:
  template <size_t... I>
  static void select(const std::string& name, const Json& rest, U& out, bool& matched, std::index_sequence<I...>,
                     const Json& whole) {
    (
        [&] {
          if (matched || name != U::kTags[I]) return;
          matched = true;
          using M = std::variant_alternative_t<I, typename U::Variant>;
          try {
            out.value.template emplace<I>(Codec<M>::decode(rest));
          } catch (DecodeError& e) {
            e.node = &whole;  // the rest is a copy: place the failure at the union's value
            throw;
          }
        }(),
        ...);
  }
};

// ----- records ---------------------------------------------------------------------------------

template <class T>
std::string record_expected() {
  if constexpr (requires { T::kRecordName; }) return "struct " + std::string(T::kRecordName);
  else return "a map";
}

// std::equality_comparable says yes for containers of types without ==; look inside them.
template <class M>
struct deep_comparable : std::bool_constant<std::equality_comparable<M>> {};
template <class M>
struct deep_comparable<std::vector<M>> : deep_comparable<M> {};
template <class M>
struct deep_comparable<std::optional<M>> : deep_comparable<M> {};
template <class K, class M>
struct deep_comparable<std::map<K, M>> : deep_comparable<M> {};
template <class K, class M>
struct deep_comparable<std::pair<K, M>> : std::bool_constant<deep_comparable<K>::value && deep_comparable<M>::value> {};

template <class M>
bool is_empty_value(const M& v) {
  if constexpr (is_optional<M>::value) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

// A record's codec. encode and decode are defined after the class, not inline: a record whose
// header says VORNELITH_CODEC_EXTERN has them compiled once, in the unit that says
// VORNELITH_CODEC_INSTANTIATE (see the end).
template <class T>
struct RecordCodec {
  static Json encode(const T& v);
  static T decode(const Json& v);

  static std::string expected() { return record_expected<T>(); }

 private:
  static T decode_object(const Json& v) {
    T out{};
    constexpr size_t n = kFieldCount<T>;
    std::array<bool, n> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      bool known = match_field(out, it.key(), it.value(), seen, std::make_index_sequence<n>{});
      if (!known) {
        if constexpr (requires { T::kDenyUnknownFields; }) {
          if (T::kDenyUnknownFields) {
            std::vector<std::string_view> names;
            apply_fields([&](const auto&... f) { (names.push_back(f.name), ...); }, T::fields());
            throw DecodeError("unknown field `" + it.key() + "`, " +
                                  (names.empty() ? std::string("there are no fields") : one_of(names)),
                              &it.value());
          }
        }
      }
    }
    check_missing(v, seen, std::make_index_sequence<n>{});
    return out;
  }

  template <class F>
  static void encode_field(Json& out, const T& v, const F& f) {
    if (!writes_field(v, f)) return;
    using M = std::remove_cvref_t<decltype(v.*(f.member))>;
    // Field names are distinct: appended without the object's look-up.
    out.get_ref<Json::object_t&>().emplace_back(std::string(f.name), Codec<M>::encode(v.*(f.member)));
  }

 public:
  // Whether the writers write this field of v (the skip flags, absent three-state fields).
  template <class F>
  static bool writes_field(const T& v, const F& f) {
    const auto& m = v.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if (f.flags & kReadOnly) return false;
    if constexpr (is_optional<M>::value) {
      if (!m && (f.flags & (kSkipNone | kSkipEmpty | kSkipDefault))) return false;
    }
    if constexpr (is_three_state<M>::value) {
      if (m.is_absent()) return false;
    }
    if ((f.flags & kSkipEmpty) && is_empty_value(m)) return false;
    if constexpr (deep_comparable<M>::value && std::is_default_constructible_v<T>) {
      if (f.flags & kSkipDefault) {
        static const T defaults{};
        if (m == defaults.*(f.member)) return false;
      }
    }
    return true;
  }

 private:
  template <size_t... I>
  static bool match_field(T& out, const std::string& key, const Json& value, std::array<bool, sizeof...(I)>& seen,
                          std::index_sequence<I...>) {
    [[maybe_unused]] const auto fields = T::fields();  // none in a record without fields
    bool found = false;
    (
        [&] {
          const auto& f = field_at<I>(fields);
          if (found || !(f.name == key || (!f.alias.empty() && f.alias == key))) return;
          found = true;
          // Only a second name can repeat a field: text readers refuse a repeated key itself.
          if (seen[I]) {
            DecodeError repeated("duplicate field `" + std::string(f.name) + "`", &value);
            repeated.at_key = true;
            throw repeated;
          }
          seen[I] = true;
          decode_member(out, f, value);
        }(),
        ...);
    return found;
  }

  template <class F>
  static void decode_member(T& out, const F& f, const Json& value) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    try {
      out.*(f.member) = Codec<M>::decode(value);
    } catch (DecodeError& e) {
      e.prepend_key(f.name);
      throw;
    }
    if (f.check) {
      try {
        f.check(f.name, out.*(f.member));
      } catch (const DecodeError& e) {
        DecodeError located(e.what(), e.node ? e.node : &value);
        located.prepend_key(f.name);
        throw located;
      }
    }
  }

  // The positional form of the stricter rules: values in declaration order, where the array may
  // end only before three-state fields (absent then). Too short names the first field it lacks.
  template <size_t... I>
  static T decode_positional(const Json& v, std::index_sequence<I...>) {
    constexpr size_t n = sizeof...(I);
    if (v.size() > n) {
      switch (read_source()) {
        case ReadSource::kText: throw DecodeError("trailing characters", &v[n]);
        case ReadSource::kUnionMember:
          throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected " + std::to_string(n) +
                                (n == 1 ? " element in sequence" : " elements in sequence"),
                            &v);
        case ReadSource::kTree:
          throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array", &v);
      }
    }
    T out{};
    [[maybe_unused]] const auto fields = T::fields();  // none in a record without fields
    (
        [&] {
          const auto& f = field_at<I>(fields);
          using M = std::remove_cvref_t<decltype(out.*(f.member))>;
          if (I < v.size()) {
            decode_member(out, f, v[I]);
          } else if (!is_three_state<M>::value) {
            throw DecodeError("invalid length " + std::to_string(I) + ", expected " + expected() + " with " +
                                  std::to_string(n) + (n == 1 ? " element" : " elements"),
                              &v);
          }
        }(),
        ...);
    return out;
  }

  // serde's sequence form of a struct: values in declaration order, trailing defaults left out.
  template <size_t... I>
  static T decode_array(const Json& v, std::index_sequence<I...>) {
    constexpr size_t n = sizeof...(I);
    if (v.size() > n)
      throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array", &v);
    T out{};
    [[maybe_unused]] const auto fields = T::fields();  // none in a record without fields
    (
        [&] {
          const auto& f = field_at<I>(fields);
          using M = std::remove_cvref_t<decltype(out.*(f.member))>;
          if (I < v.size()) {
            decode_member(out, f, v[I]);
          } else if (!is_optional<M>::value && !(f.flags & (kDefault | kSkipDefault))) {
            throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected " + expected() + " with " +
                                  std::to_string(n) + (n == 1 ? " element" : " elements"),
                              &v);
          }
        }(),
        ...);
    return out;
  }

  template <size_t... I>
  static void check_missing(const Json& obj, const std::array<bool, sizeof...(I)>& seen, std::index_sequence<I...>) {
    [[maybe_unused]] const auto fields = T::fields();  // none in a record without fields
    (
        [&] {
          const auto& f = field_at<I>(fields);
          using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
          if (seen[I] || is_three_state<M>::value || (f.flags & (kDefault | kSkipDefault))) return;
          if (is_optional<M>::value && !(f.flags & kMayBeNull)) return;
          throw DecodeError("missing field `" + std::string(f.name) + "`", &obj);
        }(),
        ...);
  }
};

template <class T>
Json RecordCodec<T>::encode(const T& v) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(kFieldCount<T>);
  apply_fields([&](const auto&... f) { (encode_field(out, v, f), ...); }, T::fields());
  return out;
}

template <class T>
T RecordCodec<T>::decode(const Json& v) {
  if (!v.is_object()) {
    if constexpr (requires { T::kPositionalForm; }) {
      if (T::kPositionalForm && v.is_array())
        return decode_positional(v, std::make_index_sequence<kFieldCount<T>>{});
    }
    if constexpr (requires { T::kArrayForm; }) {
      if (T::kArrayForm && v.is_array() && !decoding_yaml())
        return decode_array(v, std::make_index_sequence<kFieldCount<T>>{});
    }
    if (!is_empty_plain(v)) invalid_type(v, expected());
    static const Json kEmpty = Json::object();
    try {
      return decode_object(kEmpty);
    } catch (const DecodeError& e) {
      throw DecodeError(e.what(), &v);  // point at the empty key, not the stand-in
    }
  }
  return decode_object(v);
}

template <Record T>
struct Codec<T> : RecordCodec<T> {};

// ----- equality and diagnostic text of records ------------------------------------------------

// JSON values equal by content: objects in any member order, numbers only within one form (1 and
// 1.0 differ, as do strings and numbers).
bool json_equal(const Json& a, const Json& b);

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};
template <class T>
struct is_ordered_map : std::false_type {};
template <class T>
struct is_ordered_map<std::vector<std::pair<std::string, T>>> : std::true_type {};

// Two ordered maps holding the same keys with equal values, whatever their order.
template <class M>
bool value_equal(const M& a, const M& b);
template <class T>
bool ordered_maps_equal(const OrderedMap<T>& a, const OrderedMap<T>& b) {
  if (a.size() != b.size()) return false;
  auto pairwise = [&] {
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].first != b[i].first || !value_equal(a[i].second, b[i].second)) return false;
    return true;
  };
  if (a.size() <= 8) {  // metadata is small: no hashing
    for (size_t i = 0; i < a.size(); ++i)
      for (size_t j = i + 1; j < a.size(); ++j)
        if (a[i].first == a[j].first || b[i].first == b[j].first) return pairwise();  // a key twice (built by hand)
    for (const auto& [k, x] : a) {
      size_t j = 0;
      while (j < b.size() && b[j].first != k) ++j;
      if (j == b.size() || !value_equal(x, b[j].second)) return false;
    }
    return true;
  }
  std::unordered_map<std::string_view, const T*> in_a, in_b;
  in_a.reserve(a.size());
  in_b.reserve(b.size());
  for (const auto& [k, x] : a) in_a.emplace(k, &x);
  for (const auto& [k, x] : b) in_b.emplace(k, &x);
  if (in_a.size() != a.size() || in_b.size() != b.size()) return pairwise();
  for (const auto& [k, x] : in_a) {
    auto it = in_b.find(k);
    if (it == in_b.end() || !value_equal(*x, *it->second)) return false;
  }
  return true;
}

template <Record T>
bool fields_equal(const T& a, const T& b);

template <class M>
bool value_equal(const M& a, const M& b) {
  if constexpr (std::is_same_v<M, Json>) {
    return json_equal(a, b);
  } else if constexpr (is_optional<M>::value) {
    return a.has_value() == b.has_value() && (!a || value_equal(*a, *b));
  } else if constexpr (is_three_state<M>::value) {
    return a.is_absent() == b.is_absent() && a.is_null() == b.is_null() && (!a.has_value() || value_equal(a.value(), b.value()));
  } else if constexpr (is_ordered_map<M>::value) {
    return ordered_maps_equal(a, b);
  } else if constexpr (is_vector<M>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!value_equal(a[i], b[i])) return false;
    return true;
  } else if constexpr (is_string_map<M>::value) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia->first != ib->first || !value_equal(ia->second, ib->second)) return false;
    return true;
  } else if constexpr (Record<M>) {
    return fields_equal(a, b);
  } else if constexpr (UntaggedUnion<M> || TaggedUnion<M>) {
    if (a.value.index() != b.value.index()) return false;
    return std::visit(
        [&](const auto& x) {
          using X = std::remove_cvref_t<decltype(x)>;
          return value_equal(x, std::get<X>(b.value));
        },
        a.value);
  } else {
    return a == b;
  }
}

// Every field equal, in declaration order. A record gives itself equality with
//   friend bool operator==(const R& a, const R& b) { return codec::fields_equal(a, b); }
template <Record T>
bool fields_equal(const T& a, const T& b) {
  return apply_fields([&](const auto&... f) { return (value_equal(a.*(f.member), b.*(f.member)) && ...); }, T::fields());
}

// The variant name of an enum value for diagnostic text: its JSON string in upper camel case
// ("needs_prepare" -> NeedsPrepare), the empty string as Empty.
std::string variant_name(std::string_view json_name);
// Text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s);
std::string debug_float(double d);

template <class M>
void debug_value(std::string& out, const M& v, bool redacted = false);

template <Record T>
void debug_record(std::string& out, const T& v) {
  out += record_name_of<T>();
  out += " { ";
  bool first = true;
  apply_fields(
      [&](const auto&... f) {
        (
            [&] {
              if (!first) out += ", ";
              first = false;
              out += f.name;
              out += ": ";
              debug_value(out, v.*(f.member), (f.flags & kRedacted) != 0);
            }(),
            ...);
      },
      T::fields());
  out += " }";
}

template <class M>
void debug_value(std::string& out, const M& v, bool redacted) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (redacted) out += "<redacted, " + std::to_string(v.size()) + " bytes>";
    else out += debug_quoted(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<M>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    out += debug_float(static_cast<double>(v));
  } else if constexpr (std::is_same_v<M, Json>) {
    out += dump(v);
  } else if constexpr (NamedEnum<M>) {
    out += variant_name(enum_name(v));
  } else if constexpr (is_optional<M>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      debug_value(out, *v, redacted);
      out += ")";
    }
  } else if constexpr (is_three_state<M>::value) {
    if (v.is_absent()) {
      out += "None";
    } else if (v.is_null()) {
      out += "Some(None)";
    } else {
      out += "Some(Some(";
      debug_value(out, v.value(), redacted);
      out += "))";
    }
  } else if constexpr (is_string_map<M>::value || is_ordered_map<M>::value) {
    out += "{";
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ", ";
      first = false;
      out += debug_quoted(k);
      out += ": ";
      debug_value(out, x, redacted);
    }
    out += "}";
  } else if constexpr (is_vector<M>::value) {
    out += "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      debug_value(out, v[i], redacted);
    }
    out += "]";
  } else if constexpr (Record<M>) {
    debug_record(out, v);
  } else if constexpr (UntaggedUnion<M> || TaggedUnion<M>) {
    std::visit(
        [&](const auto& x) {
          using X = std::remove_cvref_t<decltype(x)>;
          out += record_name_of<X>();
          out += "(";
          debug_value(out, x, redacted);
          out += ")";
        },
        v.value);
  } else {
    static_assert(sizeof(M) == 0, "no diagnostic text for this type");
  }
}

// One line for logs: "Name { key: value, ... }"; fields marked kRedacted show only their size.
template <class T>
std::string debug_text(const T& v) {
  std::string out;
  debug_value(out, v);
  return out;
}

// ----- writing records straight to text ---------------------------------------------------------
// The same bytes as dump(encode(v)), without building the tree in between.

// A JSON string as dump writes it: valid UTF-8 (invalid bytes replaced), controls escaped.
void append_json_string(std::string& out, std::string_view s);
// A value tree as dump writes it.
void append_json_tree(std::string& out, const Json& v);
void append_json_integer(std::string& out, int64_t v);
void append_json_integer(std::string& out, uint64_t v);

template <class M>
void append_json_value(std::string& out, const M& v);

// The members of a record after an opening brace; `skip` names a key left out (a union's tag).
// Returns whether any member was written.
template <Record T>
bool append_record_members(std::string& out, const T& v, bool first, std::string_view skip = {}) {
  apply_fields(
      [&](const auto&... f) {
        (
            [&] {
              if (f.name == skip || !Codec<T>::writes_field(v, f)) return;
              if (!first) out += ',';
              first = false;
              out += '"';
              out += f.name;  // field names are plain ASCII
              out += "\":";
              append_json_value(out, v.*(f.member));
            }(),
            ...);
      },
      T::fields());
  return !first;
}

template <class M>
void append_json_value(std::string& out, const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    append_json_string(out, v);
  } else if constexpr (std::is_same_v<M, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<M>) {
    if constexpr (std::is_signed_v<M>) append_json_integer(out, static_cast<int64_t>(v));
    else append_json_integer(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<M, Json>) {
    append_json_tree(out, v);
  } else if constexpr (is_string_map<M>::value) {
    bool plain = true;  // keys made valid UTF-8 could meet: then the tree's rule decides
    for (const auto& [k, x] : v) plain = plain && utf8_valid(k);
    if (!plain) {
      out += dump(Codec<M>::encode(v));
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, k);
      out += ':';
      append_json_value(out, x);
    }
    out += '}';
  } else if constexpr (NamedEnum<M>) {
    std::string_view name = enum_name(v);
    if (name.empty() && !enum_from_name<M>("")) out += "null";
    else append_json_string(out, name);
  } else if constexpr (is_optional<M>::value) {
    if (v) append_json_value(out, *v);
    else out += "null";
  } else if constexpr (is_three_state<M>::value) {
    if (v.has_value()) append_json_value(out, v.value());
    else out += "null";
  } else if constexpr (is_vector<M>::value && !requires { typename M::value_type::first_type; }) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      append_json_value(out, v[i]);
    }
    out += ']';
  } else if constexpr (Record<M>) {
    out += '{';
    append_record_members(out, v, true);
    out += '}';
  } else if constexpr (UntaggedUnion<M>) {
    std::visit([&](const auto& x) { append_json_value(out, x); }, v.value);
  } else if constexpr (TaggedUnion<M>) {
    out += '{';
    append_json_string(out, M::kTagKey);
    out += ':';
    append_json_string(out, M::kTags[v.value.index()]);
    std::visit([&](const auto& x) { append_record_members(out, x, false, M::kTagKey); }, v.value);
    out += '}';
  } else {
    out += dump(Codec<M>::encode(v));  // JSON values, maps, numbers and hand-written codecs
  }
}

// Compact JSON text of a record: the writer's bytes, as dump(encode(v)) gives them.
template <class T>
std::string to_record_text(const T& v) {
  std::string out;
  append_json_value(out, v);
  return out;
}

// ----- text ------------------------------------------------------------------------------------

struct Position {
  size_t line = 0;    // from 1
  size_t column = 0;  // from 1
};

// A parsed document: the value tree and where each node ends in the text.
struct Document {
  std::unique_ptr<Json> root = std::make_unique<Json>();
  std::unordered_map<const Json*, Position> positions;
  // Where the key of a repeated member ends, by its value (text read keeping repeated keys).
  std::unordered_map<const Json*, Position> repeated_key_positions;
  std::string with_position(const DecodeError& e) const;
};

struct ParseOptions {
  // For documents of other programs that repeat keys (editor theme files): the last value wins.
  bool last_duplicate_wins = false;
  // Nodes nested deeper than this (the root is depth 0) get no position, and messages about them
  // none: for documents whose deeper values are taken whole, where a position for each of millions
  // of array elements would cost more than the parse.
  int position_depth = std::numeric_limits<int>::max();
  // Every occurrence of a repeated key stays in the object, in its place, for records to refuse
  // their own keys twice (see from_record_text).
  bool keep_repeated_keys = false;
  // Arrays and objects nested deeper than this fail "recursion limit exceeded"; 0: the parser's own.
  int max_nesting = 0;
};

// Text of outside services' records: repeated keys kept, 127 levels of nesting.
inline constexpr ParseOptions kRecordText{.keep_repeated_keys = true, .max_nesting = 127};

// Strict JSON: one value, a repeated key in any object fails "duplicate field `k`", strings must
// be valid UTF-8, integers beyond 64 bits become floating point. Throws DecodeError with position.
Document parse_json(std::string_view text, ParseOptions options = {});

template <class T>
T decode_document(const Document& doc) {
  try {
    return Codec<T>::decode(*doc.root);
  } catch (const DecodeError& e) {
    DecodeError located(doc.with_position(e));
    located.path = e.path;
    throw located;
  }
}

// Decodes a record from JSON text; messages carry " at line L column C".
template <class T>
T from_json_text(std::string_view text) {
  ScalarTextScope json(nullptr);  // JSON inside a YAML decode is still JSON
  return decode_document<T>(parse_json(text));
}

// Reads a record of the stricter rules from JSON text: the whole text is parsed first (a syntax
// error wins), a record's own key given twice fails at its second occurrence, messages carry
// " at line L column C".
template <class T>
T from_record_text(std::string_view text) {
  ScalarTextScope json(nullptr);
  Document doc = parse_json(text, kRecordText);
  ReadSourceScope source(ReadSource::kText, true);
  return decode_document<T>(doc);
}

// Reads a record from a value tree (no position in messages).
template <class T>
T from_record_tree(const Json& tree) {
  ScalarTextScope json(nullptr);
  ReadSourceScope source(ReadSource::kTree, false);
  return Codec<T>::decode(tree);
}

// Compact JSON text, valid UTF-8.
std::string dump(const Json& v);
std::string dump_pretty(const Json& v, int indent = 2);

template <class T>
std::string to_json_text(const T& v) {
  return dump(Codec<T>::encode(v));
}

}  // namespace vornelith::codec

// A record's codec compiled once instead of in every unit that reads, writes, compares or prints
// it: its header says, after the record,
//   VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientUser);
// and one source file of its area says VORNELITH_CODEC_INSTANTIATE with the same type. Units then
// instantiate only the codecs of records without it, which for a record holding many others is
// most of their compile time and memory. Declare it for records that hold others or that many
// units use; the reading and writing stay the same code.
#define VORNELITH_CODEC_EXTERN(T)                                                                       \
  extern template struct vornelith::codec::RecordCodec<T>;                                              \
  extern template bool vornelith::codec::append_record_members<T>(std::string&, const T&, bool,         \
                                                                  std::string_view);                    \
  extern template void vornelith::codec::debug_record<T>(std::string&, const T&);                       \
  extern template bool vornelith::codec::fields_equal<T>(const T&, const T&)
#define VORNELITH_CODEC_INSTANTIATE(T)                                                                  \
  template struct vornelith::codec::RecordCodec<T>;                                                     \
  template bool vornelith::codec::append_record_members<T>(std::string&, const T&, bool,                \
                                                           std::string_view);                           \
  template void vornelith::codec::debug_record<T>(std::string&, const T&);                              \
  template bool vornelith::codec::fields_equal<T>(const T&, const T&)
