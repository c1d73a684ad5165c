// The argument records of the excavator_add and create_issue tools, decoded as tool calls bring them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "issues/tool_params.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;

// Runs one decoder over JSON text and returns the message of the InvalidToolParams it throws, or
// "(decoded)" when nothing is thrown, so input that is wrongly accepted shows as a plain text
// mismatch. An exception of another type leaves the helper and fails the test.
template <class F>
std::string failure(F decode, const std::string& text) {
  try {
    decode(Json::parse(text));
  } catch (const InvalidToolParams& e) {
    return e.what();
  }
  return "(decoded)";
}

TEST(ToolParamsTest, ExcavatorAddDecodesObjectsAndFullArrays) {
  auto p = decode_excavator_add_params(Json::parse(
      R"({"directory":"/w","title":"t","description":"d","file":"a.rs","start_line":3,"severity":"high",)"
      R"("confidence":0,"extra":1})"));
  EXPECT_EQ(p.file, "a.rs");
  EXPECT_EQ(p.start_line, 3u);
  EXPECT_FALSE(p.end_line);
  // Zero is a real confidence and must not be mistaken for a field left out.
  EXPECT_EQ(p.confidence, 0);
  // The array form binds by position, so null in the sixth slot stands for an absent end_line,
  // while severity and confidence follow in slots seven and eight.
  auto a = decode_excavator_add_params(Json::parse(R"(["/w","t","d","a.rs",3,null,"low",100])"));
  EXPECT_EQ(a.confidence, 100);
  EXPECT_FALSE(a.end_line);

  auto decode = [](const Json& j) { return decode_excavator_add_params(j); };
  // Holds the required members except start_line and confidence, without braces, so a case adds
  // just the part it tests. The first case adds confidence alone and therefore misses start_line.
  const std::string base = R"("directory":"/w","title":"t","description":"d","file":"f","severity":"s")";
  struct Case {
    std::string json, message;
  };
  // The numbers lie just outside their types: 300 exceeds the 255 of a u8 and -1 is below a u32.
  // Arrays need exactly eight elements, and two and nine fail with different texts.
  for (const auto& c : std::vector<Case>{
           {"{" + base + R"(,"confidence":1})", "Invalid parameters: missing field `start_line`"},
           {"{" + base + R"(,"start_line":1,"confidence":300})",
            "Invalid parameters: invalid value: integer `300`, expected u8"},
           {"{" + base + R"(,"start_line":-1,"confidence":1})",
            "Invalid parameters: invalid value: integer `-1`, expected u32"},
           {R"({"directory":"/w","title":"t","description":null,"file":"f","start_line":1,"severity":"s","confidence":1})",
            "Invalid parameters: invalid type: null, expected a string"},
           {R"(["/w","t"])", "Invalid parameters: invalid length 2, expected struct ExcavatorAddParams with 8 elements"},
           {R"(["/w","t","d","f",1,null,"s",1,9])", "Invalid parameters: invalid length 9, expected fewer elements in array"},
           {R"("text")", "Invalid parameters: invalid type: string \"text\", expected struct ExcavatorAddParams"},
       }) {
    EXPECT_EQ(failure(decode, c.json), c.message) << c.json;
  }
}

TEST(ToolParamsTest, CreateIssueNeedsOnlyDirectoryAndTitle) {
  // A null description counts as absent, and the unknown key "labelz" is skipped whatever its
  // value, so it neither fails the call nor fills labels.
  auto p = decode_create_issue_params(Json::parse(R"({"directory":"/w","title":"t","description":null,"labelz":[1]})"));
  EXPECT_EQ(p.title, "t");
  EXPECT_FALSE(p.description);
  EXPECT_FALSE(p.labels);
  EXPECT_FALSE(p.custom_fields);
  auto q = decode_create_issue_params(
      Json::parse(R"({"directory":"/w","title":"t","labels":["a"],"custom_fields":{"z":1,"a":[2]}})"));
  EXPECT_EQ(q.labels, std::vector<std::string>{"a"});
  EXPECT_EQ(q.custom_fields->dump(), R"({"z":1,"a":[2]})");  // members in the order given

  auto decode = [](const Json& j) { return decode_create_issue_params(j); };
  EXPECT_EQ(failure(decode, R"({"directory":"/w"})"), "Invalid parameters: missing field `title`");
  EXPECT_EQ(failure(decode, R"({"directory":"/w","title":"t","custom_fields":[1]})"),
            "Invalid parameters: invalid type: sequence, expected a map");
  // Two values satisfy the object form, yet the array form still wants all eight slots, with null
  // for the optional ones.
  EXPECT_EQ(failure(decode, R"(["/w","t"])"),
            "Invalid parameters: invalid length 2, expected struct CreateIssueParams with 8 elements");
  // Priority is the sixth slot here, so reordering the record's fields would break this call.
  EXPECT_EQ(decode_create_issue_params(Json::parse(R"(["/w","t",null,null,null,"p",null,null])")).priority, "p");
}

}  // namespace
}  // namespace vornelith::issues
