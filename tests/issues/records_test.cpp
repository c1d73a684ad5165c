// The tracker-neutral issue records: their one JSON form, the inputs' accessors, the tracker-type
// and value-type readers, and the body preview.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "issues/records.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;

template <class T>
std::string json_of(const T& value) {
  return codec::dump(codec::encode(value));
}

IssueDetail sample_detail() {
  IssueDetail d;
  d.id = "42";
  d.url = "https://tracker.test/i/42";
  d.title = "Crash";
  d.state = "open";
  d.labels = {{"bug", "d73a4a"}, {"p1", std::nullopt}};
  d.assignees = {"ana"};
  d.author = "bo";
  d.created_at = "2026-01-01T00:00:00Z";
  d.updated_at = "2026-01-02T00:00:00Z";
  d.comments = {{"c1", "ana", "seen", "2026-01-01T01:00:00Z"}};
  d.attachments = {{"a1", "log.txt", "https://tracker.test/a1", "text/plain", 12, std::nullopt, std::nullopt}};
  d.metadata = {{"zeta", 1}, {"alpha", Json::array({true})}};
  return d;
}

TEST(IssueRecords, EveryRecordWritesEveryKeyInOrderWithNullForAbsentValues) {
  IssueInfo info;
  info.id = "7";
  FormField field;
  field.key = "priority";
  field.label = "Priority";
  field.field_type = FormFieldType::MultiSelect;
  field.options = {{"1", "High", std::nullopt}};
  field.value_type = FormFieldValueType::OptionName;
  IssueListPage page;
  page.issues = {info};
  page.supported_sorts = {kAllIssueSorts.begin(), kAllIssueSorts.end()};
  page.supported_states = {{"open", "Open"}};

  struct Case {
    std::string written;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {json_of(IssueLabel{"bug", std::nullopt}), R"({"name":"bug","color":null})"},
      {json_of(info),
       R"({"id":"7","url":"","title":"","state":"","is_closed":false,"labels":[],"assignees":[],"created_at":"",)"
       R"("updated_at":"","body_preview":null,"comment_count":null})"},
      {json_of(IssueComment{"c", "a", "b", "t"}), R"({"id":"c","author":"a","body":"b","created_at":"t"})"},
      {json_of(IssueAttachment{"a", "f", "u", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
       R"({"id":"a","filename":"f","url":"u","content_type":null,"size":null,"created_at":null,"thumbnail_url":null})"},
      {json_of(sample_detail()),
       R"({"id":"42","url":"https://tracker.test/i/42","title":"Crash","description":null,"state":"open",)"
       R"("is_closed":false,"labels":[{"name":"bug","color":"d73a4a"},{"name":"p1","color":null}],"assignees":["ana"],)"
       R"("author":"bo","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z",)"
       R"("comments":[{"id":"c1","author":"ana","body":"seen","created_at":"2026-01-01T01:00:00Z"}],)"
       R"("attachments":[{"id":"a1","filename":"log.txt","url":"https://tracker.test/a1","content_type":"text/plain",)"
       R"("size":12,"created_at":null,"thumbnail_url":null}],"metadata":{"alpha":[true],"zeta":1}})"},
      {json_of(IssueStatusOption{"s", "S"}), R"({"id":"s","label":"S"})"},
      {json_of(page),
       R"({"issues":[{"id":"7","url":"","title":"","state":"","is_closed":false,"labels":[],"assignees":[],)"
       R"("created_at":"","updated_at":"","body_preview":null,"comment_count":null}],"next_cursor":null,)"
       R"("supported_sorts":["updated_desc","updated_asc","created_desc","created_asc"],)"
       R"("supported_states":[{"id":"open","label":"Open"}]})"},
      {json_of(FormSchema{{field}}),
       R"({"fields":[{"key":"priority","label":"Priority","field_type":"multi_select","required":false,)"
       R"("options":[{"id":"1","label":"High","color":null}],"current_value":null,"contexts":[],)"
       R"("refresh_on_change":false,"value_type":"option_name"}]})"},
      {json_of(CreatedIssue{"9", "u"}), R"({"id":"9","url":"u"})"},
      {json_of(UpdateIssueResult{false, IssueDetail{}}).substr(0, 27), R"({"type":"success","detail":)"},
      {json_of(UpdateIssueResult{true, IssueDetail{}}).substr(0, 28), R"({"type":"conflict","latest":)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(IssueRecords, RecordsReadBackFromTheirJson) {
  const IssueDetail detail = sample_detail();
  const auto again = codec::decode<IssueDetail>(codec::encode(detail));
  EXPECT_EQ(json_of(again), json_of(detail));

  for (bool conflict : {false, true}) {
    const auto result = codec::decode<UpdateIssueResult>(codec::encode(UpdateIssueResult{conflict, detail}));
    EXPECT_EQ(result.conflict, conflict);
    EXPECT_EQ(result.issue.metadata, detail.metadata);
  }
  EXPECT_THROW(codec::decode<UpdateIssueResult>(Json::parse(R"({"type":"merged","detail":{}})")), codec::DecodeError);
  EXPECT_THROW(codec::decode<UpdateIssueResult>(Json::parse(R"({"type":"conflict","detail":{}})")), codec::DecodeError);
}

TEST(IssueRecords, TrackerTypesReadInAnyCaseButUntrimmed) {
  const std::vector<std::pair<const char*, IssueTrackerType>> accepted = {
      {"github", IssueTrackerType::Github}, {"GitLab", IssueTrackerType::Gitlab}, {"JIRA", IssueTrackerType::Jira},
      {"Linear", IssueTrackerType::Linear}, {"tReLLo", IssueTrackerType::Trello}, {"taiga", IssueTrackerType::Taiga},
  };
  for (const auto& [text, type] : accepted) {
    EXPECT_EQ(parse_issue_tracker_type(text), type) << text;
    EXPECT_EQ(parse_issue_tracker_type(tracker_type_name(type)), type);
  }
  for (const char* text : {" github", "git hub", "GitHub ", "", "bitbucket"}) {
    try {
      parse_issue_tracker_type(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::Code::InvalidOperation);
      EXPECT_EQ(e.message(), std::string("Unknown issue tracker type: ") + text);
    }
  }
}

TEST(IssueRecords, ValueTypesReadFromTheirNameOrTheEnumObjectForm) {
  auto read = [](const char* json) {
    return codec::decode<CreateIssueInput>(Json::parse(std::string(R"({"title":"t","field_value_types":{"k":)") +
                                                       json + "}}"))
        .field_value_types.at("k");
  };
  EXPECT_EQ(read(R"("account_id")"), FormFieldValueType::AccountId);
  EXPECT_EQ(read(R"({"option_id":null})"), FormFieldValueType::OptionId);
  struct Refused {
    const char* json;
    const char* message;
  };
  const std::vector<Refused> refused = {
      {R"("Plain")", "unknown variant `Plain`, expected one of `plain`, `option_id`, `option_name`, `account_id`"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"({"plain":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({})", "invalid value: map, expected map with a single key"},
  };
  for (const auto& r : refused) {
    try {
      read(r.json);
      ADD_FAILURE() << "accepted " << r.json;
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), r.message) << r.json;
    }
  }
}

TEST(IssueRecords, InputAccessorsReadOnlyWhatTheirKindAllows) {
  auto create = [](const char* fields) {
    return codec::decode<CreateIssueInput>(Json::parse(std::string(R"({"title":"t","fields":)") + fields + "}"));
  };
  auto update = [](const char* fields) {
    return codec::decode<UpdateIssueInput>(Json::parse(std::string(R"({"fields":)") + fields + "}"));
  };
  using List = std::vector<std::string>;

  EXPECT_EQ(create(R"({"labels":["a","b"]})").labels(), (List{"a", "b"}));
  EXPECT_EQ(create(R"({"labels":"a"})").labels(), List{});
  EXPECT_EQ(create(R"({"labels":["a",1]})").labels(), List{});
  EXPECT_EQ(create(R"({})").assignees(), List{});
  EXPECT_EQ(update(R"({"assignees":["x"]})").assignees(), (List{"x"}));
  EXPECT_EQ(update(R"({"labels":"a"})").labels(), List{});  // present: the labels are cleared
  EXPECT_EQ(update(R"({"labels":null})").labels(), List{});
  EXPECT_EQ(update(R"({})").labels(), std::nullopt);  // absent: left as they are

  struct IntCase {
    const char* value;
    std::optional<int64_t> expected;
  };
  const std::vector<IntCase> ints = {
      {"42", 42},
      {R"("42")", 42},
      {R"("+42")", 42},
      {R"("-42")", -42},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {R"("9223372036854775807")", INT64_MAX},
      {R"(" 42")", std::nullopt},
      {R"("+-4")", std::nullopt},
      {R"("4 ")", std::nullopt},
      {R"("9223372036854775808")", std::nullopt},
      {"4.2", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : ints) {
    const std::string fields = std::string(R"({"n":)") + c.value + "}";
    EXPECT_EQ(create(fields.c_str()).field_i64("n"), c.expected) << c.value;
    EXPECT_EQ(update(fields.c_str()).field_i64("n"), c.expected) << c.value;
  }
  EXPECT_EQ(create(R"({"n":5})").field_i64("missing"), std::nullopt);
  EXPECT_EQ(create(R"({"s":"x"})").field_str("s"), "x");
  EXPECT_EQ(update(R"({"s":5})").field_str("s"), std::nullopt);
}

TEST(IssueRecords, AllSortOrdersStartWithTheNewestChange) {
  EXPECT_EQ(codec::dump(codec::encode(std::vector<IssueSort>(kAllIssueSorts.begin(), kAllIssueSorts.end()))),
            R"(["updated_desc","updated_asc","created_desc","created_asc"])");
}

TEST(BodyPreview, MarkdownBecomesOneLineOfPlainText) {
  struct Case {
    std::optional<std::string> body;
    std::optional<std::string> preview;
  };
  const std::string letters200(200, 'a');
  std::string words;
  while (words.size() < 300) words += "word" + std::to_string(words.size() % 10) + " ";
  std::string three_byte;
  for (int i = 0; i < 100; ++i) three_byte += "\xE2\x82\xAC";  // each letter three bytes
  std::string forty_four;
  for (int i = 0; i < 44; ++i) forty_four += "\xE2\x82\xAC";

  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \n\t\u00a0\u3000", std::nullopt},
      {"**", std::nullopt},
      {"---", std::nullopt},
      {"## Title\n\n*word*", "Title word"},
      {"intro\n# Heading", "intro Heading"},
      {"a#b", "a#b"},
      {"#Title", "Title"},
      {"> quoted\n- item\nwell-known", "quoted item well-known"},
      {"see [the docs](https://x.test/a) now", "see the docs now"},
      {"![logo](https://x.test/l.png) text", "text"},
      {"![alt] after", "after"},
      {"![never closed", std::nullopt},
      {"[open ended *text*", "open ended *text*"},
      {"[a](no close", "a"},
      {"snake_case and `code`", "snakecase and code"},
      {"wow! [link](u)", "wow! link"},
      {"hi!", "hi!"},
      {"a  \r\n\t b\u2003c", "a b c"},
      {letters200, std::string(120, 'a') + "..."},
      {three_byte, forty_four},
  };
  for (const auto& c : cases) EXPECT_EQ(body_to_preview(c.body), c.preview) << c.body.value_or("<none>");

  // Whole words up to the last space within the first 120 characters.
  const auto cut = body_to_preview(words);
  ASSERT_TRUE(cut);
  ASSERT_TRUE(cut->ends_with("..."));
  const std::string head = cut->substr(0, cut->size() - 3);
  EXPECT_LE(head.size(), 120u);
  EXPECT_EQ(words.substr(0, head.size() + 1), head + " ");
}

}  // namespace
}  // namespace vornelith::issues
