// The stricter record rules of the codec (outside services' records): presence words, repeated
// keys in text, the positional form, enums' one-key form and fallback, unions, JSON equality and
// the diagnostic text.
#include <gtest/gtest.h>

#include <string>

#include "common/codec.hpp"

namespace vornelith {

enum class ProbeKind { kProbe };
enum class ProbeStatus { kUnverified, kVerified, kEmpty };
enum class ProbeChannel { kSms, kWhatsapp, kUnknown };
enum class OtherKind { kOther };

namespace codec {
template <>
inline constexpr std::array kEnumNames<ProbeKind> = {std::pair{ProbeKind::kProbe, std::string_view("verification_probe")}};
template <>
inline constexpr EnumForm kEnumForm<ProbeKind> = EnumForm::kClosed;
template <>
inline constexpr std::array kEnumNames<ProbeStatus> = {std::pair{ProbeStatus::kUnverified, std::string_view("unverified")},
                                                       std::pair{ProbeStatus::kVerified, std::string_view("verified")},
                                                       std::pair{ProbeStatus::kEmpty, std::string_view("")}};
template <>
inline constexpr EnumForm kEnumForm<ProbeStatus> = EnumForm::kClosed;
template <>
inline constexpr std::array kEnumNames<ProbeChannel> = {std::pair{ProbeChannel::kSms, std::string_view("sms")},
                                                        std::pair{ProbeChannel::kWhatsapp, std::string_view("whatsapp")},
                                                        std::pair{ProbeChannel::kUnknown, std::string_view("Unknown")}};
template <>
inline constexpr EnumForm kEnumForm<ProbeChannel> = EnumForm::kWithFallback;
template <>
inline constexpr std::array kEnumNames<OtherKind> = {std::pair{OtherKind::kOther, std::string_view("verification_other")}};
template <>
inline constexpr EnumForm kEnumForm<OtherKind> = EnumForm::kClosed;
}  // namespace codec

namespace {

using codec::Json;
using codec::ThreeState;

// One field of every presence word, in this order: required, required may be null, optional,
// optional null kept, and a JSON value and a map.
struct Probe {
  ProbeStatus status = ProbeStatus::kUnverified;
  std::optional<int64_t> expire_at;
  std::optional<std::string> label;
  ThreeState<std::string> note;
  ThreeState<Json> extra;
  static constexpr std::string_view kRecordName = "Probe";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("status", &Probe::status), field("expire_at", &Probe::expire_at, codec::kMayBeNull),
                           field("label", &Probe::label, codec::kSkipNone), field("note", &Probe::note),
                           field("extra", &Probe::extra));
  }
  friend bool operator==(const Probe& a, const Probe& b) { return codec::fields_equal(a, b); }
};

struct Numbers {
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;
  std::map<std::string, Json> meta;
  double ratio = 0;
  std::optional<ProbeChannel> channel;
  static constexpr std::string_view kRecordName = "Numbers";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("signed_value", &Numbers::signed_value),
                           field("unsigned_value", &Numbers::unsigned_value), field("meta", &Numbers::meta),
                           field("ratio", &Numbers::ratio), field("channel", &Numbers::channel, codec::kSkipNone));
  }
};

struct Secret {
  std::string jwt;
  std::optional<std::string> hint;
  static constexpr std::string_view kRecordName = "Secret";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("jwt", &Secret::jwt, codec::kRedacted), field("hint", &Secret::hint, codec::kSkipNone));
  }
};

// Two stubs told apart by their closed kind markers, the first with a one-field positional form.
struct StubA {
  ProbeKind object = ProbeKind::kProbe;
  static constexpr std::string_view kRecordName = "StubA";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() { return codec::field_list(codec::field("object", &StubA::object)); }
  friend bool operator==(const StubA& a, const StubA& b) { return codec::fields_equal(a, b); }
};
struct StubB {
  std::optional<OtherKind> object;
  std::optional<std::string> code;
  static constexpr std::string_view kRecordName = "StubB";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &StubB::object, codec::kSkipNone), field("code", &StubB::code, codec::kSkipNone));
  }
  friend bool operator==(const StubB& a, const StubB& b) { return codec::fields_equal(a, b); }
};
struct StubUnion : codec::Untagged<StubA, StubB> {
  static constexpr std::string_view kUnionName = "StubUnion";
};
// A member that takes any object, so that both members of these two unions accept a marked one.
struct AnyStub {
  std::optional<std::string> code;
  static constexpr std::string_view kRecordName = "AnyStub";
  static constexpr auto fields() { return codec::field_list(codec::field("code", &AnyStub::code, codec::kSkipNone)); }
};
struct MarkedFirst : codec::Untagged<StubA, AnyStub> {
  static constexpr std::string_view kUnionName = "MarkedFirst";
};
struct AnyFirst : codec::Untagged<AnyStub, StubA> {
  static constexpr std::string_view kUnionName = "AnyFirst";
};

// The tagged form: the tag picks the member, which never sees it.
struct TaggedStub {
  using Variant = std::variant<StubB, Probe>;
  Variant value;
  static constexpr std::string_view kUnionName = "TaggedStub";
  static constexpr std::string_view kTagKey = "object";
  static constexpr std::array<std::string_view, 2> kTags = {"verification_other", "verification_probe"};
};

template <class T>
std::string text_error(std::string_view text) {
  try {
    codec::from_record_text<T>(text);
  } catch (const codec::DecodeError& e) {
    return e.what();
  }
  return "";
}

template <class T>
std::string tree_error(std::string_view text) {
  try {
    codec::from_record_tree<T>(*codec::parse_json(text).root);
  } catch (const codec::DecodeError& e) {
    return e.what();
  }
  return "";
}

std::string strip_position(const std::string& message) {
  auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// Reads the text both ways; both must agree on the record or the message (the text's with a
// position, the tree's without).
template <class T>
std::string read_both(std::string_view text) {
  std::string from_text = text_error<T>(text);
  std::string from_tree = tree_error<T>(text);
  if (from_text.empty()) {
    EXPECT_EQ(from_tree, "") << text;
    auto a = codec::from_record_text<T>(text);
    auto b = codec::from_record_tree<T>(*codec::parse_json(text).root);
    std::string written = codec::to_json_text(a);
    EXPECT_EQ(codec::to_json_text(b), written) << text;
    return written;
  }
  EXPECT_NE(from_text.find(" at line 1 column "), std::string::npos) << from_text;
  EXPECT_EQ(strip_position(from_text), from_tree) << text;
  EXPECT_EQ(from_tree.find(" at line "), std::string::npos) << from_tree;
  return "error: " + from_tree;
}

TEST(RecordRulesTest, PresenceWordsReadAndWriteTheirStates) {
  struct Case {
    const char* input;
    const char* result;  // written text, or "error: " and the message
  };
  const Case cases[] = {
      // required, may be null: missing fails, null is none and written null
      {R"({"status":"verified"})", "error: missing field `expire_at`"},
      {R"({"status":"verified","expire_at":null})", R"({"status":"verified","expire_at":null})"},
      {R"({"status":"verified","expire_at":5})", R"({"status":"verified","expire_at":5})"},
      // optional: null and missing both absent, both omitted
      {R"({"status":"verified","expire_at":1,"label":null})", R"({"status":"verified","expire_at":1})"},
      {R"({"status":"verified","expire_at":1,"label":"x"})", R"({"status":"verified","expire_at":1,"label":"x"})"},
      // optional, null kept: three states
      {R"({"status":"verified","expire_at":1,"note":null})", R"({"status":"verified","expire_at":1,"note":null})"},
      {R"({"status":"verified","expire_at":1,"note":"n"})", R"({"status":"verified","expire_at":1,"note":"n"})"},
      {R"({"status":"verified","expire_at":1,"extra":null})", R"({"status":"verified","expire_at":1,"extra":null})"},
      // the first declared missing key is named, whatever the input order
      {R"({"note":"n"})", "error: missing field `status`"},
      {"{}", "error: missing field `status`"},
      // a wrong value beats a later missing key
      {R"({"label":5})", "error: invalid type: integer `5`, expected a string"},
      // unknown keys are skipped whatever they hold
      {R"({"zz":{"a":[1,{"b":null}]},"status":"","expire_at":null})", R"({"status":"","expire_at":null})"},
      // neither an object nor an array
      {"5", "error: invalid type: integer `5`, expected struct Probe"},
      {"null", "error: invalid type: null, expected struct Probe"},
      // closed values, the empty string listed as two backquotes
      {R"({"status":"Verified","expire_at":null})",
       "error: unknown variant `Verified`, expected one of `unverified`, `verified`, ``"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both<Probe>(c.input), c.result) << c.input;

  // required: null is a wrong type (an enum's: text expects a value, a tree a string or map)
  EXPECT_EQ(text_error<Probe>(R"({"status":null,"expire_at":1})"), "expected value at line 1 column 14");
  EXPECT_EQ(tree_error<Probe>(R"({"status":null,"expire_at":1})"), "invalid type: null, expected string or map");
  EXPECT_EQ(tree_error<Numbers>(R"({"signed_value":null,"unsigned_value":1,"meta":{},"ratio":1})"),
            "invalid type: null, expected i64");
  // an unknown key may repeat in text
  EXPECT_EQ(text_error<Probe>(R"({"zz":{"a":[1,{"b":null}]},"zz":2,"status":"","expire_at":null})"), "");
}

TEST(RecordRulesTest, ThreeStatesStayApartThroughEqualityAndCopy) {
  auto absent = codec::from_record_text<Probe>(R"({"status":"verified","expire_at":null})");
  auto null = codec::from_record_text<Probe>(R"({"status":"verified","expire_at":null,"note":null})");
  auto value = codec::from_record_text<Probe>(R"({"status":"verified","expire_at":null,"note":""})");
  EXPECT_TRUE(absent.note.is_absent());
  EXPECT_TRUE(null.note.is_null());
  EXPECT_TRUE(value.note.has_value());
  EXPECT_FALSE(absent == null);
  EXPECT_FALSE(null == value);
  Probe copy = null;
  EXPECT_TRUE(copy == null);
}

TEST(RecordRulesTest, RepeatedKeysInText) {
  // A record's own key twice fails at the second, after null too; never from a tree.
  EXPECT_EQ(text_error<Probe>(R"({"status":"verified","expire_at":1,"expire_at":null})"),
            "duplicate field `expire_at` at line 1 column 46");
  std::string message = text_error<Probe>(R"({"label":null,"label":"x","status":"verified","expire_at":1})");
  EXPECT_EQ(message.rfind("duplicate field `label` at line 1 column ", 0), 0u) << message;
  // A repeated key fails before its second value is looked at.
  message = text_error<Probe>(R"({"status":"verified","status":5})");
  EXPECT_EQ(message.rfind("duplicate field `status`", 0), 0u) << message;

  // A map and a JSON value keep the later value, at the first place.
  auto n = codec::from_record_text<Numbers>(
      R"({"signed_value":1,"unsigned_value":2,"meta":{"a":1,"b":{"c":1,"c":2},"a":3},"ratio":0})");
  EXPECT_EQ(codec::dump(codec::encode(n.meta)), R"({"a":3,"b":{"c":2}})");
  auto p = codec::from_record_text<Probe>(R"({"status":"verified","expire_at":1,"extra":{"x":1,"y":0,"x":[2]}})");
  EXPECT_EQ(codec::dump(p.extra.value()), R"({"x":[2],"y":0})");

  // Syntax wins over an earlier semantic failure: the whole text is parsed first.
  EXPECT_EQ(text_error<Probe>(R"({"status":"verified","status":1,)"), "EOF while parsing an object at line 1 column 32");
}

TEST(RecordRulesTest, PositionalForm) {
  struct Case {
    const char* input;
    const char* result;
  };
  const Case cases[] = {
      {R"(["verified",5,"l","n",{"k":1}])", R"({"status":"verified","expire_at":5,"label":"l","note":"n","extra":{"k":1}})"},
      {R"(["verified",null,null,null,null])", R"({"status":"verified","expire_at":null,"note":null,"extra":null})"},
      // cut off at the three-state tail: absent
      {R"(["verified",null,"l"])", R"({"status":"verified","expire_at":null,"label":"l"})"},
      // short before a needed field: its position and the element count
      {R"(["verified",null])", "error: invalid length 2, expected struct Probe with 5 elements"},
      {"[]", "error: invalid length 0, expected struct Probe with 5 elements"},
      {R"([])", "error: invalid length 0, expected struct Probe with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both<Probe>(c.input), c.result) << c.input;

  EXPECT_EQ(tree_error<StubA>("[]"), "invalid length 0, expected struct StubA with 1 element");
  // Too long: each source its own message.
  EXPECT_EQ(text_error<Probe>(R"(["verified",1,"l","n",2,3])").rfind("trailing characters at line 1 column ", 0), 0u);
  EXPECT_EQ(tree_error<Probe>(R"(["verified",1,"l","n",2,3])"), "invalid length 6, expected fewer elements in array");
  codec::ReadSourceScope member(codec::ReadSource::kUnionMember);
  Json long_array = Json::parse(R"(["verification_probe",1])");
  try {
    codec::decode<StubA>(long_array);
    ADD_FAILURE() << "a long array read";
  } catch (const codec::DecodeError& e) {
    EXPECT_STREQ(e.what(), "invalid length 2, expected 1 element in sequence");
  }
}

TEST(RecordRulesTest, EnumForms) {
  struct Case {
    const char* input;
    const char* result;
  };
  const Case cases[] = {
      {R"({"status":{"verified":null},"expire_at":null})", R"({"status":"verified","expire_at":null})"},
      {R"({"status":{"":null},"expire_at":null})", R"({"status":"","expire_at":null})"},
      {R"({"status":{"verified":1},"expire_at":null})", "error: invalid type: integer `1`, expected unit"},
      {R"({"status":{},"expire_at":null})", "error: invalid value: map, expected map with a single key"},
      {R"({"status":{"verified":null,"unverified":null},"expire_at":null})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"status":{"bogus":null},"expire_at":null})",
       "error: unknown variant `bogus`, expected one of `unverified`, `verified`, ``"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both<Probe>(c.input), c.result) << c.input;

  // Any other kind: the text reader expects a value, the tree reader a string or map.
  EXPECT_EQ(text_error<Probe>(R"({"status":true,"expire_at":null})"), "expected value at line 1 column 14");
  EXPECT_EQ(tree_error<Probe>(R"({"status":true,"expire_at":null})"),
            "invalid type: boolean `true`, expected string or map");

  // One value alone, two with "or".
  EXPECT_EQ(tree_error<StubA>(R"({"object":"verification_otp"})"),
            "unknown variant `verification_otp`, expected `verification_probe`");
  EXPECT_EQ(tree_error<Numbers>(R"({"signed_value":1,"unsigned_value":1,"meta":{},"ratio":1,"channel":{"x":2}})"),
            "invalid type: integer `2`, expected unit");

  // The fallback reads every other string, written "Unknown".
  for (const char* channel : {R"("voice")", R"({"voice":null})", R"("Unknown")"}) {
    auto n = codec::from_record_text<Numbers>(
        std::string(R"({"signed_value":1,"unsigned_value":1,"meta":{},"ratio":1,"channel":)") + channel + "}");
    EXPECT_EQ(n.channel, ProbeChannel::kUnknown) << channel;
    EXPECT_EQ(codec::to_json_text(n), R"({"signed_value":1,"unsigned_value":1,"meta":{},"ratio":1.0,"channel":"Unknown"})");
  }
}

TEST(RecordRulesTest, UntaggedUnionTriesMembersInOrder) {
  // Two members accept: the first in declared order.
  EXPECT_EQ(codec::from_record_text<MarkedFirst>(R"({"object":"verification_probe"})").value.index(), 0u);
  EXPECT_EQ(codec::from_record_text<AnyFirst>(R"({"object":"verification_probe"})").value.index(), 0u);
  EXPECT_EQ(codec::from_record_text<MarkedFirst>(R"({"object":"verification_other"})").value.index(), 1u);

  auto a = codec::from_record_text<StubUnion>(R"({"object":"verification_probe","code":"1"})");
  EXPECT_EQ(a.value.index(), 0u);
  auto b = codec::from_record_text<StubUnion>(R"({"code":"1"})");
  EXPECT_EQ(b.value.index(), 1u);  // StubA needs its marker
  EXPECT_EQ(codec::to_json_text(b), R"({"code":"1"})");
  auto positional = codec::from_record_text<StubUnion>(R"(["verification_probe"])");
  EXPECT_EQ(positional.value.index(), 0u);

  // None accepts: the union's own message, no member's.
  EXPECT_EQ(text_error<StubUnion>(R"({"object":"verification_x"})"),
            "data did not match any variant of untagged enum StubUnion at line 1 column 27");
  EXPECT_EQ(tree_error<StubUnion>("7"), "data did not match any variant of untagged enum StubUnion");
  // Members see repeated keys: StubB refuses its code twice, and StubA the marker twice.
  EXPECT_EQ(strip_position(text_error<StubUnion>(R"({"code":"1","code":"2"})")),
            "data did not match any variant of untagged enum StubUnion");
  EXPECT_EQ(strip_position(text_error<StubUnion>(R"({"object":"verification_probe","object":"verification_probe"})")),
            "data did not match any variant of untagged enum StubUnion");
  // A member's enum inside the buffered value wants a string or map even from text.
  EXPECT_EQ(strip_position(text_error<StubA>(R"({"object":5})")), "expected value");

  EXPECT_TRUE(codec::value_equal(a, codec::from_record_text<StubUnion>(R"({"object":"verification_probe"})")));
  EXPECT_FALSE(codec::value_equal(a, b));
  EXPECT_EQ(codec::debug_text(b), R"(StubB(StubB { object: None, code: Some("1") }))");
}

TEST(RecordRulesTest, TaggedUnionReadsItsTagAnywhere) {
  struct Case {
    const char* input;
    const char* result;
  };
  const Case cases[] = {
      {R"({"code":"1","object":"verification_other"})", R"({"object":"verification_other","code":"1"})"},
      {R"({"status":"verified","object":"verification_probe","expire_at":null})",
       R"({"object":"verification_probe","status":"verified","expire_at":null})"},
      {R"({"code":"1"})", "error: missing field `object`"},
      {"[]", "error: missing field `object`"},
      {R"({"object":5})", "error: invalid type: integer `5`, expected variant identifier"},
      {R"({"object":"verification_otp"})",
       "error: unknown variant `verification_otp`, expected `verification_other` or `verification_probe`"},
      {R"(["verification_probe","verified",null,null])", R"({"object":"verification_probe","status":"verified","expire_at":null})"},
      {"true", "error: invalid type: boolean `true`, expected internally tagged enum TaggedStub"},
      {R"({"object":"verification_probe","status":"verified"})", "error: missing field `expire_at`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both<TaggedStub>(c.input), c.result) << c.input;
  EXPECT_EQ(strip_position(text_error<TaggedStub>(R"({"object":"verification_other","object":"verification_other"})")),
            "duplicate field `object`");
}

TEST(RecordRulesTest, NumbersAndText) {
  const std::string head = R"({"signed_value":)";
  const std::string rest = R"(,"unsigned_value":0,"meta":{},"ratio":1})";
  struct Case {
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"3.0", "invalid type: floating point `3.0`, expected i64"},
      {"3e0", "invalid type: floating point `3.0`, expected i64"},
      {R"("3")", "invalid type: string \"3\", expected i64"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"9223372036854775807", ""},
      {"-9223372036854775808", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip_position(text_error<Numbers>(head + c.value + rest)), c.error) << c.value;
  EXPECT_EQ(tree_error<Numbers>(R"({"signed_value":0,"unsigned_value":-1,"meta":{},"ratio":1})"),
            "invalid value: integer `-1`, expected u64");
  for (const char* v : {"0", "-1", "9223372036854775807", "-9223372036854775808"}) {
    std::string text = head + v + R"(,"unsigned_value":18446744073709551615,"meta":{},"ratio":1.5})";
    EXPECT_EQ(read_both<Numbers>(text), text);
  }

  // Non-negative integers are written unsigned, so a written tree equals a read one.
  Numbers n;
  n.signed_value = 5;
  EXPECT_TRUE(codec::encode(n)["signed_value"].is_number_unsigned());
  n.signed_value = -5;
  EXPECT_FALSE(codec::encode(n)["signed_value"].is_number_unsigned());

  // 127 levels read, 128 fail.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  std::string ok = R"({"status":"verified","expire_at":1,"extra":)" + nested(126) + "}";
  EXPECT_EQ(text_error<Probe>(ok), "");
  std::string deep = R"({"status":"verified","expire_at":1,"extra":)" + nested(127) + "}";
  EXPECT_EQ(strip_position(text_error<Probe>(deep)), "recursion limit exceeded");

  EXPECT_EQ(strip_position(text_error<Probe>(R"({"status":"verified")")), "EOF while parsing an object");
  EXPECT_EQ(strip_position(text_error<Probe>(R"({"status":"verified",})")), "trailing comma");
  EXPECT_EQ(strip_position(text_error<Probe>(R"({"status":"verified","expire_at":1} x)")), "trailing characters");

  // Escapes on writing: controls in lower-case hex, "/" and non-ASCII raw.
  Probe p;
  p.label = std::string("a\x1f/\xc3\xa9\"\\\n");
  EXPECT_EQ(codec::to_json_text(p), "{\"status\":\"unverified\",\"expire_at\":null,\"label\":\"a\\u001f/\xc3\xa9\\\"\\\\\\n\"}");
  // Tree then text gives the writer's bytes, and the text writer gives them without the tree.
  EXPECT_EQ(codec::dump(codec::encode(p)), codec::to_json_text(p));
  for (const char* label : {"plain", "\x7f\x01\x08\x0c\r\t", "bad \xff\xc3 utf-8", "\xe2\x82\xac"}) {
    p.label = label;
    p.note = ThreeState<std::string>(label);
    p.extra = Json::parse(R"({"f":1.5,"g":-0.0,"h":[1e300,-3,18446744073709551615],"s":"x\u0001"})");
    EXPECT_EQ(codec::to_record_text(p), codec::dump(codec::encode(p))) << label;
  }
  Numbers m;
  m.meta = {{"k", Json::parse(R"({"b":[true,null],"a":"\u00e9"})")}, {"\xff", 1}};
  m.ratio = 0.1;
  m.channel = ProbeChannel::kUnknown;
  EXPECT_EQ(codec::to_record_text(m), codec::dump(codec::encode(m)));
  m.meta.erase("\xff");
  EXPECT_EQ(codec::to_record_text(m), codec::dump(codec::encode(m)));
}

TEST(RecordRulesTest, JsonEqualityIgnoresMemberOrderNotNumberForms) {
  EXPECT_TRUE(codec::json_equal(Json::parse(R"({"a":1,"b":[1,{"c":null,"d":"x"}]})"),
                                Json::parse(R"({"b":[1,{"d":"x","c":null}],"a":1})")));
  EXPECT_FALSE(codec::json_equal(Json::parse("1"), Json::parse("1.0")));
  EXPECT_FALSE(codec::json_equal(Json::parse("[1,2]"), Json::parse("[2,1]")));
  EXPECT_FALSE(codec::json_equal(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":1})")));
  EXPECT_FALSE(codec::json_equal(Json::parse("-1"), Json(static_cast<uint64_t>(1))));
  Numbers a = codec::from_record_text<Numbers>(R"({"signed_value":1,"unsigned_value":1,"meta":{"x":{"p":1,"q":2}},"ratio":1})");
  Numbers b = codec::from_record_text<Numbers>(R"({"signed_value":1,"unsigned_value":1,"meta":{"x":{"q":2,"p":1}},"ratio":1})");
  EXPECT_TRUE(codec::fields_equal(a, b));
  b.meta["x"]["p"] = 1.0;
  EXPECT_FALSE(codec::fields_equal(a, b));
}

TEST(RecordRulesTest, DiagnosticTextRedactsSecrets) {
  auto p = codec::from_record_text<Probe>(R"({"status":"","expire_at":null,"label":"a\"b","note":null})");
  EXPECT_EQ(codec::debug_text(p),
            R"(Probe { status: Empty, expire_at: None, label: Some("a\"b"), note: Some(None), extra: None })");
  Secret s{"eyJhbGciOi.secret.sig", "h"};
  std::string text = codec::debug_text(s);
  EXPECT_EQ(text, R"(Secret { jwt: <redacted, 21 bytes>, hint: Some("h") })");
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(codec::to_json_text(s), R"({"jwt":"eyJhbGciOi.secret.sig","hint":"h"})");  // writers unchanged
}

}  // namespace
}  // namespace vornelith
