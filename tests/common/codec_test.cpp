/*
 * Checks the JSON codec by passing small records through it in both directions and comparing
 * output and error messages word for word. A record describes itself through fields(), which ties
 * JSON keys to members and sets what may be missing or left out, while an enum gets its names from
 * a kEnumNames specialisation. Decoding from text reports line and column; decoding from a value
 * tree has no positions to report. The tests share these types but no changing state, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <map>

#include "common/codec.hpp"

namespace vornelith {

enum class Mode { Local, Remote, Hybrid };

namespace codec {
// Must stand before the first use of Mode in the codec, as a specialisation has to be declared
// before it would be instantiated. The order here is also the order in which the unknown-variant
// message lists the names.
template <>
inline constexpr std::array kEnumNames<Mode> = {std::pair{Mode::Local, std::string_view("local")},
                                                std::pair{Mode::Remote, std::string_view("remote")},
                                                std::pair{Mode::Hybrid, std::string_view("hybrid")}};
}

namespace {

// The 16-bit port gives the range cases their limit: 8080 fits, while 70000 and -1 are refused.
struct Inner {
  uint16_t port = 0;
  static constexpr auto fields() { return codec::field_list(codec::field("port", &Inner::port)); }
};

struct Sample {
  std::string zeta;
  std::optional<std::string> alpha;
  Mode mode = Mode::Local;
  std::vector<Inner> items;
  // A default other than zero shows that a missing key keeps the member's initial value instead of
  // clearing it.
  int64_t count = 7;
  bool flag = false;
  double ratio = 0;
  // Appears in messages, as in "expected struct Sample".
  static constexpr std::string_view kRecordName = "Sample";
  static constexpr auto fields() {
    using codec::field;
    // A field without a flag must be present, unless it is optional like alpha. kDefault lets it
    // be missing on reading but still writes it, as with a ratio of 0.0; kSkipDefault also leaves
    // it out of the output while it equals its default.
    return codec::field_list(field("zeta", &Sample::zeta), field("alpha", &Sample::alpha),
                           field("mode", &Sample::mode), field("items", &Sample::items, codec::kDefault),
                           field("count", &Sample::count, codec::kSkipDefault), field("flag", &Sample::flag),
                           field("ratio", &Sample::ratio, codec::kDefault));
  }
};

TEST(CodecTest, WritesKeysInDeclarationOrder) {
  Sample s;
  s.zeta = "z";
  s.mode = Mode::Hybrid;
  s.items = {{8080}};
  // The count is missing here because it is still 7; alpha has no skip flag, so it appears as
  // null.
  EXPECT_EQ(codec::to_json_text(s),
            R"({"zeta":"z","alpha":null,"mode":"hybrid","items":[{"port":8080}],"flag":false,"ratio":0.0})");
  // A value other than the default has to be written, or the record would come back with 7.
  s.count = 3;
  auto back = codec::from_json_text<Sample>(codec::to_json_text(s));
  EXPECT_EQ(back.count, 3);
  EXPECT_EQ(back.items.at(0).port, 8080);
  EXPECT_EQ(back.mode, Mode::Hybrid);
}

TEST(CodecTest, ReadsWithDefaultsAndNullAsAbsent) {
  // The unknown key "extra" is ignored, and the absent count, items and ratio keep their defaults.
  auto s = codec::from_json_text<Sample>(R"({"zeta":"a","alpha":null,"mode":"local","flag":true,"extra":[1]})");
  EXPECT_EQ(s.zeta, "a");
  EXPECT_FALSE(s.alpha.has_value());
  EXPECT_EQ(s.count, 7);
  EXPECT_TRUE(s.items.empty());
  EXPECT_TRUE(s.flag);
}

TEST(CodecTest, BadInputGivesSerdeMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The column is where reading stood when the fault showed. A missing field is known at the
  // closing brace, the 27th character of the first text; a repeated key at the end of its second
  // name, column 18. Columns start again after a newline, and empty input gives column 0.
  const Case cases[] = {
      {R"({"zeta":"a","mode":"local"})", "missing field `flag` at line 1 column 27"},
      {R"({"zeta":"a","zeta":"b"})", "duplicate field `zeta` at line 1 column 18"},
      {R"({"zeta":5,"mode":"local","flag":true})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"zeta":"a","mode":"lan","flag":true})",
       "unknown variant `lan`, expected one of `local`, `remote`, `hybrid` at line 1 column 24"},
      {"{\"zeta\":\"a\",\"mode\":\"local\",\n\"flag\":\"yes\"}",
       "invalid type: string \"yes\", expected a boolean at line 2 column 12"},
      {R"({"zeta":"a","mode":"local","flag":true,"items":[{"port":70000}]})",
       "invalid value: integer `70000`, expected u16 at line 1 column 61"},
      {R"({"zeta":"a","mode":"local","flag":true,"items":[{"port":-1}]})",
       "invalid value: integer `-1`, expected u16 at line 1 column 58"},
      {R"({"zeta":"a","mode":"local","flag":true,"count":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 50"},
      {R"({"zeta":"a","mode":"local","flag":true,"items":{}})",
       "invalid type: map, expected a sequence at line 1 column 49"},
      {R"(["zeta"])", "invalid type: sequence, expected struct Sample at line 1 column 8"},
      {R"({"items":[{"port":"x"}],"zeta":"a","mode":"local","flag":true})",
       "invalid type: string \"x\", expected u16 at line 1 column 21"},
      // Quoted values read as serde writes them, and a NUL in one no longer cuts the message short.
      {"{\"zeta\":\"a\",\"mode\":\"local\",\"flag\":\"say \\\"hi\\\"\\\\\\n\\u0000\\u001b!\"}",
       "invalid type: string \"say \\\"hi\\\"\\\\\\n\\0\\u{1b}!\", expected a boolean at line 1 column 63"},
      {R"({"zeta":"a",})", "trailing comma at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"zeta":"a"} x)", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      codec::from_json_text<Sample>(c.text);
      // Unlike FAIL(), this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(CodecTest, OneOfFollowsTheCountOfNames) {
  EXPECT_EQ(codec::one_of({"a"}), "expected `a`");
  EXPECT_EQ(codec::one_of({"a", "b"}), "expected `a` or `b`");
  EXPECT_EQ(codec::one_of({"a", "b", "c"}), "expected one of `a`, `b`, `c`");
}

TEST(CodecTest, ValueTreeDecodingCarriesNoPosition) {
  // A value tree keeps no text offsets, so the same fault as in the first text case is reported
  // without "at line".
  codec::Json j = {{"zeta", "a"}, {"mode", "local"}};
  try {
    codec::decode<Sample>(j);
    FAIL();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "missing field `flag`");
  }
}

TEST(CodecTest, ErrorsCarryThePathToTheFailure) {
  struct Case {
    const char* text;
    const char* path;
  };
  // A wrong value is named down to its key, as in items[1].port. A missing field has no value to
  // point at, so the path stops at the record that lacks it, and is empty for the outermost one.
  const Case cases[] = {
      {R"({"zeta":"a","mode":"local","flag":true,"items":[{"port":1},{"port":"x"}]})", "items[1].port"},
      {R"({"zeta":"a","mode":"local","flag":true,"items":[{"port":1},{}]})", "items[1]"},
      {R"({"zeta":"a","mode":"local"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      codec::from_json_text<Sample>(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(e.path, c.path);
      // With an empty path the message stands alone, without a leading colon.
      EXPECT_EQ(e.with_path(), e.path.empty() ? std::string(e.what()) : e.path + ": " + e.what());
    }
  }
}

// JSON has no NaN or infinity: only finite numbers read into a float, so whatever reads can be
// written as JSON and read back.
TEST(CodecTest, FloatsReadOnlyWhenFiniteInTheirType) {
  // The cases hold values instead of text because JSON text has no way to spell these numbers.
  struct Case {
    codec::Json value;
    const char* message;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "invalid value: floating point `nan`, expected a finite f64"},
      {std::numeric_limits<double>::infinity(), "invalid value: floating point `inf`, expected a finite f64"},
      {-std::numeric_limits<double>::infinity(), "invalid value: floating point `-inf`, expected a finite f64"},
  };
  for (const auto& c : cases) {
    codec::Json record = {{"zeta", "a"}, {"mode", "local"}, {"flag", true}, {"ratio", c.value}};
    try {
      codec::decode<Sample>(record);
      ADD_FAILURE() << c.message;
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(e.with_path(), std::string("ratio: ") + c.message);
    }
  }
  // The finite check also reaches the elements of a list: 1.0 passes and the NaN after it is
  // refused.
  EXPECT_THROW(codec::decode<std::vector<double>>(codec::Json::array({1.0, cases[0].value})), codec::DecodeError);
  try {
    // 1e300 is finite as a double but far above the largest float, about 3.4e38, so it would
    // become infinity in the target type. The limit is that of the type read into, hence f32 in
    // the message.
    codec::decode<float>(codec::Json(1e300));
    ADD_FAILURE();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid value: floating point `1e+300`, expected a finite f32");
  }
  // -1.5 is exact in binary, so comparing with == is sound here.
  EXPECT_EQ(codec::decode<float>(codec::Json(-1.5)), -1.5f);
  EXPECT_EQ(codec::decode<double>(codec::Json(std::numeric_limits<double>::max())), std::numeric_limits<double>::max());
  // Close to the top of the double range, so the written text must carry enough digits to read
  // back as the very same number.
  Sample s = codec::decode<Sample>({{"zeta", "a"}, {"mode", "local"}, {"flag", true}, {"ratio", 1e308}});
  EXPECT_EQ(codec::from_json_text<Sample>(codec::to_json_text(s)).ratio, 1e308);
}

TEST(CodecTest, StringsAreStrictUtf8AndOutputIsValid) {
  EXPECT_THROW(codec::parse_json("\"\xff\""), codec::DecodeError);
  EXPECT_THROW(codec::parse_json(R"("\ud800")"), codec::DecodeError);
  // The two halves combine to one code point: 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, which
  // takes four bytes in UTF-8.
  EXPECT_EQ(*codec::parse_json(R"("\ud83d\ude00")").root, "\xF0\x9F\x98\x80");
  Sample s;
  s.zeta = "bad\xff";
  // Writing is lenient where reading is strict: the bad byte becomes U+FFFD, the bytes EF BF BD,
  // instead of raising an error.
  EXPECT_NE(codec::to_json_text(s).find("bad\xEF\xBF\xBD"), std::string::npos);
}

TEST(CodecTest, LargeIntegersKeepTheirRange) {
  // The values are 2^64 - 1, -2^63 and 2^64. The last is one too large for the unsigned type, so
  // it is kept as a floating point number.
  auto doc = codec::parse_json("[18446744073709551615, -9223372036854775808, 18446744073709551616]");
  EXPECT_EQ(codec::decode<uint64_t>((*doc.root)[0]), 18446744073709551615ull);
  EXPECT_EQ(codec::decode<int64_t>((*doc.root)[1]), INT64_MIN);
  EXPECT_TRUE((*doc.root)[2].is_number_float());
  // 2^64 - 1 does not fit a signed 64-bit integer and must be refused, not wrapped round to -1.
  EXPECT_THROW(codec::decode<int64_t>((*doc.root)[0]), codec::DecodeError);
}

TEST(CodecTest, WideObjectsKeepTheirOrder) {
  // Wide objects are built by appending; their keys stay distinct and in order.
  constexpr int kKeys = 20000;
  std::string text = "{";
  std::map<std::string, int> map;
  codec::OrderedMap<int> ordered;
  // Counting down makes insertion order differ from sorted order: the document and the ordered map
  // start with k20000, the std::map with k1.
  for (int i = kKeys; i > 0; --i) {
    text += fmt::format("{}\"k{}\":{}", i == kKeys ? "" : ",", i, i);
    map.emplace(fmt::format("k{}", i), i);
    ordered.emplace_back(fmt::format("k{}", i), i);
  }
  auto doc = codec::parse_json(text + "}");
  ASSERT_EQ(doc.root->size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(doc.root->begin().key(), fmt::format("k{}", kKeys));
  EXPECT_EQ((*doc.root)["k1"], 1);
  EXPECT_EQ(codec::encode(ordered), *doc.root);
  EXPECT_EQ(codec::encode(map).begin().key(), "k1");
  EXPECT_EQ(codec::encode(map).size(), static_cast<size_t>(kKeys));
  // The text was left without its closing brace, so a second "k7" can be added here; a repeated
  // key must be noticed among 20000 others too.
  EXPECT_THROW(codec::parse_json(text + ",\"k7\":0}"), codec::DecodeError);
  // Keys made valid UTF-8 alike stay one member: the first place, the last value.
  EXPECT_EQ(codec::dump(codec::encode(codec::OrderedMap<int>{{"a\xff", 1}, {"b", 2}, {"a\xfe", 3}})),
            "{\"a\xEF\xBF\xBD\":3,\"b\":2}");
}

// Unlike Sample, this record can also be read from an array, which kArrayForm switches on.
// Positions then follow the order in fields().
struct Branches {
  std::optional<std::string> development;
  std::optional<std::string> legacy;
  std::string label;
  bool shared = false;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "Branches";
  static void no_dash(std::string_view name, const std::optional<std::string>& v) {
    // The emptiness test must come before front(), which is undefined on an empty string. An
    // absent or empty name passes.
    if (v && !v->empty() && v->front() == '-') throw codec::DecodeError("bad `" + std::string(name) + "`");
  }
  static constexpr auto fields() {
    using codec::field;
    // "base" is a second name for reading; output uses "development" and omits it when empty. The
    // legacy field is read but not written, and shared may be missing because it has a default.
    return codec::field_list(
        field("development", &Branches::development, codec::kSkipNone).also_read_as("base").checked_by(&no_dash),
        field("legacy", &Branches::legacy, codec::kReadOnly), field("label", &Branches::label),
        field("shared", &Branches::shared, codec::kSkipDefault));
  }
};

TEST(CodecTest, SecondNamesChecksReadOnlyFieldsAndArrayForm) {
  auto b = codec::from_json_text<Branches>(R"({"base":"dev","legacy":"x","label":"L"})");
  EXPECT_EQ(b.development, "dev");
  EXPECT_EQ(b.legacy, "x");
  EXPECT_EQ(codec::to_json_text(b), R"({"development":"dev","label":"L"})");

  // The null keeps legacy's place, so "L" lands in label. The fourth element may be left off,
  // which leaves shared false.
  auto a = codec::decode<Branches>(codec::Json::parse(R"(["main", null, "L"])"));
  EXPECT_EQ(a.development, "main");
  EXPECT_EQ(a.label, "L");
  EXPECT_FALSE(a.shared);
  EXPECT_TRUE(codec::decode<Branches>(codec::Json::parse(R"(["m", null, "L", true])")).shared);

  struct Case {
    const char* text;
    const char* message;
  };
  // Both names fill one field, so the pair is a duplicate, reported under the main name. Two
  // elements are too few because label has no default; a fifth has no field to go to. The dash
  // check gives a position in both forms.
  const Case cases[] = {
      {R"({"base":"a","development":"b","label":"L"})", "duplicate field `development` at line 1 column 29"},
      {R"({"development":"-x","label":"L"})", "bad `development` at line 1 column 19"},
      {R"(["-x", null, "L"])", "bad `development` at line 1 column 5"},
      {R"(["a", null])", "invalid length 2, expected struct Branches with 4 elements at line 1 column 11"},
      {R"(["a", null, "L", false, 1])", "invalid length 5, expected fewer elements in array at line 1 column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      codec::from_json_text<Branches>(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(CodecTest, PairsAreTwoElementArrays) {
  using Range = std::optional<std::pair<uint32_t, uint32_t>>;
  // The outer braces build the optional and the inner ones the pair; an empty optional is written
  // as null.
  EXPECT_EQ(codec::to_json_text(Range{{3, 7}}), "[3,7]");
  EXPECT_EQ(codec::to_json_text(Range{}), "null");
  // 4294967295 is 2^32 - 1, the largest value the second element can hold.
  EXPECT_EQ(codec::from_json_text<Range>("[0,4294967295]"), (std::pair<uint32_t, uint32_t>{0, 4294967295u}));
  // A wrong length is reported at the closing bracket, column 3 for "[1]", and a bad element at
  // its own end, column 5 for "[1,-2]".
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "invalid length 1, expected a tuple of size 2 at line 1 column 3"},
      {"[1,2,3]", "invalid length 3, expected a tuple of size 2 at line 1 column 7"},
      {"{}", "invalid type: map, expected a tuple of size 2 at line 1 column 2"},
      {"[1,-2]", "invalid value: integer `-2`, expected u32 at line 1 column 5"},
  };
  for (const auto& [text, message] : cases) {
    try {
      codec::from_json_text<Range>(text);
      ADD_FAILURE() << text << " accepted";
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace vornelith
