// The Taiga client against a REST fake on 127.0.0.1 that answers by path and records requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "issues/taiga.hpp"
#include "provider_fixture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;

Json story_json() {
  return Json::parse(R"({
    "id": 901, "ref": 12, "subject": "Story", "description": "Some *text*", "status": 3,
    "status_extra_info": {"name": "In progress"}, "assigned_to": 42,
    "assigned_to_extra_info": {"username": "ada"}, "owner_extra_info": {"full_name_display": "Bo B", "username": "bo"},
    "tags": [["backend", null], ["ui", "#0f0"], [], [5, "x"]], "is_closed": false,
    "created_date": "c", "modified_date": "m", "version": 7, "priority": 2, "swimlane": 9,
    "points": {"5": 31, "6": null}
  })");
}

class TaigaTest : public testing_support::ProviderTest {
 protected:
  testing_support::RouteFake fake;
  std::string host = "127.0.0.1:" + std::to_string(fake.port());
  TaigaIssues client{host, "tg-token", "p 1"};

  void serve_story(Json story = story_json()) {
    fake.json("GET /api/v1/userstories/by_ref", story);
    fake.json("GET /api/v1/history/userstory/901", Json::parse(R"([
      {"id": "h1", "user": {"username": "ada", "name": "Ada A"}, "comment": "first", "created_at": "t1"},
      {"id": "h2", "user": {"username": "bo"}, "comment": "", "created_at": "t2"},
      {"id": "h3", "user": {"username": "bo"}, "comment": "second", "created_at": "t3"},
      {"id": "h4", "comment": "third", "created_at": "t4"}
    ])"));
    fake.json("GET /api/v1/userstories/custom-attributes-values/901",
              Json::parse(R"({"attributes_values": {"3": "text", "8": 4.5}, "version": 2})"));
    fake.json("GET /api/v1/userstories/attachments",
              Json::parse(R"([{"id": 5, "name": "a.txt", "attached_file": "https://f/a", "size": 3}])"));
  }
  std::vector<HttpExchange> requests(const std::string& method) const {
    std::vector<HttpExchange> out;
    for (const auto& ex : fake.exchanges())
      if (ex.method == method) out.push_back(ex);
    return out;
  }
};

TEST_F(TaigaTest, BaseAddressFromTheStoredHost) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"https://taiga.example/", "https://taiga.example/api/v1"},
      {"http://taiga.example//", "http://taiga.example/api/v1"},
      {"HTTPS://taiga.example", "HTTPS://taiga.example/api/v1"},
      {"taiga.example", "https://taiga.example/api/v1"},
      {"taiga.example/", "https://taiga.example/api/v1"},      // a bare host's slash goes too
      {"httpd.example", "https://httpd.example/api/v1"},       // a host name, not an address
      {"h/", "https://h/api/v1"},
      {"abc", "https://abc/api/v1"},
      {host, "http://" + host + "/api/v1"},                    // the test's loopback fake
  };
  for (const auto& [stored, base] : cases) EXPECT_EQ(taiga_base(stored), base) << stored;

  // A plain-http address elsewhere is refused before its bearer token is sent.
  TaigaIssues plain("http://taiga.example", "tg-token", "1");
  auto [code, text] = failure([&] { plain.resolve_story("12"); });
  EXPECT_EQ(code, "forge");
  EXPECT_EQ(text.rfind("Taiga request failed: ", 0), 0u) << text;
  EXPECT_EQ(text.find("tg-token"), std::string::npos);
}

TEST_F(TaigaTest, LookupEscapesTheReferenceAndReadsTheVersion) {
  Json story = story_json();
  story.erase("version");
  fake.json("GET /api/v1/userstories/by_ref", story);
  auto ref = client.resolve_story("#12");
  EXPECT_EQ(ref.id, 901);
  EXPECT_EQ(ref.version, 1);
  auto ex = fake.exchanges().back();
  EXPECT_EQ(ex.target, "/api/v1/userstories/by_ref?ref=%2312&project=p%201");
  EXPECT_EQ(ex.header("Authorization"), "Bearer tg-token");
  EXPECT_EQ(ex.header("Content-Type"), "application/json");

  fake.on("GET /api/v1/userstories/by_ref", {404, {}, R"({"_error_message": "No UserStory matches the given query."})"});
  auto [code, text] = failure([&] { client.resolve_story("99"); });
  EXPECT_EQ(text, R"(Taiga API error (404 Not Found): {"_error_message": "No UserStory matches the given query."})");
  fake.on("GET /api/v1/userstories/by_ref", {500, {}, ""});
  std::tie(code, text) = failure([&] { client.resolve_story("99"); });
  EXPECT_EQ(text, "Taiga API error (500 Internal Server Error): ");
  for (const char* body : {"", "null", R"({"id": 1})"}) {
    fake.on("GET /api/v1/userstories/by_ref", {200, {}, body});
    std::tie(code, text) = failure([&] { client.resolve_story("99"); });
    EXPECT_EQ(text.rfind("Failed to parse Taiga response: ", 0), 0u) << text;
  }

  fake.json("GET /api/v1/userstory-statuses", Json::array());
  EXPECT_TRUE(client.fetch_statuses().empty());
  EXPECT_EQ(fake.exchanges().back().target, "/api/v1/userstory-statuses?project=p%201");
}

TEST_F(TaigaTest, DetailJoinsHistoryAttributesAndAttachments) {
  serve_story();
  IssueDetail d = client.get_issue("12");
  EXPECT_EQ(d.id, "12");
  EXPECT_EQ(d.url, "http://" + host + "/project/p%201/us/12");
  EXPECT_EQ(d.state, "In progress");
  EXPECT_EQ(d.author, "Bo B");
  EXPECT_EQ(d.assignees, std::vector<std::string>{"ada"});
  ASSERT_EQ(d.labels.size(), 2u);
  EXPECT_EQ(d.labels[0].color, std::nullopt);
  EXPECT_EQ(d.labels[1].color, "#0f0");
  ASSERT_EQ(d.comments.size(), 3u);
  EXPECT_EQ(d.comments[0].author, "Ada A");
  EXPECT_EQ(d.comments[1].author, "bo");
  EXPECT_EQ(d.comments[2].author, "");
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].id, "5");
  EXPECT_EQ(d.attachments[0].url, "https://f/a");
  EXPECT_EQ(d.metadata, (std::map<std::string, Json>{{"status", "3"},
                                                      {"priority", "2"},
                                                      {"assignees", "42"},
                                                      {"swimlane", "9"},
                                                      {"points_5", "31"},
                                                      {"ca_3", "text"},
                                                      {"ca_8", 4.5}}));
  for (const auto& ex : fake.exchanges()) EXPECT_EQ(ex.header("Authorization"), "Bearer tg-token");
  auto routes = fake.routes();
  EXPECT_NE(std::find(routes.begin(), routes.end(), "GET /api/v1/userstories/attachments"), routes.end());
  bool attachments_query = false;
  for (const auto& ex : fake.exchanges())
    attachments_query = attachments_query || ex.target == "/api/v1/userstories/attachments?object_id=901&project=p%201";
  EXPECT_TRUE(attachments_query);

  // Attachments and custom attributes that fail leave only themselves out.
  fake.on("GET /api/v1/userstories/attachments", {403, {}, "forbidden"});
  fake.json("GET /api/v1/userstories/custom-attributes-values/901", Json{{"version", 2}});
  d = client.get_issue("12");
  EXPECT_TRUE(d.attachments.empty());
  for (const auto& [key, value] : d.metadata) EXPECT_NE(key.rfind("ca_", 0), 0u) << key;
  EXPECT_EQ(d.comments.size(), 3u);

  // A failed history fails the detail.
  fake.on("GET /api/v1/history/userstory/901", {500, {}, "boom"});
  auto [code, text] = failure([&] { client.get_issue("12"); });
  EXPECT_EQ(text, "Taiga API error (500 Internal Server Error): boom");

  Json closed = story_json();
  closed["is_closed"] = true;
  closed.erase("status_extra_info");
  closed["assigned_to_extra_info"] = Json::object();
  IssueInfo info = codec::decode<TaigaUserStory>(closed).into_info("https://t.example/api/v1", "7");
  EXPECT_EQ(info.state, "closed");
  EXPECT_EQ(info.assignees, std::vector<std::string>{""});
  EXPECT_EQ(info.url, "https://t.example/project/7/us/12");
  EXPECT_EQ(info.body_preview, "Some text");
  closed["points"] = nullptr;
  EXPECT_THROW(codec::decode<TaigaUserStory>(closed), std::exception);
}

TEST_F(TaigaTest, FormFieldsComeFromTheListsThatArrived) {
  // All eight failing: the tags field alone.
  FormSchema bare = client.form_schema(std::nullopt);
  ASSERT_EQ(bare.fields_.size(), 1u);
  EXPECT_EQ(bare.fields_[0].key, "labels");
  EXPECT_EQ(fake.exchanges().size(), 8u);

  fake.json("GET /api/v1/userstory-statuses", Json::parse(R"([{"id": 1, "name": "New"}, {"id": 3, "name": "Done"}])"));
  fake.json("GET /api/v1/memberships", Json::parse(R"([{"user": 42, "full_name": "Ada"}, {"user": 43}])"));
  fake.json("GET /api/v1/priorities", Json::parse(R"([{"id": 2, "name": "High"}])"));
  fake.json("GET /api/v1/severities", Json::parse(R"([{"id": 4, "name": "Minor"}])"));
  fake.json("GET /api/v1/swimlanes", Json::array());
  fake.json("GET /api/v1/points", Json::parse(R"([{"id": 30, "name": "8", "order": 3}, {"id": 31, "name": "1", "order": 1},
      {"id": 32, "name": "2", "order": 1}])"));
  fake.json("GET /api/v1/roles", Json::parse(R"([{"id": 5, "name": "UX", "computable": true}, {"id": 6, "name": "PO",
      "computable": false}, {"id": 7, "name": "Back"}])"));
  fake.json("GET /api/v1/userstory-custom-attributes", Json::parse(R"([
      {"id": 3, "name": "Note", "type": "text"}, {"id": 4, "name": "Link", "type": "url"},
      {"id": 5, "name": "Long", "type": "richtext"}, {"id": 6, "name": "Odd", "type": "Text"},
      {"id": 7, "name": "Size", "type": "dropdown", "extra": " S, ,M ,L"},
      {"id": 8, "name": "Kind", "type": "dropdown", "extra": ["a", 1, ""]},
      {"id": 9, "name": "None", "type": "dropdown"}])"));
  serve_story();

  FormSchema form = client.get_form_schema(std::nullopt, client.get_issue("12"));
  std::vector<std::string> keys;
  for (const auto& f : form.fields_) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "assignees", "priority", "severity", "points_5", "points_7",
                                            "labels", "ca_3", "ca_4", "ca_5", "ca_7", "ca_8", "ca_9"}));
  const auto& f = form.fields_;
  EXPECT_EQ(f[0].contexts, std::vector<std::string>{"edit"});
  EXPECT_EQ(f[0].current_value, "3");
  EXPECT_EQ(f[1].options[1].label, "43");
  EXPECT_EQ(f[1].current_value, "42");
  EXPECT_EQ(f[3].current_value, std::nullopt);
  EXPECT_EQ(f[4].label, "Points (UX)");
  std::vector<std::string> point_ids;
  for (const auto& o : f[5].options) point_ids.push_back(o.id);
  EXPECT_EQ(point_ids, (std::vector<std::string>{"31", "32", "30"}));
  EXPECT_EQ(f[4].current_value, "31");
  EXPECT_EQ(f[6].current_value, (Json{"backend", "ui"}));
  EXPECT_EQ(f[7].current_value, "text");
  EXPECT_EQ(f[9].field_type, FormFieldType::Textarea);
  std::vector<std::string> sizes;
  for (const auto& o : f[10].options) sizes.push_back(o.id);
  EXPECT_EQ(sizes, (std::vector<std::string>{"S", "M", "L"}));
  ASSERT_EQ(f[11].options.size(), 1u);
  EXPECT_EQ(f[11].options[0].label, "a");
  EXPECT_TRUE(f[12].options.empty());
  for (const auto& field : f) EXPECT_EQ(field.value_type, FormFieldValueType::Plain);

  // A 404 on severities drops that field only; one computable role is labelled "Points".
  fake.on("GET /api/v1/severities", {404, {}, "gone"});
  fake.json("GET /api/v1/roles", Json::parse(R"([{"id": 5, "name": "UX"}])"));
  fake.json("GET /api/v1/swimlanes", Json::parse(R"([{"id": 9, "name": "Lane"}])"));
  FormSchema fresh = client.form_schema(std::nullopt);
  keys.clear();
  for (const auto& field : fresh.fields_) {
    keys.push_back(field.key);
    EXPECT_EQ(field.current_value, std::nullopt) << field.key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "assignees", "priority", "swimlane", "points_5", "labels", "ca_3",
                                            "ca_4", "ca_5", "ca_7", "ca_8", "ca_9"}));
  EXPECT_EQ(fresh.fields_[4].label, "Points");
}

TEST_F(TaigaTest, UpdateSendsTheVersionAndOnlyWhatQualifies) {
  serve_story();
  fake.json("PATCH /api/v1/userstories/901", story_json());
  fake.json("PATCH /api/v1/userstories/custom-attributes-values/901", Json::object());
  fake.json("GET /api/v1/userstory-statuses", Json::parse(R"([{"id": 1, "name": "New"}, {"id": 2, "name": "In progress"},
      {"id": 3, "name": "Done"}, {"id": 4, "name": "Archived"}])"));

  client.update_issue("12", {});
  auto patches = requests("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"version":7})");
  EXPECT_EQ(patches[0].header("Authorization"), "Bearer tg-token");

  struct Case {
    std::optional<std::string> state;
    Json status;  // the form's "status" value; null for none
    std::optional<int64_t> sent;
  };
  std::vector<Case> cases = {
      {std::nullopt, "12", 12}, {"closed", "done", std::nullopt}, {"closed", 12, 3},  // a number counts as absent
      {"close", nullptr, 3},    {"Close", nullptr, 1},            {"reopen", nullptr, 1},
      {"in progress", nullptr, 2},  // a status's name wins over close and reopen
      {"archived", nullptr, 4},
  };
  for (const auto& c : cases) {
    UpdateIssueInput input;
    input.state = c.state;
    if (!c.status.is_null()) input.fields_["status"] = c.status;
    client.update_issue("12", input);
    Json body = Json::parse(requests("PATCH").back().body);
    if (c.sent) {
      EXPECT_EQ(body["status"], *c.sent) << c.state.value_or("-");
    }
    else EXPECT_FALSE(body.contains("status")) << body;
  }

  UpdateIssueInput full;
  full.title = "T";
  full.description = "";
  full.fields_ = {{"points_5", "3"},      {"points_7", 2},          {"points_8", 2.5},   {"points_9", "x"},
                  {"points_", 1},         {"labels", Json{"backend", "ui"}}, {"assignees", "42"}, {"priority", "+2"},
                  {"severity", "1.5"},    {"swimlane", " 4"},       {"ca_3", "note"},    {"ca_8", nullptr}};
  client.update_issue("12", full);
  patches = requests("PATCH");
  EXPECT_EQ(patches[patches.size() - 2].body,
            R"({"version":7,"subject":"T","description":"","points":{"":1,"5":3,"7":2},)"
            R"("tags":[["backend",null],["ui",null]],"assigned_to":42,"priority":2})");
  EXPECT_EQ(patches.back().body, R"({"attributes_values":{"3":"note","8":null},"version":2})");

  // A record without a version: version 1.
  fake.json("GET /api/v1/userstories/custom-attributes-values/901", Json{{"attributes_values", Json::object()}});
  client.update_issue("12", full);
  EXPECT_EQ(Json::parse(requests("PATCH").back().body)["version"], 1);

  // A stale version is reported, and nothing more is written.
  fake.on("PATCH /api/v1/userstories/901", {409, {}, R"({"version": "The version doesn't match"})"});
  size_t before = requests("PATCH").size();
  auto [code, text] = failure([&] { client.update_issue("12", full); });
  EXPECT_EQ(code, "forge");
  EXPECT_EQ(text, R"(Taiga update story failed (409 Conflict): {"version": "The version doesn't match"})");
  EXPECT_EQ(requests("PATCH").size(), before + 1);

  // A failing status list: nothing is sent.
  fake.on("GET /api/v1/userstory-statuses", {500, {}, ""});
  UpdateIssueInput close;
  close.state = "closed";
  std::tie(code, text) = failure([&] { client.update_issue("12", close); });
  EXPECT_EQ(text, "Taiga API error (500 Internal Server Error): ");
  EXPECT_EQ(requests("PATCH").size(), before + 1);
}

TEST_F(TaigaTest, CreationSendsItsBodyThenTheCustomAttributes) {
  fake.json("POST /api/v1/userstories", Json::parse(R"({"id": 950, "ref": 17, "subject": "ignored"})"));
  fake.json("PATCH /api/v1/userstories/custom-attributes-values/950", Json::object());
  TaigaIssues numbered{host, "tg-token", "42"};
  auto input = [](const std::string& json) { return codec::from_json_text<CreateIssueInput>(json); };
  struct Case {
    std::string input;
    std::string body;
    std::optional<std::string> attributes;  // the custom attribute PATCH's body
  };
  for (const auto& c : std::vector<Case>{
           {R"({"title":"T"})", R"({"project":42,"subject":"T"})", std::nullopt},
           {R"({"title":"T","description":"","fields":{"labels":["backend","ui"],"assignees":"7","priority":"abc",
               "severity":"+2","swimlane":"-1","points_12":3,"points_13":"2","points_14":1.5,"points_15":"x",
               "ca_5":null,"ca_6":"text","status":"3"}})",
            R"({"project":42,"subject":"T","description":"","tags":[["backend",null],["ui",null]],"assigned_to":7,)"
            R"("severity":2,"swimlane":-1,"points":{"12":3,"13":2}})",
            R"({"attributes_values":{"5":null,"6":"text"},"version":1})"},
           // Lists and numbers where texts are wanted, and texts where a list is, send nothing.
           {R"({"title":"T","fields":{"assignees":["7"],"labels":"x","priority":5,"ca":"y"}})",
            R"({"project":42,"subject":"T"})", std::nullopt},
       }) {
    size_t before = fake.exchanges().size();
    CreatedIssue created = numbered.create_issue(input(c.input));
    EXPECT_EQ(created.id, "17");
    EXPECT_EQ(created.url, fake.url("/project/42/us/17"));
    auto sent = fake.exchanges();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(sent.size(), c.attributes ? 2u : 1u) << c.input;
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tg-token");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    if (c.attributes) {
      EXPECT_EQ(sent[1].method, "PATCH");
      EXPECT_EQ(sent[1].body, *c.attributes);
    }
  }

  // A project id that is no number is sent as 0 and named as configured in the address.
  EXPECT_EQ(client.create_issue(input(R"({"title":"T"})")).url, fake.url("/project/p%201/us/17"));
  EXPECT_EQ(requests("POST").back().body, R"({"project":0,"subject":"T"})");

  // A refused custom attribute write leaves the story created.
  fake.on("PATCH /api/v1/userstories/custom-attributes-values/950", {400, {}, "no"});
  EXPECT_EQ(numbered.create_issue(input(R"({"title":"T","fields":{"ca_5":1}})")).id, "17");
}

TEST_F(TaigaTest, CreationFailuresWriteNoCustomAttributes) {
  CreateIssueInput input;
  input.title = "T";
  input.fields_ = {{"ca_5", "x"}};
  struct Case {
    HttpReply reply;
    std::string text;  // the whole text, or its start when it ends in ": "
  };
  for (const auto& c : std::vector<Case>{
           {{400, {}, R"({"subject": "bad", "echo": "tg-token"})"}, R"(Taiga API error (400 Bad Request): {"subject": "bad", "echo": "***"})"},
           {{201, {}, R"({"id": 950})"}, "Failed to parse Taiga response: "},
       }) {
    fake.on("POST /api/v1/userstories", c.reply);
    auto [code, text] = failure([&] { client.create_issue(input); });
    EXPECT_EQ(code, "forge");
    if (c.text.ends_with(": ")) {
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    }
    else EXPECT_EQ(text, c.text);
  }
  EXPECT_TRUE(requests("PATCH").empty());

  TaigaIssues dead{"127.0.0.1:" + std::to_string(testing::unused_loopback_port()), "tg-token", "1"};
  auto [code, text] = failure([&] { dead.create_issue(input); });
  EXPECT_EQ(code, "forge");
  EXPECT_EQ(text.rfind("Taiga create story request failed: ", 0), 0u) << text;
  EXPECT_EQ(text.find("tg-token"), std::string::npos) << text;
}

TEST(TaigaDecimalTest, SignedDigitsOnly) {
  EXPECT_EQ(taiga_decimal("12"), 12);
  EXPECT_EQ(taiga_decimal("+7"), 7);
  EXPECT_EQ(taiga_decimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(taiga_decimal("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+", "-", " 1", "1 ", "1.0", "1e3", "9223372036854775808", "+-1", "0x1"})
    EXPECT_EQ(taiga_decimal(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vornelith::issues
