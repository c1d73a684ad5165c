#include <gtest/gtest.h>

#include "common/yaml.hpp"

namespace vornelith {
namespace {

using codec::Json;

TEST(YamlTest, ScalarsResolveByTheCoreSchema) {
  auto doc = yaml::parse(
      "a: ~\nb: null\nc:\nd: 'null'\ne: yes\nf: TRUE\ng: 60\nh: 1.5\ni: 0x1F\nj: \"60\"\nk: !!str 12\nl: -7\n"
      "m: 1e3\nn: mod+shift\n");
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
}

TEST(YamlTest, EmitterRoundTripsAwkwardText) {
  Json v = Json::object();
  const char* texts[] = {" ", "`", "\\", "mod+shift", "null", "~", "true", "yes", "60", "1.5", "", "a: b", "# x",
                         "- item", "line\nbreak", "tab\there", "'single'", "\"double\"", "ünïcode", "0x10", ".inf",
                         "trailing ", "{braces}", "[list]", "*star", "&amp", "!bang", "%pct", "@at", "a #b"};
  int i = 0;
  for (const char* t : texts) v["k" + std::to_string(i++)] = t;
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
