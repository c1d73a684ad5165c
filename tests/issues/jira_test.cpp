// The Jira client against a fake Jira on 127.0.0.1: addresses, authorisation and headers, the
// issue mapping, the creation's body and failures, the update's request sequences and transition
// choice, and the form.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "issues/jira.hpp"
#include "tracker_fixture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

constexpr const char* kToken = "jira-SECRET-token";

// A fake answering fixed bodies by method and target ("GET /rest/api/3/issue/K-1"); 404 otherwise.
class FakeJira {
 public:
  explicit FakeJira(std::map<std::string, HttpReply> routes)
      : routes_(std::move(routes)), server_([this](const HttpExchange& ex) {
          auto it = routes_.find(ex.method + " " + ex.target);
          return it == routes_.end() ? json_reply(R"({"errorMessages":["no route"]})", 404) : it->second;
        }) {}
  const LoopbackHttpServer& server() const { return server_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // "METHOD target" of every request, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& ex : server_.exchanges()) out.push_back(ex.method + " " + ex.target);
    return out;
  }

 private:
  std::map<std::string, HttpReply> routes_;
  LoopbackHttpServer server_;
};

const std::string kIssueJson = R"({"key": "PROJ-1", "fields": {
  "summary": "Broken", "status": {"name": "In Progress", "statusCategory": {"key": "indeterminate"}},
  "labels": ["a", "b"], "assignee": {"displayName": "Ann", "accountId": "acc-ann"},
  "creator": {"emailAddress": "c@x"},
  "description": {"type": "doc", "version": 1, "content": [{"type": "paragraph", "content": [{"type": "text", "text": "Desc"}]}]},
  "created": "2026-01-01T10:00:00.000+0000", "updated": "2026-01-02T10:00:00.000+0000",
  "comment": {"total": 1, "comments": [{"id": "100", "author": {"displayName": "Bo"},
      "body": {"type": "doc", "content": [{"type": "paragraph", "content": [{"type": "text", "text": "hi"}]}]}}]},
  "priority": {"name": "High", "id": "2"}, "issuetype": {"name": "Bug"},
  "components": [], "fixVersions": [{"name": "1.0"}], "duedate": "2026-02-01",
  "attachment": [{"id": "9", "filename": "a.png", "content": "https://x/a.png", "size": 12}],
  "customfield_1": {"id": 10010, "value": "Opt"}, "customfield_2": null, "customfield_3": [{"value": "v"}],
  "customfield_4": {"type": "doc", "content": []}, "environment": "prod"
}})";

class JiraTest : public TrackerTest {
 protected:
  JiraIssues basic(const FakeJira& fake) { return JiraIssues::basic(fake.host(), "me@x.org", kToken, "PROJ"); }
  // The edit form as the issue services ask for it: the issue read first, then its form.
  static FormSchema edit_form(JiraIssues client, const std::string& key) {
    return client.get_form_schema(std::nullopt, client.get_issue(key));
  }
};

TEST_F(JiraTest, BaseAddressesAndWebLinks) {
  http::set_api_client(nullptr);  // the program's client: https only
  struct Case {
    std::string site, base;
  } cases[] = {{"https://s/", "https://s"},        {"http://s", "https://s"},   {"s//", "https://s"},
               {"https://https://s", "https://s"}, {"https://http://s/", "https://s"}, {"s.atlassian.net", "https://s.atlassian.net"}};
  for (const auto& c : cases) {
    auto client = JiraIssues::basic(c.site, "e", "t", "P");
    EXPECT_EQ(client.base_url(), c.base) << c.site;
    EXPECT_EQ(client.web_base(), c.base) << c.site;
    EXPECT_FALSE(client.is_oauth());
  }
  auto gateway = JiraIssues::oauth("t", "P", "cloud-1", "https://acme.atlassian.net/");
  EXPECT_EQ(gateway.base_url(), "https://api.atlassian.com/ex/jira/cloud-1");
  EXPECT_EQ(gateway.web_base(), "https://acme.atlassian.net");
  EXPECT_EQ(gateway.email(), "");
  EXPECT_TRUE(gateway.is_oauth());
  // Built from the resolution's config.
  JiraIssuesConfig config;
  config.oauth = true;
  config.site = "acme.atlassian.net";
  config.token = "t";
  config.cloud_id = "c2";
  EXPECT_EQ(JiraIssues(config).base_url(), "https://api.atlassian.com/ex/jira/c2");
}

TEST_F(JiraTest, BuildersCarryTheAuthorisationAndTheirOneHeader) {
  FakeJira fake({{"GET /g", json_reply("{}")}, {"PUT /p", json_reply("{}")}, {"POST /o", json_reply("{}")},
                 {"DELETE /d", json_reply("")}});
  TrackerEndpoints endpoints;
  endpoints.atlassian_api = fake.server().url();
  ScopedTrackerEndpoints scoped(endpoints);
  auto basic_client = basic(fake);
  auto oauth_client = JiraIssues::oauth(kToken, "PROJ", "cloud", "acme.atlassian.net");
  for (const JiraIssues* client : {&basic_client, &oauth_client}) {
    std::string root = fake.server().url();
    for (auto request : {client->jira_get(root + "/g"), client->jira_put(root + "/p"), client->jira_post(root + "/o"),
                         client->jira_delete(root + "/d")})
      client->transport().send(request, "Jira test");
  }
  auto exchanges = fake.server().exchanges();
  ASSERT_EQ(exchanges.size(), 8u);
  std::string basic_auth = "Basic " + base64_encode(std::string("me@x.org:") + kToken);
  for (size_t i = 0; i < 8; ++i) {
    const auto& ex = exchanges[i];
    EXPECT_EQ(ex.header("Authorization"), i < 4 ? basic_auth : std::string("Bearer ") + kToken) << i;
    EXPECT_EQ(ex.header("Accept"), ex.method == "GET" ? std::optional<std::string>("application/json") : std::nullopt);
    bool json_body = ex.method == "PUT" || ex.method == "POST";
    EXPECT_EQ(ex.header("Content-Type"), json_body ? std::optional<std::string>("application/json") : std::nullopt);
    EXPECT_FALSE(ex.header("User-Agent") && ex.header("User-Agent")->find("Vornelith") != std::string::npos);
  }
}

TEST_F(JiraTest, MapsAnIssueIntoDetailAndRow) {
  FakeJira fake({{"GET /rest/api/3/issue/PROJ-1", json_reply(kIssueJson)}});
  IssueDetail d = basic(fake).get_issue("PROJ-1");
  EXPECT_EQ(d.id, "PROJ-1");
  EXPECT_EQ(d.url, fake.server().url("/browse/PROJ-1"));
  EXPECT_EQ(d.title, "Broken");
  EXPECT_EQ(d.state, "In Progress");
  EXPECT_FALSE(d.is_closed);
  EXPECT_EQ(d.description, "Desc");
  EXPECT_EQ(d.author, "") << "no e-mail fallback for the creator";
  EXPECT_EQ(d.assignees, std::vector<std::string>{"Ann"});
  ASSERT_EQ(d.comments.size(), 1u);
  EXPECT_EQ(codec::to_json_text(d.comments[0]), R"({"id":"100","author":"Bo","body":"hi","created_at":""})");
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(codec::to_json_text(d.attachments[0]),
            R"({"id":"9","filename":"a.png","url":"https://x/a.png","content_type":null,"size":12,"created_at":null,"thumbnail_url":null})");
  std::map<std::string, Json> metadata = {
      {"priority", "2"},           {"issue_type", "Bug"},       {"assignee", "acc-ann"},
      {"fixVersions", Json::array({"1.0"})}, {"duedate", "2026-02-01"}, {"customfield_1", "10010"},
      {"customfield_3", Json::array({"v"})}, {"environment", "prod"}};
  EXPECT_EQ(d.metadata, metadata);

  auto issue = codec::from_json_text<JiraIssue>(kIssueJson);
  IssueInfo row = std::move(issue).into_info("https://site");
  EXPECT_EQ(row.url, "https://site/browse/PROJ-1");
  EXPECT_EQ(row.body_preview, "Desc");
  EXPECT_FALSE(row.comment_count);

  struct Case {
    const char* name;
    std::string fields;
    std::function<void(const IssueInfo&, const IssueDetail&)> check;
  } cases[] = {
      {"bare", R"({"summary":"s"})",
       [](const IssueInfo& r, const IssueDetail& det) {
         EXPECT_EQ(r.state, "Unknown");
         EXPECT_FALSE(r.is_closed);
         EXPECT_FALSE(r.body_preview);
         EXPECT_EQ(det.description, "");
         EXPECT_TRUE(det.metadata.empty());
         EXPECT_EQ(det.created_at, "");
       }},
      {"Done in other case is open", R"({"summary":"s","status":{"name":"Done","statusCategory":{"key":"Done"}}})",
       [](const IssueInfo& r, const IssueDetail&) { EXPECT_FALSE(r.is_closed); }},
      {"done is closed", R"({"summary":"s","status":{"name":"Fertig","statusCategory":{"key":"done"}}})",
       [](const IssueInfo& r, const IssueDetail&) { EXPECT_TRUE(r.is_closed); }},
      {"assignee by e-mail, then empty", R"({"summary":"s","assignee":{"emailAddress":"a@x"},"creator":{"displayName":"C"}})",
       [](const IssueInfo& r, const IssueDetail& det) {
         EXPECT_EQ(r.assignees, std::vector<std::string>{"a@x"});
         EXPECT_EQ(det.author, "C");
       }},
      {"assignee without name or address", R"({"summary":"s","assignee":{}})",
       [](const IssueInfo& r, const IssueDetail&) { EXPECT_EQ(r.assignees, std::vector<std::string>{""}); }},
      {"priority by name, a named field not overridden",
       R"({"summary":"s","priority":{"name":"Low"},"duedate":null,"labels":null})",
       [](const IssueInfo&, const IssueDetail& det) {
         EXPECT_EQ(det.metadata, (std::map<std::string, Json>{{"priority", "Low"}}));
       }},
  };
  for (const auto& c : cases) {
    std::string json = R"({"key":"K-1","fields":)" + c.fields + "}";
    auto a = codec::from_json_text<JiraIssue>(json);
    auto b = a;
    c.check(std::move(a).into_info("https://s"), std::move(b).into_detail("https://s"));
  }
  for (std::string bad : {R"({"fields":{"summary":"s"}})", R"({"key":"K","fields":{}})",
                          R"({"key":"K","fields":{"summary":null}})", R"({"key":"K","fields":{"summary":"s","comment":{}}})"}) {
    EXPECT_THROW(codec::from_json_text<JiraIssue>(bad), codec::DecodeError) << bad;
  }
}

TEST_F(JiraTest, OAuthLinksNameTheSiteAndStatusesComeOnceInOrder) {
  FakeJira fake({{"GET /ex/jira/cloud-9/rest/api/3/issue/PROJ-1", json_reply(kIssueJson)},
                 {"GET /ex/jira/cloud-9/rest/api/3/project/PROJ/statuses",
                  json_reply(R"([{"statuses":[{"name":"To Do"},{"name":"Done"}]},
                                 {"statuses":[{"name":"Review"},{"name":"To Do"},{"name":"done"}]}])")}});
  TrackerEndpoints endpoints;
  endpoints.atlassian_api = fake.server().url();
  ScopedTrackerEndpoints scoped(endpoints);
  auto client = JiraIssues::oauth(kToken, "PROJ", "cloud-9", "https://acme.atlassian.net/");
  EXPECT_EQ(client.get_issue("PROJ-1").url, "https://acme.atlassian.net/browse/PROJ-1");
  EXPECT_EQ(client.fetch_project_statuses(), (std::vector<std::string>{"To Do", "Done", "Review", "done"}));
  expect_no_secret_logged(kToken);
}

TEST_F(JiraTest, TransitionChoice) {
  auto t = [](std::string id, std::optional<std::string> name, std::optional<std::string> category) {
    JiraTransition tr;
    tr.id = std::move(id);
    tr.name = "go";
    tr.to.name = std::move(name);
    if (category) tr.to.statusCategory = JiraStatusCategory{std::move(category)};
    return tr;
  };
  std::vector<JiraTransition> workflow = {t("11", "To Do", "new"), t("21", "In Progress", "indeterminate"),
                                          t("31", "Done", "done"), t("41", "Closed", "done")};
  std::vector<JiraTransition> only_done = {t("31", "Done", "done")};
  std::vector<JiraTransition> unnamed = {t("51", std::nullopt, std::nullopt)};
  struct Case {
    const std::vector<JiraTransition>* list;
    std::string word;
    std::optional<std::string> id;
    bool closing;
  } cases[] = {
      {&workflow, "closed", "41", true},  // the status name comes first
      {&workflow, "close", "31", true},
      {&workflow, "done", "31", true},
      {&workflow, "DONE", "31", false},
      {&workflow, "in progress", "21", false},
      {&workflow, "In Progress", "21", false},
      {&workflow, "Closed", "41", false},
      {&workflow, "reopen", "11", false},
      {&workflow, "Review", "11", false},
      {&only_done, "open", std::nullopt, false},
      {&only_done, "closed", "31", true},
      {&unnamed, "open", "51", false},
      {&unnamed, "close", std::nullopt, true},
  };
  for (const auto& c : cases) {
    bool closing = !c.closing;
    const JiraTransition* chosen = choose_transition(*c.list, c.word, closing);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.id) << c.word;
    EXPECT_EQ(closing, c.closing) << c.word;
  }
}

TEST_F(JiraTest, UpdateSendsItsRequestsInSequence) {
  const std::string issue = "GET /rest/api/3/issue/PROJ-1";
  const std::string transitions = "GET /rest/api/3/issue/PROJ-1/transitions";
  const std::string transition = "POST /rest/api/3/issue/PROJ-1/transitions";
  const std::string put = "PUT /rest/api/3/issue/PROJ-1";
  const std::string workflow = R"({"transitions":[{"id":"11","name":"Start","to":{"name":"To Do","statusCategory":{"key":"new"}}},
      {"id":"21","name":"Work","to":{"name":"In Progress","statusCategory":{"key":"indeterminate"}}},
      {"id":"31","name":"Finish","to":{"name":"Done","statusCategory":{"key":"done"}}}]})";
  auto input = [](std::string json) { return codec::from_json_text<UpdateIssueInput>(json); };
  struct Case {
    const char* name;
    UpdateIssueInput in;
    std::vector<std::string> calls;
    std::vector<std::string> bodies;  // of the PUT and POST requests, in order
  } cases[] = {
      {"state word alone", input(R"({"state":"In Progress"})"), {transitions, transition, issue},
       {R"({"transition":{"id":"21"}})"}},
      {"closing word", input(R"({"state":"closed"})"), {transitions, transition, issue}, {R"({"transition":{"id":"31"}})"}},
      {"nothing", input("{}"), {issue}, {}},
      {"only status and issue type, status not text",
       input(R"({"fields":{"status":5,"issue_type":"Bug"}})"), {issue}, {}},
      {"status text wins over the word", input(R"({"state":"closed","fields":{"status":"77"}})"),
       {transition, issue}, {R"({"transition":{"id":"77"}})"}},
      {"fields in order, title replaced by a summary field",
       input(R"({"title":"T","description":"a\nb","fields":{"summary":"S","assignees":"acc","fix_versions":["1.0"],
                 "due_date":"2026-01-01","labels":null,"customfield_9":["x"]},
                 "field_value_types":{"assignees":"account_id","fix_versions":"option_name","customfield_9":"option_id"}})"),
       {put, issue},
       {R"({"fields":{"summary":"S","description":{"type":"doc","version":1,"content":[{"type":"paragraph","content":[{"type":"text","text":"a\nb"}]}]},"assignee":{"accountId":"acc"},"customfield_9":[{"id":"x"}],"duedate":"2026-01-01","fixVersions":[{"name":"1.0"}]}})"}},
      {"account list unchanged", input(R"({"fields":{"assignees":["a","b"]},"field_value_types":{"assignees":"account_id"}})"),
       {put, issue}, {R"({"fields":{"assignee":["a","b"]}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJira fake({{issue, json_reply(kIssueJson)}, {transitions, json_reply(workflow)},
                   {transition, json_reply("", 204)}, {put, json_reply("", 204)}});
    IssueDetail detail = basic(fake).update_issue("PROJ-1", c.in);
    EXPECT_EQ(detail.id, "PROJ-1");
    EXPECT_EQ(fake.calls(), c.calls);
    std::vector<std::string> bodies;
    for (const auto& ex : fake.server().exchanges())
      if (ex.method != "GET") bodies.push_back(ex.body);
    EXPECT_EQ(bodies, c.bodies);
  }
}

TEST_F(JiraTest, UpdateFailuresStopTheSequence) {
  const std::string put = "PUT /rest/api/3/issue/PROJ-1";
  const std::string transitions = "GET /rest/api/3/issue/PROJ-1/transitions";
  FakeJira fake({{put, json_reply(std::string(R"({"errors":{"summary":"bad"},"t":")") + kToken + "\"}", 400)},
                 {transitions, json_reply(R"({"transitions":[{"id":"31","name":"F","to":{"name":"Done","statusCategory":{"key":"done"}}}]})")}});
  auto client = basic(fake);
  auto f = failure([&] { client.update_issue("PROJ-1", codec::from_json_text<UpdateIssueInput>(R"({"title":"x","state":"closed"})")); });
  EXPECT_EQ(f.code, "forge");
  EXPECT_EQ(f.text, R"(Jira update issue failed (400 Bad Request): {"errors":{"summary":"bad"},"t":"***"})");
  EXPECT_EQ(fake.calls(), std::vector<std::string>{put});

  f = failure([&] { client.update_issue("PROJ-1", codec::from_json_text<UpdateIssueInput>(R"({"state":"reopen"})")); });
  EXPECT_EQ(f.code, "invalid_operation");
  EXPECT_EQ(f.text, "No available transition to reopen this issue");
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{put, transitions})) << "no POST";

  f = failure([&] { client.update_issue("..", codec::from_json_text<UpdateIssueInput>(R"({"title":"x"})")); });
  EXPECT_EQ(f.code, "invalid_operation");
  EXPECT_EQ(fake.calls().size(), 2u);
  expect_no_secret_logged(kToken);
}

TEST_F(JiraTest, CreationSendsTheFieldsInOrderAndLinksTheIssuePage) {
  const std::string create = "POST /rest/api/3/issue";
  const std::string created = R"({"id":"10000","key":"PROJ-7","self":"https://x/rest/api/3/issue/10000"})";
  auto input = [](std::string json) { return codec::from_json_text<CreateIssueInput>(json); };
  auto adf = [](std::string text) { return codec::dump(jira::text_to_adf(text)); };
  const std::string head = R"({"fields":{"project":{"key":"PROJ"},)";
  struct Case {
    const char* name;
    CreateIssueInput in;
    std::string body;
  } cases[] = {
      {"title alone: a Task", input(R"({"title":"T"})"), head + R"("summary":"T","issuetype":{"name":"Task"}}})"},
      {"an empty description is sent", input(R"({"title":"T","description":""})"),
       head + R"("summary":"T","issuetype":{"name":"Task"},"description":)" + adf("") + "}}"},
      // Keys in the input's order; "summary" replaces the title in its place, nulls and the issue
      // type stay out, a key without a value type is plain.
      {"every other key as its Jira field",
       input(R"({"title":"T","description":"a\nb","fields":{"issue_type":"Bug","summary":"S","assignees":"acc-1",
                 "customfield_5":["10001",3],"due_date":"2027-01-01","priority":null,"labels":["x"],"components":{"id":"7"}},
                 "field_value_types":{"assignees":"account_id","customfield_5":"option_id","priority":"option_id"}})"),
       head + R"("summary":"S","issuetype":{"name":"Bug"},"description":)" + adf("a\nb") +
           R"(,"assignee":{"accountId":"acc-1"},"components":{"id":"7"},"customfield_5":[{"id":"10001"}],)"
           R"("duedate":"2027-01-01","labels":["x"]}})"},
      {"an issue type that is no text", input(R"({"title":"T","fields":{"issue_type":3}})"),
       head + R"("summary":"T","issuetype":{"name":"Task"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJira fake({{create, json_reply(created, 201)}});
    auto client = basic(fake);
    CreatedIssue issue = client.create_issue(c.in);
    EXPECT_EQ(issue.id, "PROJ-7");
    EXPECT_EQ(issue.url, client.web_base() + "/browse/PROJ-7");
    ASSERT_EQ(fake.calls(), std::vector<std::string>{create});
    const auto ex = fake.server().exchanges().front();
    EXPECT_EQ(ex.body, c.body);
    EXPECT_EQ(ex.header("Content-Type"), "application/json");
  }

  // Through the gateway the issue is still linked to the site's page.
  FakeJira gateway({{"POST /ex/jira/cloud-9/rest/api/3/issue", json_reply(created, 201)}});
  TrackerEndpoints endpoints;
  endpoints.atlassian_api = gateway.server().url();
  ScopedTrackerEndpoints scoped(endpoints);
  auto oauth = JiraIssues::oauth(kToken, "PROJ", "cloud-9", "https://acme.atlassian.net/");
  EXPECT_EQ(oauth.create_issue(input(R"({"title":"T"})")).url, "https://acme.atlassian.net/browse/PROJ-7");
  EXPECT_EQ(gateway.server().exchanges().front().header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(JiraTest, CreationFailuresNameTheirStepWithoutTheToken) {
  const std::string create = "POST /rest/api/3/issue";
  CreateIssueInput input;
  input.title = "T";
  struct Case {
    HttpReply reply;
    std::string text;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {json_reply(std::string(R"({"errors":{"summary":"bad"},"echo":")") + kToken + "\"}", 400),
       R"(Jira API error (400 Bad Request): {"errors":{"summary":"bad"},"echo":"***"})"},
      {json_reply(R"({"id":"10000"})", 201), "Failed to parse Jira response: "},
      {json_reply("created", 201), "Failed to parse Jira response: "},
  };
  for (const auto& c : cases) {
    FakeJira fake({{create, c.reply}});
    auto f = failure([&] { basic(fake).create_issue(input); });
    EXPECT_EQ(f.code, "forge");
    if (c.text.ends_with(": ")) {
      EXPECT_EQ(f.text.rfind(c.text, 0), 0u) << f.text;
    }
    else EXPECT_EQ(f.text, c.text);
  }
  auto dead = JiraIssues::basic("127.0.0.1:" + std::to_string(testing::unused_loopback_port()), "me@x.org", kToken,
                                "PROJ");
  auto f = failure([&] { dead.create_issue(input); });
  EXPECT_EQ(f.code, "forge");
  EXPECT_EQ(f.text.rfind("Jira create issue request failed: ", 0), 0u) << f.text;
  EXPECT_EQ(f.text.find(kToken), std::string::npos) << f.text;
  expect_no_secret_logged(kToken);
}

// ----- form ----------------------------------------------------------------------------------

const std::string kTypes = R"({"issueTypes":[{"id":"1","name":"Task"},{"id":"2","name":"Bug"}]})";
const std::string kUsers = R"([{"accountId":"u1","displayName":"Ann"},{"accountId":"u2"}])";
const std::string kLabels = R"({"values":["x","y"]})";
const std::string kTransitions = R"({"transitions":[{"id":"11","name":"a","to":{"name":"To Do"}},
    {"id":"12","name":"b","to":{"name":"To Do"}},{"id":"13","name":"c","to":{}},{"id":"14","name":"d","to":{"name":"Done"}}]})";
const std::string kMeta = R"({"fields":[
  {"key":"summary","name":"Summary","required":true,"schema":{"type":"string"}},
  {"key":"assignee","name":"Assignee","required":false,"schema":{"type":"user"}},
  {"key":"duedate","name":"Due","required":false,"schema":{"type":"date"}},
  {"key":"priority","name":"Priority","required":false,"schema":{"type":"priority"},"allowedValues":[{"id":"1","name":"High"}]},
  {"key":"customfield_5","name":"Points","required":false,"schema":{"type":"number"}},
  {"key":"labels","name":"Labels","required":false,"schema":{"type":"array","items":"string"}},
  {"key":"components","name":"Components","required":false,"schema":{"type":"array","items":"component"},"allowedValues":[{"id":"7","name":"UI"}]},
  {"key":"fixVersions","name":"Fix","required":false,"schema":{"type":"array","items":"version"},"allowedValues":[{"id":"8","name":"1.0"}]},
  {"key":"customfield_6","name":"Multi","required":false,"schema":{"type":"array","items":"option"},"allowedValues":[{"id":10010,"value":"A"},{"value":"B"},{}]},
  {"key":"customfield_7","name":"Tags","required":false,"schema":{"type":"array"}},
  {"key":"customfield_8","name":"Other","required":false,"schema":{"type":"array","items":"team"},"allowedValues":[{"id":"1"}]},
  {"key":"k9","fieldId":"customfield_9","name":"Pick","required":true,"schema":{"type":"option"},"allowedValues":[{"id":"3","value":"Three"}]},
  {"key":"environment","name":"Env","required":false,"schema":{"type":"string"}},
  {"key":"attachment","name":"Attachment","required":false,"schema":{"type":"array","items":"attachment"}}
]})";

std::map<std::string, HttpReply> form_routes() {
  return {{"GET /rest/api/3/issue/createmeta/PROJ/issuetypes", json_reply(kTypes)},
          {"GET /rest/api/3/user/assignable/search?project=PROJ&maxResults=100", json_reply(kUsers)},
          {"GET /rest/api/3/label?maxResults=1000", json_reply(kLabels)},
          {"GET /rest/api/3/issue/PROJ-1/transitions", json_reply(kTransitions)},
          {"GET /rest/api/3/issue/PROJ-1", json_reply(kIssueJson)},
          {"GET /rest/api/3/issue/createmeta/PROJ/issuetypes/1?maxResults=200", json_reply(kMeta)},
          {"GET /rest/api/3/issue/createmeta/PROJ/issuetypes/2?maxResults=200", json_reply(R"({"values":[]})")}};
}

const FormField* field(const FormSchema& schema, std::string_view key) {
  for (const auto& f : schema.fields_)
    if (f.key == key) return &f;
  return nullptr;
}

TEST_F(JiraTest, CreateFormFollowsTheSchemaTable) {
  FakeJira fake(form_routes());
  FormSchema schema = basic(fake).get_form_schema(std::string("task"), std::nullopt);  // no exact match: first
  for (const auto& call : fake.calls()) EXPECT_EQ(call.find("transitions"), std::string::npos) << call;

  std::vector<std::string> keys;
  for (const auto& f : schema.fields_) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"issue_type", "assignee", "duedate", "priority", "customfield_5", "labels",
                                            "components", "fixVersions", "customfield_6", "customfield_7",
                                            "customfield_8", "customfield_9", "environment"}));
  const FormField* type = field(schema, "issue_type");
  EXPECT_EQ(type->current_value, Json("Task"));
  EXPECT_TRUE(type->refresh_on_change);
  EXPECT_EQ(type->contexts, std::vector<std::string>{"create"});
  EXPECT_EQ(type->options.size(), 2u);

  using FT = FormFieldType;
  using VT = FormFieldValueType;
  struct Case {
    std::string key;
    FT type;
    VT value;
    std::string options;  // id=label pairs
  } cases[] = {
      {"assignee", FT::Select, VT::AccountId, "u1=Ann,u2=u2"},
      {"duedate", FT::Date, VT::Plain, ""},
      {"priority", FT::Select, VT::OptionId, "1=High"},
      {"customfield_5", FT::Number, VT::Plain, ""},
      {"labels", FT::MultiSelect, VT::Plain, "x=x,y=y"},
      {"components", FT::MultiSelect, VT::OptionName, "UI=UI"},
      {"fixVersions", FT::MultiSelect, VT::OptionName, "1.0=1.0"},
      {"customfield_6", FT::MultiSelect, VT::OptionId, "10010=A,B=B,="},
      {"customfield_7", FT::MultiSelect, VT::Plain, ""},
      {"customfield_8", FT::MultiSelect, VT::Plain, "1="},
      {"customfield_9", FT::Select, VT::OptionId, "3=Three"},
      {"environment", FT::Text, VT::Plain, ""},
  };
  for (const auto& c : cases) {
    const FormField* f = field(schema, c.key);
    ASSERT_TRUE(f) << c.key;
    EXPECT_EQ(f->field_type, c.type) << c.key;
    EXPECT_EQ(f->value_type, c.value) << c.key;
    std::string options;
    for (const auto& o : f->options) options += (options.empty() ? "" : ",") + o.id + "=" + o.label;
    EXPECT_EQ(options, c.options) << c.key;
    EXPECT_EQ(f->contexts, (std::vector<std::string>{"create", "edit"}));
    EXPECT_FALSE(f->current_value) << c.key;
  }
  EXPECT_TRUE(field(schema, "customfield_9")->required);
}

TEST_F(JiraTest, EditFormTakesCurrentValuesAndTransitions) {
  FakeJira fake(form_routes());
  FormSchema schema = edit_form(basic(fake), "PROJ-1");
  // The issue's type "Bug" is chosen; its metadata answer comes under "values".
  EXPECT_EQ(field(schema, "issue_type")->current_value, Json("Bug"));
  ASSERT_EQ(schema.fields_.size(), 2u);
  const FormField* status = field(schema, "status");
  ASSERT_TRUE(status);
  std::string options;
  for (const auto& o : status->options) options += o.id + "=" + o.label + ";";
  EXPECT_EQ(options, "11=To Do;14=Done;");
  EXPECT_EQ(status->contexts, std::vector<std::string>{"edit"});

  // With the Task metadata the current values come from the issue, labels from its labels.
  FakeJira again(form_routes());
  auto client = basic(again);
  IssueDetail existing = client.get_issue("PROJ-1");
  schema = client.build_form_schema(std::string("Task"), &existing);
  EXPECT_EQ(field(schema, "duedate")->current_value, Json("2026-02-01"));
  EXPECT_EQ(field(schema, "fixVersions")->current_value, Json::array({"1.0"}));
  EXPECT_EQ(field(schema, "labels")->current_value, Json::array({"a", "b"}));
  EXPECT_FALSE(field(schema, "components")->current_value);
}

TEST_F(JiraTest, FormFailuresFailOrDropTheirShare) {
  auto broken = [](std::string route) {
    auto routes = form_routes();
    routes[route] = json_reply(std::string("down ") + kToken, 500);
    return routes;
  };
  {
    FakeJira fake(broken("GET /rest/api/3/issue/createmeta/PROJ/issuetypes"));
    auto f = failure([&] { basic(fake).get_form_schema(std::nullopt, std::nullopt); });
    EXPECT_EQ(f.text, "Jira API error (500 Internal Server Error): down ***");
  }
  {
    FakeJira fake(broken("GET /rest/api/3/issue/createmeta/PROJ/issuetypes/1?maxResults=200"));
    auto f = failure([&] { basic(fake).get_form_schema(std::nullopt, std::nullopt); });
    EXPECT_EQ(f.text, "Jira API error (500 Internal Server Error): down ***");
  }
  {
    FakeJira fake(broken("GET /rest/api/3/user/assignable/search?project=PROJ&maxResults=100"));
    auto schema = basic(fake).get_form_schema(std::nullopt, std::nullopt);
    ASSERT_TRUE(field(schema, "assignee"));
    EXPECT_TRUE(field(schema, "assignee")->options.empty());
  }
  {
    FakeJira fake(broken("GET /rest/api/3/label?maxResults=1000"));
    auto schema = basic(fake).get_form_schema(std::nullopt, std::nullopt);
    EXPECT_TRUE(field(schema, "labels")->options.empty());
  }
  {
    FakeJira fake(broken("GET /rest/api/3/issue/PROJ-1/transitions"));
    auto schema = edit_form(basic(fake), "PROJ-1");
    EXPECT_FALSE(field(schema, "status"));
    EXPECT_TRUE(field(schema, "issue_type"));
  }
  {
    auto routes = form_routes();
    routes["GET /rest/api/3/issue/createmeta/PROJ/issuetypes"] = json_reply(R"({"issueTypes":[{"id":"","name":"Epic"}]})");
    FakeJira fake(routes);
    auto schema = basic(fake).get_form_schema(std::nullopt, std::nullopt);
    ASSERT_EQ(schema.fields_.size(), 1u);
    EXPECT_EQ(fake.calls().size(), 3u) << "no createmeta request for an empty type id";
  }
  expect_no_secret_logged(kToken);
}

}  // namespace
}  // namespace vornelith::issues
