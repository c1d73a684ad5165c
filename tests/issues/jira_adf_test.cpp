// Atlassian Document Format to text and back, and Jira field keys and values: tables of cases.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "issues/jira_adf.hpp"

namespace vornelith::issues::jira {
namespace {

using codec::Json;

TEST(AdfTest, FlattensDocumentsToText) {
  struct Case {
    const char* name;
    std::optional<std::string> json;  // none: no value at all
    std::string text;
  } cases[] = {
      {"no value", std::nullopt, ""},
      {"null", "null", ""},
      {"number", "5", ""},
      {"array", R"([{"type":"text","text":"x"}])", ""},
      {"plain string", R"("plain\ntext")", "plain\ntext"},
      {"object with text only", R"({"text":"t"})", "t"},
      {"content wins over text", R"({"text":"t","content":[{"type":"text","text":"c"}]})", "c"},
      {"content not an array", R"({"type":"doc","content":"x"})", ""},
      {"paragraphs, an empty one between",
       R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]},
           {"type":"paragraph","content":[]},{"type":"paragraph","content":[{"type":"text","text":"b"}]}]})",
       "a\nb"},
      {"hard break gives three line feeds",
       R"({"content":[{"type":"paragraph","content":[{"type":"text","text":"a"},{"type":"hardBreak"},
           {"type":"text","text":"b"}]}]})",
       "a\n\n\nb"},
      {"inline nodes each on a line",
       R"({"content":[{"type":"paragraph","content":[{"type":"text","text":"a"},
           {"type":"text","text":"b","marks":[{"type":"strong"}]}]}]})",
       "a\nb"},
      {"bullet and ordered lists",
       R"({"content":[{"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"one"}]}]},
           {"type":"listItem","content":[]}]},
           {"type":"orderedList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"two"}]}]}]}]})",
       "- one\n- \n* two"},
      {"nested list not indented",
       R"({"content":[{"type":"bulletList","content":[{"type":"listItem","content":[
           {"type":"paragraph","content":[{"type":"text","text":"a"}]},
           {"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"b"}]}]}]}]}]}]})",
       "- a\n- b"},
      {"list without content", R"({"content":[{"type":"bulletList"},{"type":"text","text":"x"}]})", "x"},
      {"empty code block", R"({"content":[{"type":"codeBlock","content":[]}]})", "```\n\n```"},
      {"code block without content vanishes", R"({"content":[{"type":"codeBlock"},{"type":"text","text":"x"}]})", "x"},
      {"code block", R"({"content":[{"type":"codeBlock","content":[{"type":"text","text":"int x;"}]}]})",
       "```\nint x;\n```"},
      {"mention-only paragraph dropped",
       R"({"content":[{"type":"paragraph","content":[{"type":"mention","attrs":{"id":"1"}}]},
           {"type":"heading","content":[{"type":"text","text":"H"}]}]})",
       "H"},
      {"node without a string type uses its content", R"({"content":[{"type":7,"content":[{"type":"text","text":"x"}]},{"content":[{"type":"text","text":"y"}]}]})",
       "x\ny"},
      {"text node without string text", R"({"content":[{"type":"text","text":1},{"type":"text","text":"z"}]})", "z"},
      {"non-object nodes", R"({"content":[1,"s",null,{"type":"text","text":"k"}]})", "k"},
  };
  for (const auto& c : cases) {
    std::optional<Json> value;
    if (c.json) value = Json::parse(*c.json);
    EXPECT_EQ(adf_to_text(value), c.text) << c.name;
  }
}

TEST(AdfTest, WrapsTextIntoOneParagraphAndReadsItBack) {
  EXPECT_EQ(codec::dump(text_to_adf("a\nb")),
            R"({"type":"doc","version":1,"content":[{"type":"paragraph","content":[{"type":"text","text":"a\nb"}]}]})");
  EXPECT_EQ(codec::dump(text_to_adf("")),
            R"({"type":"doc","version":1,"content":[{"type":"paragraph","content":[{"type":"text","text":""}]}]})");
  for (std::string text : {"", "one", "a\n\n\nb", "  spaced  ", "```\ncode\n```", "ünïcødé ✓", "\n"})
    EXPECT_EQ(adf_to_text(text_to_adf(text)), text) << text;
}

TEST(JiraFieldValuesTest, KeysMapOnlyTheNamedFour) {
  struct Case {
    std::string key, jira;
  } cases[] = {{"due_date", "duedate"},     {"Due_Date", "Due_Date"}, {"assignees", "assignee"},
               {"assignee", "assignee"},    {"fix_versions", "fixVersions"}, {"labels", "labels"},
               {"customfield_10010", "customfield_10010"}, {"priority", "priority"}};
  for (const auto& c : cases) EXPECT_EQ(jira_field_key(c.key), c.jira) << c.key;
}

TEST(JiraFieldValuesTest, SerialisesByValueType) {
  using T = FormFieldValueType;
  struct Case {
    std::string value;
    T type;
    std::string out;
  } cases[] = {
      {R"({"a":1})", T::Plain, R"({"a":1})"},
      {R"("x")", T::Plain, R"("x")"},
      {R"("10")", T::OptionId, R"({"id":"10"})"},
      {R"(["1",2,"3"])", T::OptionId, R"([{"id":"1"},{"id":"3"}])"},
      {R"([])", T::OptionId, R"([])"},
      {R"(null)", T::OptionId, R"(null)"},
      {R"({"id":"1"})", T::OptionId, R"({"id":"1"})"},
      {R"("v1")", T::OptionName, R"({"name":"v1"})"},
      {R"(["a",null])", T::OptionName, R"([{"name":"a"}])"},
      {R"(5)", T::OptionName, R"(5)"},
      {R"(true)", T::OptionName, R"(true)"},
      {R"("acc-1")", T::AccountId, R"({"accountId":"acc-1"})"},
      {R"(["a","b"])", T::AccountId, R"(["a","b"])"},
      {R"(7)", T::AccountId, R"(7)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codec::dump(serialize_jira_field_value(Json::parse(c.value), c.type)), c.out) << c.value;
}

TEST(JiraFieldValuesTest, ExtractsSimpleValues) {
  struct Case {
    std::string value;
    std::optional<std::string> out;  // as JSON text; none: no value
  } cases[] = {
      {"null", std::nullopt},
      {"true", "true"},
      {"1.5", "1.5"},
      {R"("s")", R"("s")"},
      {R"({"id":10010})", R"("10010")"},
      {R"({"id":"7","value":"Seven"})", R"("7")"},
      {R"({"accountId":"acc","id":"1"})", R"("acc")"},
      {R"({"accountId":5,"id":"x"})", R"("x")"},
      {R"({"id":null})", R"("null")"},
      {R"({"id":{"a":[1]}})", R"("{\"a\":[1]}")"},
      {R"({"value":"v"})", R"("v")"},
      {R"({"value":3})", std::nullopt},
      {R"({"type":"doc","content":[]})", std::nullopt},
      {R"([{"value":"a"},{"value":"b"}])", R"(["a","b"])"},
      {R"([null,null])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([null,1,[null]])", R"([1])"},
  };
  for (const auto& c : cases) {
    auto got = extract_jira_field_value(Json::parse(c.value));
    EXPECT_EQ(got ? std::optional<std::string>(codec::dump(*got)) : std::nullopt, c.out) << c.value;
  }
}

}  // namespace
}  // namespace vornelith::issues::jira
