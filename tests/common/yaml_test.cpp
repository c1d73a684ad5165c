#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "common/yaml.hpp"

namespace vornelith {
namespace {

using codec::Json;

TEST(YamlTest, ScalarsResolveByTheCoreSchema) {
  auto doc = yaml::parse(
      "a: ~\nb: null\nc:\nd: 'null'\ne: yes\nf: TRUE\ng: 60\nh: 1.5\ni: 0x1F\nj: \"60\"\nk: !!str 12\nl: -7\n"
      "m: 1e3\nn: mod+shift\no: 0o7777777777777777777777777\np: 0xFFFFFFFFFFFFFFFFFFFF\n");
  const Json& r = *doc.root;
  EXPECT_TRUE(r["a"].is_null());
  EXPECT_TRUE(r["b"].is_null());
  EXPECT_TRUE(r["c"].is_null());
  EXPECT_EQ(r["d"], "null");
  EXPECT_EQ(r["e"], "yes");
  EXPECT_EQ(r["f"], true);
  EXPECT_EQ(r["g"], 60);
  EXPECT_EQ(r["h"], 1.5);
  EXPECT_EQ(r["i"], 31);
  EXPECT_EQ(r["j"], "60");
  EXPECT_EQ(r["k"], "12");
  EXPECT_EQ(r["l"], -7);
  EXPECT_TRUE(r["m"].is_number_float());
  EXPECT_EQ(r["n"], "mod+shift");
  // Long plain scalars that look like numbers up to their last character, read and written.
  for (const std::string& text : {std::string(1 << 20, '1') + "x", std::string(1 << 20, '1') + ".5",
                                  "." + std::string(1 << 20, '5') + "e"}) {
    auto long_doc = yaml::parse("a: " + text + "\n");
    const Json& a = (*long_doc.root)["a"];
    if (text.back() == '5') {
      EXPECT_TRUE(a.is_number_float());
    }
    else EXPECT_EQ(a, text);
    EXPECT_EQ((*yaml::parse(yaml::emit(Json::object({{"a", text}}))).root)["a"], text);
  }
  // Beyond 64 bits an integer reads as the nearest float, whatever its base.
  EXPECT_EQ(r["o"], std::ldexp(1.0, 75));
  EXPECT_EQ(r["p"], std::ldexp(1.0, 80));
}

TEST(YamlTest, DocumentsAnchorsAndFaults) {
  EXPECT_FALSE(yaml::parse("").has_document);
  EXPECT_FALSE(yaml::parse("# only a comment\n\n").has_document);
  auto lone = yaml::parse("---\n");
  EXPECT_TRUE(lone.has_document);
  EXPECT_TRUE(lone.root_empty);
  EXPECT_FALSE(yaml::parse("~\n").root_empty);

  auto aliased = yaml::parse("base: &b {x: 1}\ncopy: *b\n");
  EXPECT_EQ((*aliased.root)["copy"]["x"], 1);

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"a: 1\na: 2\n", "duplicate field `a` at line 2 column 1"},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported at line 2 column 1"},
  };
  for (const auto& c : cases) {
    try {
      yaml::parse(c.text);
      ADD_FAILURE() << c.text;
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(yaml::parse("a: [1, 2\n"), codec::DecodeError);

  // A wide mapping keeps its order, and a key repeated at its end is still found.
  std::string wide;
  for (int i = 20000; i > 0; --i) wide += fmt::format("k{}: {}\n", i, i);
  auto wide_doc = yaml::parse(wide);
  ASSERT_EQ(wide_doc.root->size(), 20000u);
  EXPECT_EQ(wide_doc.root->begin().key(), "k20000");
  EXPECT_EQ((*wide_doc.root)["k1"], 1);
  EXPECT_EQ(yaml::emit(*wide_doc.root), wide);
  EXPECT_THROW(yaml::parse(wide + "k20000: 0\n"), codec::DecodeError);

  // Text is UTF-8: a UTF-8 byte-order mark is allowed, another encoding's is not taken as a hint.
  EXPECT_EQ((*yaml::parse("\xEF\xBB\xBF" "a: 1\n").root)["a"], 1);
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("a: 1\n")) utf16 += {c, '\0'};
  EXPECT_THROW(yaml::parse(utf16), codec::DecodeError);
  EXPECT_THROW(yaml::parse("a: \xFF\n"), codec::DecodeError);
}

TEST(YamlTest, EmitterRoundTripsAwkwardText) {
  Json v = Json::object();
  const char* texts[] = {" ", "`", "\\", "mod+shift", "null", "~", "true", "yes", "60", "1.5", "", "a: b", "# x",
                         "- item", "line\nbreak", "tab\there", "'single'", "\"double\"", "ünïcode", "0x10", ".inf",
                         "trailing ", "{braces}", "[list]", "*star", "&amp", "!bang", "%pct", "@at", "a #b",
                         // A reader refuses C1 controls and U+FFFE/U+FFFF, and takes U+0085, U+2028
                         // and U+2029 as line breaks and U+FEFF as a byte-order mark.
                         "a\u0080b", "\u009f", "a\u0085b", "a\u2028b", "\u2029", "\ufeffa", "a\ufffe", "\uffff",
                         "\u00a0a\u00a0", "\U0001F600"};
  int i = 0;
  for (const char* t : texts) {
    v["k" + std::to_string(i++)] = t;
    v[t] = i;  // and the same text as a key
  }
  // A key longer than a reader takes on one line with its colon.
  const std::string long_key(3000, 'k');
  v[long_key] = Json::object({{long_key + "2", Json::array({long_key})}});
  v["items"] = Json::array({Json::object({{long_key, 1}, {"b", 2}})});
  v["float"] = 60.0;
  v["int"] = 60;
  v["list"] = Json::array({"a", Json::object({{"name", "x"}, {"n", 1}}), Json::array({1, 2})});
  v["empty_map"] = Json::object();
  v["empty_list"] = Json::array();
  v["nested"] = Json::object({{"inner", Json::object({{"deep", false}})}});
  std::string text = yaml::emit(v);
  auto back = yaml::parse(text);
  EXPECT_EQ(*back.root, v) << text;
  EXPECT_TRUE((*back.root)["float"].is_number_float());
}

}  // namespace
}  // namespace vornelith

namespace vornelith {
namespace {

struct Inner {
  std::string text;
  std::optional<uint32_t> size;
  static constexpr std::string_view kRecordName = "Inner";
  static constexpr auto fields() {
    using codec::field, codec::kDefault;
    return codec::field_list(field("text", &Inner::text, kDefault), field("size", &Inner::size, kDefault));
  }
};

struct Outer {
  std::string a, b, c, d, e;
  Inner inner;
  std::vector<std::string> list{"x"};
  std::map<std::string, Inner> map{{"k", {}}};
  bool flag = false;
  static constexpr std::string_view kRecordName = "Outer";
  static constexpr auto fields() {
    using codec::field, codec::kDefault;
    return codec::field_list(field("a", &Outer::a, kDefault), field("b", &Outer::b, kDefault),
                           field("c", &Outer::c, kDefault), field("d", &Outer::d, kDefault),
                           field("e", &Outer::e, kDefault), field("inner", &Outer::inner, kDefault),
                           field("list", &Outer::list, kDefault), field("map", &Outer::map, kDefault),
                           field("flag", &Outer::flag, kDefault));
  }
};

TEST(YamlTest, PlainScalarsReadAsTheirTextWhereTextIsExpected) {
  auto doc = yaml::parse("a: 5\nb: ~\nc:\nd: TRUE\ne: &n 0x10\ninner: {text: *n, size: ~}\nlist:\nmap:\n");
  Outer o = yaml::decode_document<Outer>(doc);
  EXPECT_EQ(o.a, "5");
  EXPECT_EQ(o.b, "~");
  EXPECT_EQ(o.c, "");
  EXPECT_EQ(o.d, "TRUE");
  EXPECT_EQ(o.e, "0x10");
  EXPECT_EQ(o.inner.text, "0x10") << "an alias keeps its anchor's text";
  EXPECT_FALSE(o.inner.size.has_value());
  EXPECT_TRUE(o.list.empty());
  EXPECT_TRUE(o.map.empty());

  // The empty scalar stands for an empty record; no other null does, and JSON keeps its types.
  EXPECT_NO_THROW(yaml::decode_document<Outer>(yaml::parse("inner:\n")));
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"inner: ~\n", "invalid type: null, expected struct Inner at line 1 column 8"},
      {"inner: ''\n", "invalid type: string \"\", expected struct Inner at line 1 column 8"},
      {"list: null\n", "invalid type: null, expected a sequence at line 1 column 7"},
      {"flag:\n", "invalid type: null, expected a boolean at line 1 column 6"},
      {"flag: yes\n", "invalid type: string \"yes\", expected a boolean at line 1 column 7"},
  };
  for (const auto& c : cases) {
    try {
      yaml::decode_document<Outer>(yaml::parse(c.text));
      ADD_FAILURE() << c.text;
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
  EXPECT_THROW(codec::from_json_text<Outer>(R"({"a": 5})"), codec::DecodeError);
  // Keys are matched by their text as written.
  auto keys = yaml::parse("1.0: a\n~: b\n0x1: c\n");
  EXPECT_EQ((*keys.root)["1.0"], "a");
  EXPECT_EQ((*keys.root)["~"], "b");
  EXPECT_EQ((*keys.root)["0x1"], "c");
}

TEST(YamlTest, AliasExpansionIsBounded) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i)
    text += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i,
                        i - 1);
  EXPECT_THROW(yaml::parse(text), codec::DecodeError);

  // Few nodes, but each alias copies a long text.
  std::string copies = "a: &a \"" + std::string(50'000, 'x') + "\"\nb: [";
  for (int i = 0; i < 1000; ++i) copies += "*a, ";
  EXPECT_THROW(yaml::parse(copies + "]\n"), codec::DecodeError);
  std::string keys = "a: &a {\"" + std::string(50'000, 'k') + "\": 1}\nb: [";
  for (int i = 0; i < 1000; ++i) keys += "*a, ";
  EXPECT_THROW(yaml::parse(keys + "]\n"), codec::DecodeError);
  // A few copies are fine.
  auto few = yaml::parse("a: &a \"" + std::string(50'000, 'x') + "\"\nb: [*a, *a, *a]\n");
  EXPECT_EQ((*few.root)["b"][2], std::string(50'000, 'x'));
}

TEST(JsonTest, LastDuplicateWinsOnlyWhenAsked) {
  EXPECT_THROW(codec::parse_json(R"({"a": 1, "a": 2})"), codec::DecodeError);
  auto doc = codec::parse_json(R"({"a": 1, "b": [true], "a": {"c": 2}})", {.last_duplicate_wins = true});
  EXPECT_EQ(*doc.root, Json::parse(R"({"a": {"c": 2}, "b": [true]})"));
}

TEST(JsonTest, PositionsStopAtTheDepthAsked) {
  const std::string text = R"({"id": "x", "params": {"deep": [1, "two"]}})";
  // The message for reading the node as an integer.
  auto message = [&](codec::ParseOptions options, const std::function<const Json&(const Json&)>& pick) {
    auto doc = codec::parse_json(text, options);
    try {
      codec::decode<uint64_t>(pick(*doc.root));
    } catch (const codec::DecodeError& e) {
      return doc.with_position(e);
    }
    return std::string("decoded");
  };
  auto id = [](const Json& root) -> const Json& { return root["id"]; };
  auto params = [](const Json& root) -> const Json& { return root["params"]; };
  auto deep = [](const Json& root) -> const Json& { return root["params"]["deep"][1]; };
  EXPECT_EQ(message({}, deep), "invalid type: string \"two\", expected u64 at line 1 column 40");
  EXPECT_EQ(message({.position_depth = 1}, deep), "invalid type: string \"two\", expected u64");
  EXPECT_EQ(message({.position_depth = 1}, id), "invalid type: string \"x\", expected u64 at line 1 column 10");
  EXPECT_EQ(message({.position_depth = 1}, params), "invalid type: map, expected u64 at line 1 column 42");
  EXPECT_EQ(message({.position_depth = 0}, id), "invalid type: string \"x\", expected u64");
}

}  // namespace
}  // namespace vornelith

namespace vornelith {
namespace {

struct Pair {
  std::string a;
  std::string b;
  static constexpr bool kArrayForm = true;
  static constexpr std::string_view kRecordName = "Pair";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("a", &Pair::a), field("b", &Pair::b));
  }
};

TEST(YamlTest, RecordsTakeTheirArrayFormFromJsonOnly) {
  EXPECT_EQ(codec::from_json_text<Pair>(R"(["x", "y"])").b, "y");
  try {
    yaml::decode_document<Pair>(yaml::parse("[x, y]\n"));
    ADD_FAILURE() << "accepted";
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid type: sequence, expected struct Pair at line 1 column 1");
  }
}

}  // namespace
}  // namespace vornelith
