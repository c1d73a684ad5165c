// The GitHub issues client against a fake GitHub on 127.0.0.1, and its issue-form templates.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "form_fixture.hpp"
#include "issues/github.hpp"
#include "tracker_fixture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

// Covers reading an issue, GitHub's issue-form templates and the schema of the create and edit
// form. Replies are JSON texts built by small helpers or served by GitHubFormFake, a table of
// routes whose entries a test can replace. The template tests follow one path: YAML is parsed, its
// elements get keys and become fields, and answers stored under those keys are turned into a
// Markdown body. Network tests build their client through client_for, which redirects the API
// address to the fake, and several then check that the token stayed out of the log.
constexpr const char* kToken = "ghp_SECRETtoken1";

// The extra text is spliced in before the closing brace, so it must be empty or start with a
// comma, as in `, "user": null`. A key that the base text already has would then stand twice in
// the object.
std::string issue_json(const std::string& extra = "") {
  return R"({"number": 42, "html_url": "https://github.com/o/r/issues/42", "title": "Crash", "state": "open",
             "labels": [{"name": "bug", "color": "d73a4a"}, {"name": "x", "color": null}],
             "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-02T00:00:00Z")" +
         extra + "}";
}

// Ids run from 1 to n, so the id of the last comment kept shows where a list was cut. For n = 0
// the result is an empty array.
std::string comments_json(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"id": )" + std::to_string(i + 1) + R"(, "user": {"login": "u"}, "body": "c", "created_at": "t"})";
  }
  return out + "]";
}

class GitHubTest : public TrackerTest {
 protected:
  // The override goes into the fixture member before the client is built, so it is still in place
  // when this function returns. A second call destroys the earlier override and stores a new one.
  GitHubIssues client_for(const LoopbackHttpServer& server, std::string owner = "o", std::string repo = "r") {
    TrackerEndpoints endpoints;
    endpoints.github_api = server.url();
    endpoints_.emplace(endpoints);
    return GitHubIssues(GitHubIssuesConfig{"github.com", std::move(owner), std::move(repo), kToken});
  }
  // Empty until client_for runs; the base address test relies on that, since it expects the public
  // address.
  std::optional<ScopedTrackerEndpoints> endpoints_;
};

TEST_F(GitHubTest, BaseAddressIsThePublicApiOnlyForTheExactPublicHost) {
  struct Case {
    std::string host;
    std::string base;
  } cases[] = {
      {"github.com", "https://api.github.com"},
      {"GitHub.com", "https://GitHub.com/api/v3"},
      {"github.com.evil", "https://github.com.evil/api/v3"},
      {"ghe.corp", "https://ghe.corp/api/v3"},
  };
  http::set_api_client(nullptr);
  // The host is compared exactly, case included. "GitHub.com" and "github.com.evil" therefore
  // count as hosts of their own and get the /api/v3 path below their own name.
  for (const auto& c : cases) {
    GitHubIssues client(GitHubIssuesConfig{c.host, "o", "r", kToken});
    EXPECT_EQ(client.base_url(), c.base) << c.host;
  }
  // Owner and repository each enter as one segment; valid names are unchanged.
  GitHubIssues odd(GitHubIssuesConfig{"github.com", "a/b", "c?d", kToken});
  // Percent-encoding keeps the slash from adding a path segment and the question mark from
  // starting a query.
  EXPECT_EQ(odd.repo_url(), "https://api.github.com/repos/a%2Fb/c%3Fd");
  EXPECT_EQ(GitHubIssues(GitHubIssuesConfig{"github.com", "my-org", "repo.name_1", kToken}).repo_url(),
            "https://api.github.com/repos/my-org/repo.name_1");
}

TEST_F(GitHubTest, ReadsAnIssueWithItsFirstHundredCommentsAndTheThreeHeaders) {
  LoopbackHttpServer server([](const HttpExchange& ex) {
    if (ex.target == "/repos/o/r/issues/42") return json_reply(issue_json(R"(, "milestone": {"number": 3, "title": "v1"}, "user": null)"));
    // The fake sends 150 comments although 100 were asked for, so the client has to cut the list
    // itself; the last id, 100, shows that the first hundred are the ones kept.
    if (ex.target == "/repos/o/r/issues/42/comments?per_page=100") return json_reply(comments_json(150));
    return json_reply("{}", 404);
  });
  GitHubIssues client = client_for(server);
  IssueDetail detail = client.get_issue("42");
  EXPECT_EQ(detail.id, "42");
  EXPECT_EQ(detail.author, "");
  EXPECT_EQ(detail.comments.size(), 100u);
  EXPECT_EQ(detail.comments.back().id, "100");
  EXPECT_TRUE(detail.attachments.empty());
  // The milestone object is reduced to its title; the edit form later has to find the number again
  // from that title.
  EXPECT_EQ(detail.metadata, (std::map<std::string, Json>{{"milestone", "v1"}}));

  auto exchanges = server.exchanges();
  // The whole read takes two requests, the issue and one page of comments. No further page is
  // asked for, however many comments there are.
  ASSERT_EQ(exchanges.size(), 2u);
  for (const auto& ex : exchanges) {
    EXPECT_EQ(ex.method, "GET");
    EXPECT_EQ(ex.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(ex.header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(ex.header("User-Agent"), "Vornelith");
    EXPECT_FALSE(ex.header("Content-Type"));
  }
  expect_no_secret_logged(kToken);
}

TEST_F(GitHubTest, MapsIssueRecords) {
  struct Case {
    std::string name;
    std::string extra;
    // Both records are made from the same JSON, so one case can check the listing's view and the
    // detailed view together.
    std::function<void(const IssueInfo&, const IssueDetail&)> check;
  } cases[] = {
      {"open, no optional keys", "",
       [](const IssueInfo& info, const IssueDetail& d) {
         EXPECT_FALSE(info.is_closed);
         EXPECT_TRUE(info.assignees.empty());
         // A missing comments key leaves the count unset, which differs from the count of 0 that a
         // later case gets from `"comments": 0`.
         EXPECT_FALSE(info.comment_count);
         EXPECT_FALSE(info.body_preview);
         EXPECT_EQ(d.author, "");
         EXPECT_FALSE(d.description);
         EXPECT_EQ(codec::dump(codec::encode(d.metadata)), "{}");
         ASSERT_EQ(info.labels.size(), 2u);
         EXPECT_EQ(info.labels[0].color, "d73a4a");
         EXPECT_FALSE(info.labels[1].color);
       }},
      {"closed", R"(, "state": "closed")", [](const IssueInfo& info, const IssueDetail&) { EXPECT_TRUE(info.is_closed); }},
      {"CLOSED is not closed", R"(, "state": "CLOSED")",
       [](const IssueInfo& info, const IssueDetail& d) {
         // The comparison with "closed" is exact, while the state text itself is handed on as it
         // came.
         EXPECT_FALSE(info.is_closed);
         EXPECT_EQ(d.state, "CLOSED");
       }},
      {"people, body, count, milestone",
       R"(, "assignees": [{"login": "a"}, {"login": "b"}], "user": {"login": "me"}, "body": "Hello",
          "comments": 0, "milestone": {"number": 1, "title": "M1"}, "pull_request": {})",
       [](const IssueInfo& info, const IssueDetail& d) {
         EXPECT_EQ(info.assignees, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(info.comment_count, 0u);
         EXPECT_EQ(info.body_preview, "Hello");
         EXPECT_EQ(d.author, "me");
         EXPECT_EQ(d.description, "Hello");
         // The pull_request key of this case does not turn up in the metadata; the milestone is
         // its single entry.
         EXPECT_EQ(d.metadata, (std::map<std::string, Json>{{"milestone", "M1"}}));
       }},
      {"null assignees", R"(, "assignees": null)",
       [](const IssueInfo& info, const IssueDetail&) { EXPECT_TRUE(info.assignees.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A later key replaces the earlier one only through our own splice: build the object fresh.
    Json base = Json::parse(issue_json());
    // substr(1) drops the leading comma, so `, "state": "closed"` becomes `{"state": "closed"}`.
    // On an empty string substr(1) would throw out_of_range, hence the test for it.
    Json extra = Json::parse("{" + (c.extra.empty() ? std::string() : c.extra.substr(1)) + "}");
    for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
    GhIssue issue = codec::from_json_text<GhIssue>(codec::dump(base));
    EXPECT_EQ(issue.is_pull_request(), extra.contains("pull_request"));
    // Both conversions are called on an rvalue and may take the record's contents, so the copy has
    // to be made before the first of them.
    GhIssue copy = issue;
    IssueInfo info = std::move(issue).into_info();
    EXPECT_EQ(info.id, "42");
    c.check(info, std::move(copy).into_detail({}));
  }
}

TEST_F(GitHubTest, FailuresGiveTheirTextsWithoutTheToken) {
  std::string error_body = R"({"message":"Not Found","documentation_url":"x"})";
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    if (ex.target == "/repos/o/r/issues/404") return json_reply(error_body, 404);
    if (ex.target == "/repos/o/r/issues/7") return json_reply(issue_json(R"(, "number": 7)").replace(1, 0, ""));
    // Other required keys are missing here as well, yet the repeated key is what the failure text
    // must report.
    if (ex.target == "/repos/o/r/issues/dup") return json_reply(R"({"number": 1, "number": 2})");
    if (ex.target == "/repos/o/r/issues/nourl") return json_reply(R"({"number": 1, "title": "t"})");
    // The issue itself reads well here and the comments request fails, so the failure comes from
    // the second step of get_issue.
    if (ex.target == "/repos/o/r/issues/500") return json_reply(issue_json());
    if (ex.target == "/repos/o/r/issues/500/comments?per_page=100") return json_reply(std::string("boom ") + kToken, 500);
    return json_reply("{}", 404);
  });
  GitHubIssues client = client_for(server);

  auto f = failure([&] { client.get_issue("404"); });
  EXPECT_EQ(f.code, "forge");
  EXPECT_EQ(f.text, "GitHub Issues API error (404 Not Found): " + error_body);
  EXPECT_EQ(server.exchanges().size(), 1u) << "no comments request after a failed issue read";

  f = failure([&] { client.get_issue("dup"); });
  EXPECT_EQ(f.text.rfind("Failed to parse GitHub Issues response: duplicate field `number`", 0), 0u) << f.text;
  f = failure([&] { client.get_issue("nourl"); });
  EXPECT_EQ(f.text.rfind("Failed to parse GitHub Issues response: missing field `html_url`", 0), 0u) << f.text;

  f = failure([&] { client.get_issue("500"); });
  // The fake's reply ends in the token itself; the failure text keeps the rest of the reply and
  // shows *** in its place.
  EXPECT_EQ(f.text, "GitHub Issues API error (500 Internal Server Error): boom ***");

  f = failure([&] { client.get_issue(".."); });
  // A dot segment gets a code of its own, apart from the "forge" code of a refused request.
  EXPECT_EQ(f.code, "invalid_operation");

  // A host other than github.com forms its own base address, so the dead port can be given as the
  // host instead of through an endpoint override.
  std::string dead = "127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  GitHubIssues unreachable(GitHubIssuesConfig{dead, "o", "r", kToken});
  f = failure([&] { unreachable.get_issue("1"); });
  EXPECT_EQ(f.text.rfind("GitHub Issues request failed: ", 0), 0u) << f.text;
  EXPECT_EQ(f.text.find(kToken), std::string::npos);
  expect_no_secret_logged(kToken);
}

// ----- issue forms ---------------------------------------------------------------------------

GhFormElement element(std::string type, std::string label, std::optional<std::string> id = std::nullopt) {
  // Options, the multiple flag and the validations keep their defaults here; tests that need them
  // set them on the returned element.
  GhFormElement e;
  e.type = std::move(type);
  e.id = std::move(id);
  e.attributes.label = std::move(label);
  return e;
}

TEST(GitHubFormsTest, KeysFollowIdElseTheLowerCasedLabel) {
  // An id is used as it stands, hyphen included. Just without one is the key made from the label,
  // behind the same prefix and underscore.
  struct Case {
    std::string label;
    std::optional<std::string> id;
    std::string key;
  } cases[] = {
      {"What happened?", std::nullopt, "tmpl0_what_happened_"},
      {"What happened?", "what-happened", "tmpl0_what-happened"},
      {"Größe", std::nullopt, "tmpl0_größe"},
      {"  OS / Version 2", std::nullopt, "tmpl0___os___version_2"},
      {"ΣΊΣΥΦΟΣ", std::nullopt, "tmpl0_σίσυφος"},
      {"日本語 ½", std::nullopt, "tmpl0_日本語_½"},
  };
  // Each space or punctuation mark becomes one underscore and runs are not merged: two leading
  // spaces give "__" and " / " gives "___". Lower-casing and the test for letters go beyond ASCII,
  // down to the final sigma of the Greek word, and ½ is kept.
  for (const auto& c : cases) EXPECT_EQ(form_element_key(element("input", c.label, c.id), "tmpl0"), c.key) << c.label;
}

TEST(GitHubFormsTest, ElementsBecomeFieldsByType) {
  GhFormElement dropdown = element("dropdown", "Pick");
  dropdown.attributes.options = {{"a"}, {"b"}};
  // Copied after the options are set, so the variants below differ from the first dropdown in the
  // multiple flag alone. Unset and false both give a single select.
  GhFormElement multi = dropdown;
  multi.attributes.multiple = true;
  GhFormElement single_false = dropdown;
  single_false.attributes.multiple = false;
  // Checkboxes become a multi-select without the multiple flag, even with a single option.
  GhFormElement boxes = element("checkboxes", "Agree");
  boxes.attributes.options = {{"yes"}};
  boxes.validations.required = true;
  struct Case {
    GhFormElement element;
    // No value means that the element gives no field: markdown, a type in another case such as
    // "Input", or an empty label, which an id does not make up for.
    std::optional<FormFieldType> type;
    size_t options;
  } cases[] = {
      {element("input", "Title"), FormFieldType::Text, 0},
      {element("textarea", "Steps"), FormFieldType::Textarea, 0},
      {dropdown, FormFieldType::Select, 2},
      {multi, FormFieldType::MultiSelect, 2},
      {single_false, FormFieldType::Select, 2},
      {boxes, FormFieldType::MultiSelect, 1},
      {element("markdown", "Intro"), std::nullopt, 0},
      {element("Input", "Case"), std::nullopt, 0},
      {element("input", "", "has-id"), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto field = GitHubIssues::form_element_to_field(c.element, "tmpl1");
    // This has to stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(field.has_value(), c.type.has_value()) << c.element.type << " " << c.element.attributes.label;
    if (!field) continue;
    EXPECT_EQ(field->field_type, *c.type);
    EXPECT_EQ(field->options.size(), c.options);
    EXPECT_EQ(field->contexts, std::vector<std::string>{"create"});
    EXPECT_EQ(field->value_type, FormFieldValueType::Plain);
    EXPECT_FALSE(field->current_value);
    EXPECT_FALSE(field->refresh_on_change);
    EXPECT_EQ(field->required, c.element.validations.required);
    for (const auto& o : field->options) {
      // An option in a form has just its text, so that text serves as id and label alike.
      EXPECT_EQ(o.id, o.label);
      EXPECT_FALSE(o.color);
    }
  }
}

TEST(GitHubFormsTest, TemplatesReadStrictly) {
  // An option may be plain text or an object with a label. The quoted "3" is text and is accepted,
  // while the bare 1 in the bad cases is a number and is refused.
  auto form = parse_issue_form_template(R"(name: Bug
description: Report
labels: [bug]
body:
  - type: markdown
    attributes:
      value: "Thanks"
  - type: dropdown
    id: os
    attributes:
      label: OS
      options:
        - Linux
        - label: macOS
          required: true
        - "3"
    validations:
      required: true
)");
  EXPECT_EQ(form.name, "Bug");
  // The markdown element stays in the parsed body; it drops out later, when elements become
  // fields. A wrong count must end the test here, since the next lines index into the list.
  ASSERT_EQ(form.body.size(), 2u);
  ASSERT_EQ(form.body[1].attributes.options.size(), 3u);
  EXPECT_EQ(form.body[1].attributes.options[1].text, "macOS");
  EXPECT_EQ(form.body[1].attributes.options[2].text, "3");
  EXPECT_TRUE(form.body[1].validations.required);

  struct Bad {
    std::string yaml;
    std::string message;
  } bad[] = {
      {"name: B\nbody:\n  - type: dropdown\n    attributes:\n      options: [1]\n",
       "data did not match any variant of untagged enum GhFormOption"},
      {"name: B\nbody:\n  - type: dropdown\n    attributes:\n      options:\n        - required: true\n",
       "data did not match any variant of untagged enum GhFormOption"},
      {"name: B\nname: C\n", "duplicate field `name`"},
      {"description: x\n", "missing field `name`"},
      {"name: B\nbody:\n  - id: x\n", "missing field `type`"},
  };
  // Each message is searched for anywhere in the error text, so whatever the decoder puts around
  // it does not matter.
  for (const auto& b : bad) {
    try {
      parse_issue_form_template(b.yaml);
      ADD_FAILURE() << b.yaml;
    } catch (const codec::DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
  }
}

TEST(GitHubFormsTest, AnswersBecomeTheMarkdownBody) {
  GhIssueFormTemplate form;
  form.name = "Bug";
  form.body = {element("textarea", "What happened?")};
  // The answer is found under the key that the field had in the form, prefix included, while the
  // heading shows the label unchanged.
  EXPECT_EQ(GitHubIssues::format_template_body({{"tmpl0_what_happened_", "It crashed"}}, "tmpl0", form),
            "### What happened?\n\nIt crashed");

  // Two elements named "Same" have no id and so share the key t_same; one answer then fills both
  // sections, as a case below expects.
  form.body = {element("markdown", "Intro", "intro"), element("checkboxes", "OS", "os"),
               element("input", "Version", "v"), element("input", "", "blank"), element("input", "Same"),
               element("textarea", "Same")};
  // Items that are not text are left out, so ["Linux", 3, "macOS"] gives "Linux, macOS". A list
  // with no text left, an empty text or a number gives no section at all. [""] still holds one
  // text, so its heading is written over an empty answer, and " 1.0 " keeps its spaces.
  struct Case {
    std::map<std::string, Json> values;
    std::string body;
  } cases[] = {
      {{{"t_os", Json::parse(R"(["Linux", 3, "macOS"])")}}, "### OS\n\nLinux, macOS"},
      {{{"t_os", Json::array()}, {"t_v", ""}}, ""},
      {{{"t_os", Json::parse(R"([1, null])")}, {"t_v", 5}, {"t_intro", "x"}}, ""},
      {{{"t_os", Json::parse(R"([""])")}, {"t_v", " 1.0 "}}, "### OS\n\n\n\n### Version\n\n 1.0 "},
      {{{"t_blank", "b"}}, "### \n\nb"},
      {{{"t_same", "twice"}}, "### Same\n\ntwice\n\n### Same\n\ntwice"},
      {{}, ""},
  };
  // The element with the empty label becomes no field, yet an answer under its key is still
  // written, with a bare "### " as heading. An answer for a markdown element is ignored.
  for (const auto& c : cases) EXPECT_EQ(GitHubIssues::format_template_body(c.values, "t", form), c.body);
}

// ----- the create and edit form ----------------------------------------------------------------

using testing_support::form_keys;
using testing_support::form_values;

// A GitHub with labels, assignees, open milestones and a template directory; any route can be
// given another answer.
class GitHubFormFake {
 public:
  GitHubFormFake()
      : server_([this](const HttpExchange& ex) {
          // Handler and test can reach the table at the same time, so both lock. The reply is
          // copied into the return value before the lock is released.
          std::lock_guard lock(mutex_);
          auto it = routes_.find(ex.target);
          return it == routes_.end() ? json_reply(R"({"message":"Not Found"})", 404) : it->second;
        }) {
    // The listing holds absolute download addresses, so the table can be filled once the server
    // has one. Clients are given the server after this constructor has returned.
    const std::string raw = server_.url("/raw/");
    // The eight listed files cover the reasons for passing one over: config.yml by its name,
    // nourl.yml for want of an address, notes.md and Form.YML by an extension matched with its
    // case, empty.yml for having no body and broken.yml for an option that is a number. What
    // remains is crash.yml as position 0 and feature.yaml as position 1.
    routes_ = {
        {"/repos/o/r/labels?per_page=100", json_reply(R"([{"name": "bug", "color": "d73a4a"}, {"name": "ui", "color": null}])")},
        {"/repos/o/r/assignees?per_page=100", json_reply(R"([{"login": "ann"}, {"login": "bo"}])")},
        {"/repos/o/r/milestones?state=open&per_page=100",
         json_reply(R"([{"number": 1, "title": "v1"}, {"number": 2, "title": "v2"}])")},
        {"/repos/o/r/contents/.github/ISSUE_TEMPLATE",
         json_reply(R"([{"name": "crash.yml", "download_url": ")" + raw + R"(crash.yml"},
                        {"name": "config.yml", "download_url": ")" + raw + R"(config.yml"},
                        {"name": "empty.yml", "download_url": ")" + raw + R"(empty.yml"},
                        {"name": "broken.yml", "download_url": ")" + raw + R"(broken.yml"},
                        {"name": "nourl.yml", "download_url": null},
                        {"name": "feature.yaml", "download_url": ")" + raw + R"(feature.yaml"},
                        {"name": "notes.md", "download_url": ")" + raw + R"(notes.md"},
                        {"name": "Form.YML", "download_url": ")" + raw + R"(Form.YML"}])")},
        {"/raw/crash.yml", HttpReply{200, {}, "name: Crash report\nbody:\n  - type: input\n    id: version\n    attributes:\n      label: Version\n"}},
        {"/raw/empty.yml", HttpReply{200, {}, "name: Empty\n"}},
        {"/raw/broken.yml", HttpReply{200, {}, "name: Broken\nbody:\n  - type: dropdown\n    attributes:\n      label: L\n      options: [3]\n"}},
        // The template's answer is read whatever its status.
        {"/raw/feature.yaml",
         HttpReply{203, {},
                   "name: Feature\nbody:\n  - type: markdown\n    attributes:\n      value: Thanks\n"
                   "  - type: dropdown\n    id: area\n    attributes:\n      label: Area\n      options: [UI, {label: API, required: true}]\n"
                   "    validations:\n      required: true\n"
                   "  - type: textarea\n    attributes:\n      label: What happened?\n"}},
    };
  }
  // Adds or replaces the answer for one exact target, query string included; the next request for
  // it gets the new reply.
  void on(const std::string& target, HttpReply reply) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(reply);
  }
  const LoopbackHttpServer& server() const { return server_; }

 private:
  // Mutex and table are declared before the server because its handler uses both: members are
  // destroyed in reverse order, so the server goes first.
  std::mutex mutex_;
  std::map<std::string, HttpReply> routes_;
  LoopbackHttpServer server_;
};

// Stands in for an issue already read, with the milestone as a title in the metadata. The
// milestone is a Json value so that a case can pass something other than text, and no value leaves
// the key out altogether.
IssueDetail github_issue(std::vector<std::string> labels, std::vector<std::string> assignees,
                         std::optional<Json> milestone) {
  IssueDetail issue;
  issue.id = "42";
  for (auto& name : labels) issue.labels.push_back({std::move(name), std::nullopt});
  issue.assignees = std::move(assignees);
  if (milestone) issue.metadata["milestone"] = std::move(*milestone);
  return issue;
}

TEST_F(GitHubTest, CreateFormOffersTemplatesLabelsAssigneesAndMilestones) {
  GitHubFormFake fake;
  auto client = client_for(fake.server());
  // Position 1 is feature.yaml, so its fields carry the prefix tmpl1. Its markdown element gives
  // no field, and its third element, having no id, gets a key made from "What happened?".
  FormSchema schema = client.get_form_schema(std::string("1"), std::nullopt);
  // Fields from the template stand between issue_type and the three repository fields and belong
  // to "create" alone. The issue_type field is the one that asks for a refresh, since another
  // choice changes the fields after it.
  EXPECT_EQ(codec::encode(schema), Json::parse(R"({"fields": [
    {"key": "issue_type", "label": "Issue Template", "field_type": "select", "required": false,
     "options": [{"id": "0", "label": "Crash report", "color": null}, {"id": "1", "label": "Feature", "color": null}],
     "current_value": null, "contexts": ["create"], "refresh_on_change": true, "value_type": "plain"},
    {"key": "tmpl1_area", "label": "Area", "field_type": "select", "required": true,
     "options": [{"id": "UI", "label": "UI", "color": null}, {"id": "API", "label": "API", "color": null}],
     "current_value": null, "contexts": ["create"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "tmpl1_what_happened_", "label": "What happened?", "field_type": "textarea", "required": false,
     "options": [], "current_value": null, "contexts": ["create"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "labels", "label": "Labels", "field_type": "multi_select", "required": false,
     "options": [{"id": "bug", "label": "bug", "color": "d73a4a"}, {"id": "ui", "label": "ui", "color": null}],
     "current_value": null, "contexts": ["create", "edit"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "assignees", "label": "Assignees", "field_type": "multi_select", "required": false,
     "options": [{"id": "ann", "label": "ann", "color": null}, {"id": "bo", "label": "bo", "color": null}],
     "current_value": null, "contexts": ["create", "edit"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "milestone", "label": "Milestone", "field_type": "select", "required": false,
     "options": [{"id": "1", "label": "v1", "color": null}, {"id": "2", "label": "v2", "color": null}],
     "current_value": null, "contexts": ["create", "edit"], "refresh_on_change": false, "value_type": "plain"}
  ]})"));

  // Only the YAML files that are no config and have an address are fetched, without the token;
  // positions count the kept templates only (the empty and the broken one are passed over).
  std::vector<std::string> raw;
  for (const auto& ex : fake.server().exchanges()) {
    // Checks both directions at once: API requests must carry the token, and template downloads
    // must not.
    EXPECT_EQ(ex.header("Authorization").has_value(), ex.target.rfind("/raw/", 0) != 0) << ex.target;
    if (ex.target.rfind("/raw/", 0) == 0) raw.push_back(ex.target);
    else EXPECT_EQ(ex.method, "GET");
  }
  // The downloads follow the order of the listing, one request for each file. empty.yml and
  // broken.yml are among them because it takes their content to rule them out.
  EXPECT_EQ(raw, (std::vector<std::string>{"/raw/crash.yml", "/raw/empty.yml", "/raw/broken.yml", "/raw/feature.yaml"}));

  // Which template an issue type selects; "issue_type" itself is there in every case.
  struct Case {
    std::optional<std::string> issue_type;
    std::vector<std::string> template_keys;
  } cases[] = {
      {std::nullopt, {}},
      {"0", {"tmpl0_version"}},
      {"+1", {"tmpl1_area", "tmpl1_what_happened_"}},
      {"2", {}},  // past the end: no search by name
      {"-1", {}},
      {"Crash report", {"tmpl0_version"}},
      {"feature", {}},
  };
  // A text that reads as a position is used as one, so "+1" picks the second template. Other texts
  // are compared with the template names, case included: "Crash report" matches, but "feature"
  // does not match "Feature" and selects nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issue_type.value_or("(none)"));
    auto keys = form_keys(client.get_form_schema(c.issue_type, std::nullopt));
    std::vector<std::string> expected = {"issue_type"};
    expected.insert(expected.end(), c.template_keys.begin(), c.template_keys.end());
    expected.insert(expected.end(), {"labels", "assignees", "milestone"});
    EXPECT_EQ(keys, expected);
  }
  expect_no_secret_logged(kToken);
}

TEST_F(GitHubTest, EditFormFillsTheIssuesValues) {
  GitHubFormFake fake;
  auto client = client_for(fake.server());
  struct Case {
    IssueDetail issue;
    Json labels;
    Json assignees;
    Json milestone;
  } cases[] = {
      {github_issue({"bug", "gone"}, {"ann", "zed"}, Json("v2")), Json::parse(R"(["bug","gone"])"),
       Json::parse(R"(["ann","zed"])"), "2"},
      {github_issue({}, {}, Json("v9")), Json::array(), Json::array(), nullptr},  // no such milestone
      {github_issue({}, {}, Json(2)), Json::array(), Json::array(), nullptr},     // not a text
      {github_issue({}, {}, std::nullopt), Json::array(), Json::array(), nullptr},
  };
  for (const auto& c : cases) {
    // With an issue given, the current values come from it and not from the repository's lists:
    // the label "gone" and the assignee "zed" are no options of the form, yet they are kept.
    FormSchema schema = client.get_form_schema(std::nullopt, c.issue);
    auto values = form_values(schema);
    EXPECT_EQ(values["issue_type"], nullptr);
    // An issue without labels gives an empty list here, whereas the create form has null for the
    // same field.
    EXPECT_EQ(values["labels"], c.labels);
    EXPECT_EQ(values["assignees"], c.assignees);
    // The options have the milestone's number as id, while the issue holds its title, so "v2" is
    // looked up among the open milestones and gives "2". A title not found there gives null.
    EXPECT_EQ(values["milestone"], c.milestone);
  }
}

TEST_F(GitHubTest, AFailedLookupLeavesOutOnlyItsField) {
  // These must equal the fake's route keys to the letter; with any difference, on() would add an
  // unused route and the default answer would stay in force.
  const std::string labels = "/repos/o/r/labels?per_page=100";
  const std::string assignees = "/repos/o/r/assignees?per_page=100";
  const std::string milestones = "/repos/o/r/milestones?state=open&per_page=100";
  const std::string listing = "/repos/o/r/contents/.github/ISSUE_TEMPLATE";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, HttpReply>> replies;
    std::vector<std::string> keys;
  } cases[] = {
      {"no template directory", {{listing, json_reply(R"({"message":"Not Found"})", 404)}},
       {"labels", "assignees", "milestone"}},
      {"listing not a list", {{listing, json_reply(R"({"name": "x"})")}}, {"labels", "assignees", "milestone"}},
      {"labels refused", {{labels, json_reply(std::string("bad token ") + kToken, 401)}},
       {"issue_type", "assignees", "milestone"}},
      {"assignees undecodable", {{assignees, json_reply(R"([{"id": 1}])")}}, {"issue_type", "labels", "milestone"}},
      {"milestones refused", {{milestones, json_reply("{}", 500)}}, {"issue_type", "labels", "assignees"}},
      {"no open milestones, no labels", {{milestones, json_reply("[]")}, {labels, json_reply("[]")}},
       {"issue_type", "labels", "assignees"}},
      {"everything refused",
       {{listing, json_reply("{}", 503)}, {labels, json_reply("{}", 503)}, {assignees, json_reply("{}", 503)},
        {milestones, json_reply("{}", 503)}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps one case's replaced routes out of the next.
    GitHubFormFake fake;
    for (const auto& [target, reply] : c.replies) fake.on(target, reply);
    auto client = client_for(fake.server());
    FormSchema schema = client.get_form_schema(std::string("0"), github_issue({"bug"}, {}, std::nullopt));
    auto keys = form_keys(schema);
    // Position 0 adds this field in the cases whose template listing works. Removing it here lets
    // the expected keys name just the fields that depend on a lookup of their own.
    std::erase(keys, "tmpl0_version");
    EXPECT_EQ(keys, c.keys);
    // An empty label list still gives the field, without options.
    if (std::find(keys.begin(), keys.end(), "labels") != keys.end() && c.replies.size() == 2) {
      // Of the cases above, the one with two replaced replies is the one with empty label and
      // milestone lists. The empty milestone list drops its field, while the empty label list
      // keeps it.
      EXPECT_EQ(testing_support::form_field_json(schema, "labels")["options"], Json::array());
    }
  }

  // An owner that is a dot segment: nothing is sent, the form is empty.
  GitHubFormFake untouched;
  GitHubIssues dots = client_for(untouched.server(), "..", "r");
  EXPECT_TRUE(dots.get_form_schema(std::nullopt, std::nullopt).fields_.empty());
  // Other failed lookups are sent and then passed over; here the owner is refused before the first
  // request.
  EXPECT_TRUE(untouched.server().exchanges().empty());

  // GitHub unreachable: an empty form, and the token in no log line.
  TrackerEndpoints dead;
  dead.github_api = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  ScopedTrackerEndpoints scoped(dead);
  GitHubIssues offline(GitHubIssuesConfig{"github.com", "o", "r", kToken});
  // Every lookup fails to connect, and the result is a form without fields, not an error as
  // get_issue would give.
  EXPECT_TRUE(offline.get_form_schema(std::nullopt, std::nullopt).fields_.empty());
  expect_no_secret_logged(kToken);
}

}  // namespace
}  // namespace vornelith::issues
