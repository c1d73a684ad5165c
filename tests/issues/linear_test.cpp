// The Linear client against a GraphQL fake on 127.0.0.1 that answers by the document's root field
// and records each document with its variables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "form_fixture.hpp"
#include "issues/linear.hpp"
#include "provider_fixture.hpp"
#include "support/http_server.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

// "query($id: String!) { issue(id: $id) { ... } }" -> "issue"
std::string root_field(const std::string& query) {
  // The variable list in parentheses holds no brace, so the first one found opens the selection;
  // braces of an input object come later, after the root field's name.
  size_t open = query.find('{');
  if (open == std::string::npos) return "";
  // Skips spaces but not line breaks, so the root field has to stand on the same line as the
  // opening brace.
  size_t start = query.find_first_not_of(' ', open + 1);
  // Stops at whichever delimiter comes first: "team(id: $teamKey)" gives "team".
  size_t end = query.find_first_of("( {", start);
  return query.substr(start, end - start);
}

// Scripted server that maps a root field to a list of replies. While it lives, its endpoint scope
// points Linear clients at it. Replies can be swapped between calls, whereas the recorded
// exchanges accumulate over the whole test.
class GraphqlFake {
 public:
  GraphqlFake()
      : server_([this](const HttpExchange& ex) {
          // With exceptions turned off, a malformed body parses to a discarded value, which is no
          // object, so the request falls through to the 500 reply below.
          Json body = Json::parse(ex.body, nullptr, false);
          std::string root = body.is_object() && body.contains("query") ? root_field(body["query"].get<std::string>()) : "";
          std::lock_guard lock(mutex_);
          auto it = replies_.find(root);
          // Names the unscripted root in the body; the client copies the body of a failed status
          // into its error text, so a missing script shows up in the test's output.
          if (it == replies_.end()) return HttpReply{500, {}, "no answer for " + root};
          // Uses up replies until one is left and then repeats that one. With two scripted, the
          // first request gets the first and all later requests get the second. The reply is
          // copied out before erase destroys it.
          if (it->second.size() > 1) {
            HttpReply reply = it->second.front();
            it->second.erase(it->second.begin());
            return reply;
          }
          return it->second.front();
        }),
        endpoints_(endpoints(server_)) {}

  // Answers documents whose root field is `root` with `data` (status 200, {"data": ...}).
  void data(const std::string& root, Json data) { reply(root, {200, {}, Json{{"data", std::move(data)}}.dump()}); }
  void reply(const std::string& root, HttpReply reply) {
    std::lock_guard lock(mutex_);
    // Replaces whatever was scripted for this root, including replies not yet used.
    replies_[root] = {std::move(reply)};
  }
  // Answers the next requests of `root` in turn, the last one from then on.
  void replies(const std::string& root, std::vector<HttpReply> replies) {
    std::lock_guard lock(mutex_);
    // The list needs at least one entry, because the handler reads its front without checking for
    // an empty vector.
    replies_[root] = std::move(replies);
  }

  std::vector<HttpExchange> exchanges() const { return server_.exchanges(); }
  // Each request's body: {"query", "variables"}.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    for (const auto& ex : server_.exchanges()) out.push_back(Json::parse(ex.body));
    return out;
  }
  // Root fields in the order the requests were recorded, a short way to assert which steps a
  // client call took and which it left out.
  std::vector<std::string> roots() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(root_field(c["query"].get<std::string>()));
    return out;
  }

 private:
  // Static because it runs in the constructor's initializer list, where it needs nothing but the
  // server passed in.
  static TrackerEndpoints endpoints(const LoopbackHttpServer& server) {
    TrackerEndpoints e;
    e.linear_graphql = server.url("/graphql");
    return e;
  }

  // Guards replies_, which the test changes while the handler reads and shortens it. Declared
  // ahead of the server, as is the map, so both exist before a request can arrive and outlast the
  // server on destruction.
  std::mutex mutex_;
  std::map<std::string, std::vector<HttpReply>> replies_;
  LoopbackHttpServer server_;
  // Must follow server_, whose URL it is built from. Being last, it is destroyed first, so the
  // redirection ends before the server goes away.
  ScopedTrackerEndpoints endpoints_;
};

// A full issue with deliberate gaps: the second label has no color, the creator is null, the
// second comment has no user key at all, and the priority is fractional. The detail test checks
// how each of these is mapped.
Json issue_json() {
  return Json::parse(R"({
    "identifier": "ENG-7", "url": "https://linear.example/ENG-7", "title": "Fix it",
    "description": "The **body** text", "state": {"name": "Todo", "type": "unstarted"},
    "labels": {"nodes": [{"id": "l1", "name": "bug", "color": "#f00"}, {"id": "l2", "name": "ui"}]},
    "assignee": {"name": "Ada"}, "creator": null,
    "priority": 2.5, "estimate": 3, "dueDate": "2026-12-31",
    "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-02T00:00:00Z",
    "comments": {"nodes": [{"id": "c1", "body": "hi", "user": {"name": "Bo"}, "createdAt": "t1"},
                           {"id": "c2", "body": "anon", "createdAt": "t2"}]}
  })");
}

// Builds the data of a team states reply from id, name and type, keeping the given order, which
// matters where a state is picked from the list.
Json states_json(const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>& states) {
  Json nodes = Json::array();
  for (const auto& [id, name, type] : states) {
    Json node{{"id", id}, {"name", name}};
    // An absent type leaves the key out altogether instead of sending null.
    if (type) node["type"] = *type;
    nodes.push_back(node);
  }
  // Each doubled brace makes a JSON object with one key; with a single brace the pair would become
  // a two-element array.
  return Json{{"team", {{"states", {{"nodes", nodes}}}}}};
}

class LinearTest : public testing_support::ProviderTest {
 protected:
  // Declared before the client so that the endpoint override is in place when the client is built.
  GraphqlFake fake;
  // The space in the key would expose any trimming, encoding or added scheme in the Authorization
  // header.
  LinearIssues client{"lin_api_RAW key", "ENG"};
};

TEST_F(LinearTest, TransportSendsKeyUnchangedAndReportsFailuresInOrder) {
  fake.data("issue", Json{{"issue", issue_json()}});
  client.get_issue("ENG-7");
  auto ex = fake.exchanges().at(0);
  EXPECT_EQ(ex.method, "POST");
  EXPECT_EQ(ex.target, "/graphql");
  EXPECT_EQ(ex.header("Authorization"), "lin_api_RAW key");
  EXPECT_EQ(ex.header("Content-Type"), "application/json");
  // Position 0 requires "query" to be the first key and the body to have no leading whitespace.
  EXPECT_EQ(ex.body.find("{\"query\":"), 0u);
  EXPECT_EQ(fake.calls().at(0)["variables"], (Json{{"id", "ENG-7"}}));

  Json data{{"issue", issue_json()}};
  struct Case {
    HttpReply reply;
    std::string text;  // exact, or a prefix when it ends in "*"
  };
  // Errors beat usable data, and their messages are joined with a comma and a space. An empty
  // errors array still counts as a failure. Null, empty and absent data all read as no data, while
  // an issue that is null or incomplete is a parse failure. With a 400 status the body is quoted
  // as it came, even though it holds GraphQL errors.
  std::vector<Case> cases = {
      {{200, {}, Json{{"errors", {{{"message", "a"}}, {{"message", "b"}}}}, {"data", data}}.dump()},
       "Linear GraphQL errors: a, b"},
      {{200, {}, R"({"errors": []})"}, "Linear GraphQL errors: "},
      {{200, {}, R"({"data": null})"}, "Linear returned no data"},
      {{200, {}, R"({"data": {}})"}, "Linear returned no data"},
      {{200, {}, R"({})"}, "Linear returned no data"},
      {{400, {}, R"({"errors":[{"message":"bad"}]})"}, R"(Linear API error (400 Bad Request): {"errors":[{"message":"bad"}]})"},
      {{500, {}, ""}, "Linear API error (500 Internal Server Error): "},
      {{200, {}, "<html>hi</html>"}, "Failed to parse Linear response: *"},
      // Undecodable data wins over errors: the whole answer is read first.
      {{200, {}, R"({"errors": [{"message": "x"}], "data": {"issue": null}})"}, "Failed to parse Linear response: *"},
      {{200, {}, R"({"errors": [{"code": 1}]})"}, "Failed to parse Linear response: *"},
      {{200, {}, R"({"data": {"issue": {"identifier": "ENG-7"}}})"}, "Failed to parse Linear response: *"},
  };
  for (const auto& c : cases) {
    // Replaces the previous case's reply, so each case meets just its own answer.
    fake.reply("issue", c.reply);
    auto [code, text] = failure([&] { client.get_issue("ENG-7"); });
    EXPECT_EQ(code, "forge") << c.reply.body;
    // The star is cut off and the rest compared as a prefix, because what follows is detail about
    // the parse failure that the test does not pin down.
    if (c.text.back() == '*')
      EXPECT_EQ(text.rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << text;
    else
      EXPECT_EQ(text, c.text);
  }
}

TEST_F(LinearTest, UnreachableEndpointFailsWithRequestText) {
  TrackerEndpoints dead;
  // A port with no listener makes the connection itself fail, so no HTTP status is involved.
  dead.linear_graphql = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/graphql";
  // Overrides the fixture's fake until this test ends; the existing client follows it, so the
  // endpoint is looked up per call and not fixed at construction.
  ScopedTrackerEndpoints scoped(dead);
  auto [code, text] = failure([&] { client.get_issue("ENG-7"); });
  EXPECT_EQ(code, "forge");
  EXPECT_EQ(text.rfind("Linear API request failed: ", 0), 0u) << text;
  // The failure text must not carry the key; RAW is a part of it that would not turn up by chance.
  EXPECT_EQ(text.find("RAW"), std::string::npos);
}

TEST_F(LinearTest, DetailMapsIssueAndMetadata) {
  fake.data("issue", Json{{"issue", issue_json()}});
  IssueDetail d = client.get_issue("ENG-7");
  EXPECT_EQ(d.id, "ENG-7");
  EXPECT_EQ(d.state, "Todo");
  EXPECT_FALSE(d.is_closed);
  ASSERT_EQ(d.labels.size(), 2u);
  EXPECT_EQ(d.labels[0].color, "#f00");
  // A label without a color gives nullopt, not an empty string.
  EXPECT_EQ(d.labels[1].color, std::nullopt);
  // Linear sends a single assignee, which becomes a list of one.
  EXPECT_EQ(d.assignees, std::vector<std::string>{"Ada"});
  EXPECT_EQ(d.author, "");
  ASSERT_EQ(d.comments.size(), 2u);
  EXPECT_EQ(d.comments[0].author, "Bo");
  EXPECT_EQ(d.comments[1].author, "");
  EXPECT_TRUE(d.attachments.empty());
  // The priority 2.5 is cut to 2 and stored as a string, the same form as the option ids in the
  // edit form; the estimate stays a number.
  EXPECT_EQ(d.metadata.at("priority"), "2");
  EXPECT_EQ(d.metadata.at("estimate"), 3.0);
  EXPECT_EQ(d.metadata.at("due_date"), "2026-12-31");

  Json bare = issue_json();
  // Removes the optional keys entirely, to show that decoding copes with their absence and not
  // just with null.
  for (auto key : {"priority", "estimate", "dueDate", "comments", "assignee"}) bare.erase(key);
  // Closed depends on the exact lowercase types completed and canceled. "Completed" with a capital
  // and a null type both count as open.
  for (auto [type, closed] : std::vector<std::pair<Json, bool>>{
           {"started", false}, {"completed", true}, {"canceled", true}, {"Completed", false}, {nullptr, false}}) {
    bare["state"]["type"] = type;
    fake.data("issue", Json{{"issue", bare}});
    IssueDetail b = client.get_issue("ENG-7");
    EXPECT_EQ(b.is_closed, closed) << type;
    // Absent values leave no metadata entry behind, not entries holding null.
    EXPECT_TRUE(b.metadata.empty());
    EXPECT_TRUE(b.comments.empty());
    EXPECT_TRUE(b.assignees.empty());
  }

  // Decodes the same JSON as a listing row would be; into_info consumes the row, hence the move.
  LinearIssue row = codec::decode<LinearIssue>(bare);
  IssueInfo info = std::move(row).into_info();
  // The preview drops the Markdown asterisks around "body".
  EXPECT_EQ(info.body_preview, "The body text");
  // Without a comments key the count is unknown, which is kept apart from zero.
  EXPECT_EQ(info.comment_count, std::nullopt);
}

TEST(LinearPriorityTest, TruncatesAndClampsWithoutOverflow) {
  EXPECT_EQ(linear_priority_value(0), 0);
  EXPECT_EQ(linear_priority_value(2.5), 2);
  // Cuts toward zero; rounding down would give -3.
  EXPECT_EQ(linear_priority_value(-2.7), -2);
  // Converting a double outside the int64_t range is undefined in C++, so the clamp has to come
  // before the cast.
  EXPECT_EQ(linear_priority_value(1e300), std::numeric_limits<int64_t>::max());
  // This is 2^63, one above the largest int64_t. That maximum has no exact double and rounds up to
  // this value, so a check for "greater than max" would let it through to the cast.
  EXPECT_EQ(linear_priority_value(9223372036854775808.0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(linear_priority_value(-1e300), std::numeric_limits<int64_t>::min());
  // Exactly -2^63, which a double can hold and which is the smallest int64_t, so no clamping is
  // needed to get it right.
  EXPECT_EQ(linear_priority_value(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
  // NaN compares false with both bounds, so range checks alone would pass it on to the cast.
  EXPECT_EQ(linear_priority_value(std::nan("")), 0);
}

TEST_F(LinearTest, TeamListsComeBackAsSentAndFailAlone) {
  fake.data("team", states_json({{"s1", "Todo", std::nullopt}, {"s2", "Done", "completed"}}));
  auto states = client.fetch_team_states_with_ids();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].type, std::nullopt);
  // Names only, in the order the server sent them, not sorted.
  EXPECT_EQ(client.fetch_workflow_states(), (std::vector<std::string>{"Todo", "Done"}));
  for (const auto& call : fake.calls()) EXPECT_EQ(call["variables"], (Json{{"teamKey", "ENG"}}));
  EXPECT_NE(fake.calls().at(0)["query"].get<std::string>().find("states { nodes { id name type } }"), std::string::npos);

  // Two labels share the name x; both must survive, since their ids tell them apart.
  fake.data("team", Json::parse(R"({"team": {"labels": {"nodes": [{"id": "a", "name": "x"}, {"id": "b", "name": "x", "color": "red"}]}}})"));
  auto labels = client.fetch_team_labels();
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].color, std::nullopt);
  EXPECT_EQ(labels[1].color, "red");
  // The members query answered with the labels' shape: only it fails.
  auto [code, text] = failure([&] { client.fetch_team_members(); });
  EXPECT_EQ(text.rfind("Failed to parse Linear response: ", 0), 0u) << text;
  // Data is present here but its team is null, so the failure is one of parsing and not "no data".
  fake.data("team", Json{{"team", nullptr}});
  std::tie(code, text) = failure([&] { client.fetch_team_labels(); });
  EXPECT_EQ(text.rfind("Failed to parse Linear response: ", 0), 0u) << text;
}

TEST_F(LinearTest, CreationSendsOnlyGivenInputsAndLabelsAfterwards) {
  // Creation first turns the team key ENG into the team's id, because the mutation takes teamId.
  fake.data("team", Json{{"team", {{"id", "team-uuid"}}}});
  fake.data("issueCreate", Json{{"issueCreate", {{"success", true}, {"issue", {{"identifier", "ENG-9"}, {"url", "u9"}}}}}});

  CreateIssueInput bare;
  bare.title = "Only a title";
  // A status given at creation is dropped: the mutation below has no state input, and no further
  // call is made for it.
  bare.fields_["status"] = "s1";
  CreatedIssue created = client.create_issue(bare);
  EXPECT_EQ(created.id, "ENG-9");
  EXPECT_EQ(created.url, "u9");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["query"], "query($teamKey: String!) { team(id: $teamKey) { id } }");
  EXPECT_EQ(calls[1]["query"],
            "mutation($teamId: String!, $title: String!) { issueCreate(input: { teamId: $teamId, title: $title }) "
            "{ success issue { identifier url } } }");
  // Compares the serialized text, so the order of the variables is checked along with their
  // values.
  EXPECT_EQ(calls[1]["variables"].dump(), R"({"teamId":"team-uuid","title":"Only a title"})");

  CreateIssueInput full;
  full.title = "T";
  full.description = "";
  // Each field takes its own route: the priority string "2" is sent as the integer 2, the
  // assignees list is skipped, and the labels wait for a second mutation.
  full.fields_ = {{"assignees", Json::array({"u1"})}, {"priority", "2"}, {"estimate", 3},
                  {"due_date", "2027-01-01"}, {"labels", Json::array({"l1", "l2"})}};
  // Status 200 with errors makes just the label step fail. The issue already exists by then, so
  // the caller must still get its id and URL.
  fake.replies("issueUpdate", {{200, {}, R"({"errors": [{"message": "label refused"}]})"}});
  created = client.create_issue(full);
  EXPECT_EQ(created.id, "ENG-9");  // the refused label update changes nothing
  calls = fake.calls();
  // Two calls from the first creation plus team, issueCreate and issueUpdate from this one; the
  // team id is looked up again for each creation.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3]["query"],
            "mutation($teamId: String!, $title: String!, $description: String, $priority: Int, $estimate: Float, "
            "$dueDate: TimelessDate) { issueCreate(input: { teamId: $teamId, title: $title, description: $description, "
            "priority: $priority, estimate: $estimate, dueDate: $dueDate }) { success issue { identifier url } } }");
  // The list under "assignees" is no assignee id; the integer estimate goes out as a float.
  EXPECT_NE(fake.exchanges()[3].body.find(
                R"("variables":{"teamId":"team-uuid","title":"T","description":"","priority":2,"estimate":3.0,"dueDate":"2027-01-01"})"),
            std::string::npos);
  // The id comes from the creation reply, which is why labels can be set only after the issue
  // exists.
  EXPECT_EQ(calls[4]["variables"], (Json{{"issueId", "ENG-9"}, {"labelIds", {"l1", "l2"}}}));

  // success without an issue: no label update follows.
  fake.data("issueCreate", Json{{"issueCreate", {{"success", true}, {"issue", nullptr}}}});
  auto [code, text] = failure([&] { client.create_issue(full); });
  EXPECT_EQ(text, "Linear returned no issue after creation");
  // Five earlier calls plus the team lookup and issueCreate; an eighth would mean labels were sent
  // without an issue to put them on.
  EXPECT_EQ(fake.calls().size(), 7u);
  // A reported failure has its own message, distinct from success that brings no issue.
  fake.data("issueCreate", Json{{"issueCreate", {{"success", false}}}});
  std::tie(code, text) = failure([&] { client.create_issue(full); });
  EXPECT_EQ(code, "forge");
  EXPECT_EQ(text, "Linear issue creation failed");
}

TEST_F(LinearTest, UpdateSendsChangesThenReadsAgain) {
  fake.data("issue", Json{{"issue", issue_json()}});
  fake.data("issueUpdate", Json{{"issueUpdate", {{"success", true}}}});

  // Nothing to change: only the re-read.
  client.update_issue("ENG-7", {});
  EXPECT_EQ(fake.roots(), std::vector<std::string>{"issue"});

  UpdateIssueInput change;
  change.title = "New";
  change.state = "closed";  // the "status" field wins: no state lookup
  // Each entry tests a rule: the status goes out as stateId without a lookup, null labels become
  // an empty list that clears them, the fractional priority 3.5 is left out, and the estimate 2 is
  // sent as 2.0.
  change.fields_ = {{"status", "s-9"}, {"labels", nullptr}, {"priority", 3.5}, {"estimate", 2}};
  client.update_issue("ENG-7", change);
  auto calls = fake.calls();
  // The first entry belongs to the empty update above, so this update's mutation is at index 1.
  ASSERT_EQ(fake.roots(), (std::vector<std::string>{"issue", "issueUpdate", "issue"}));
  EXPECT_EQ(calls[1]["query"],
            "mutation($issueId: String!, $title: String, $stateId: String, $labelIds: [String!], $estimate: Float) "
            "{ issueUpdate(id: $issueId, input: { title: $title, stateId: $stateId, labelIds: $labelIds, "
            "estimate: $estimate }) { success } }");
  // The text comparison fixes the order too: fixed inputs first, then the estimate, with no trace
  // of a priority.
  EXPECT_EQ(calls[1]["variables"].dump(), R"({"issueId":"ENG-7","title":"New","stateId":"s-9","labelIds":[],"estimate":2.0})");

  // success false: no re-read.
  fake.data("issueUpdate", Json{{"issueUpdate", {{"success", false}}}});
  auto [code, text] = failure([&] { client.update_issue("ENG-7", change); });
  EXPECT_EQ(text, "Linear issue update failed");
  // If the mutation is still the last request, the failure was raised before the issue was read
  // again.
  EXPECT_EQ(fake.roots().back(), "issueUpdate");
}

TEST_F(LinearTest, StateWordPicksWorkflowStateByNameThenByType) {
  using S = std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>;
  S abc = {{"A", "Todo", "unstarted"}, {"B", "Done", "completed"}, {"C", "Canceled", "canceled"}};
  S bca = {{"B", "Done", "completed"}, {"C", "Canceled", "canceled"}, {"A", "Todo", std::nullopt}};
  S open_only = {{"A", "Todo", "unstarted"}, {"P", "In Progress", "started"}};
  S closed_only = {{"B", "Done", "completed"}, {"C", "Canceled", "canceled"}};
  struct Case {
    S states;
    std::string word;
    std::string expected;  // a state id, or the display text of the refusal
  };
  // A word can match a state's name regardless of case, as "in progress" finds P. Otherwise a
  // close word picks a closed state, and everything else is taken as a request to reopen. Close
  // words are case-sensitive: "Closed" is not one and names no state here, so it lands on A.
  std::vector<Case> cases = {
      {abc, "closed", "B"},
      {abc, "open", "A"},
      {bca, "open", "A"},
      {bca, "close", "B"},
      {bca, "done", "B"},  // also the name "Done"
      {abc, "DONE", "B"},  // not a close word, but the name of B
      {abc, "Closed", "A"},  // neither: a reopen request
      {open_only, "in progress", "P"},
      {open_only, "closed", "Invalid operation: No matching workflow state to close this issue"},
      {closed_only, "open", "Invalid operation: No matching workflow state to reopen this issue"},
      {{}, "open", "Invalid operation: No matching workflow state to reopen this issue"},
  };
  fake.data("issue", Json{{"issue", issue_json()}});
  fake.data("issueUpdate", Json{{"issueUpdate", {{"success", true}}}});
  for (const auto& c : cases) {
    fake.data("team", states_json(c.states));
    // The fake's record is not cleared between cases, so the checks below count from this mark.
    size_t before = fake.calls().size();
    UpdateIssueInput input;
    input.state = c.word;
    // An update that succeeds comes back with the code "(none)", so one call serves both kinds of
    // case.
    auto [code, text] = failure([&] { client.update_issue("ENG-7", input); });
    auto calls = fake.calls();
    // State ids here are single letters and refusal texts are longer, so the length tells which
    // outcome is expected.
    if (c.expected.size() == 1) {
      EXPECT_EQ(code, "(none)") << c.word << ": " << text;
      // The three requests are the state lookup, the mutation and the re-read of the issue.
      ASSERT_EQ(calls.size(), before + 3);
      EXPECT_EQ(calls[before]["variables"], (Json{{"teamKey", "ENG"}}));
      EXPECT_EQ(calls[before + 1]["variables"]["stateId"], c.expected) << c.word;
    } else {
      EXPECT_EQ(code, "invalid_operation");
      EXPECT_EQ(text, c.expected);
      EXPECT_EQ(calls.size(), before + 1) << "no mutation, no re-read";
    }
  }
}

// ----- the create and edit form ----------------------------------------------------------------

// One answer for the three team queries: each reads only its own member of `team`.
Json team_lists_json() {
  // Two states are called Done, so matching by label is ambiguous, and the second has no type. The
  // edit form test relies on this to show which one is taken.
  return Json::parse(R"({"team": {
    "states": {"nodes": [{"id": "s1", "name": "Todo", "type": "unstarted"}, {"id": "s2", "name": "Done", "type": "completed"},
                         {"id": "s3", "name": "Done"}]},
    "labels": {"nodes": [{"id": "l1", "name": "bug", "color": "#f00"}, {"id": "l2", "name": "ui", "color": null}]},
    "members": {"nodes": [{"id": "m1", "name": "Ada"}, {"id": "m2", "name": "Bo"}]}}})");
}

TEST_F(LinearTest, FormOffersTheTeamsStatesLabelsAndMembers) {
  fake.data("team", team_lists_json());
  // Without an issue all current values are null. Status is listed for the edit context alone, in
  // line with creation ignoring it, and the priority options are fixed, needing no query. The
  // first argument leaves no mark on the result.
  EXPECT_EQ(codec::encode(client.get_form_schema(std::string("ignored"), std::nullopt)), Json::parse(R"({"fields": [
    {"key": "status", "label": "Status", "field_type": "select", "required": false,
     "options": [{"id": "s1", "label": "Todo", "color": null}, {"id": "s2", "label": "Done", "color": null},
                 {"id": "s3", "label": "Done", "color": null}],
     "current_value": null, "contexts": ["edit"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "priority", "label": "Priority", "field_type": "select", "required": false,
     "options": [{"id": "0", "label": "No Priority", "color": null}, {"id": "1", "label": "Urgent", "color": null},
                 {"id": "2", "label": "High", "color": null}, {"id": "3", "label": "Medium", "color": null},
                 {"id": "4", "label": "Low", "color": null}],
     "current_value": null, "contexts": ["create", "edit"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "labels", "label": "Labels", "field_type": "multi_select", "required": false,
     "options": [{"id": "l1", "label": "bug", "color": "#f00"}, {"id": "l2", "label": "ui", "color": null}],
     "current_value": null, "contexts": ["create", "edit"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "assignees", "label": "Assignee", "field_type": "select", "required": false,
     "options": [{"id": "m1", "label": "Ada", "color": null}, {"id": "m2", "label": "Bo", "color": null}],
     "current_value": null, "contexts": ["create", "edit"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "estimate", "label": "Estimate", "field_type": "number", "required": false, "options": [],
     "current_value": null, "contexts": ["create", "edit"], "refresh_on_change": false, "value_type": "plain"},
    {"key": "due_date", "label": "Due Date", "field_type": "date", "required": false, "options": [],
     "current_value": null, "contexts": ["create", "edit"], "refresh_on_change": false, "value_type": "plain"}
  ]})"));
  std::vector<std::string> queries;
  for (const auto& call : fake.calls()) {
    EXPECT_EQ(call["variables"], (Json{{"teamKey", "ENG"}}));
    queries.push_back(call["query"].get<std::string>());
  }
  // Sorted because the order of the three requests is not part of what is tested; the expected
  // list is alphabetical by labels, members, states.
  std::sort(queries.begin(), queries.end());
  EXPECT_EQ(queries, (std::vector<std::string>{
                         "query($teamKey: String!) { team(id: $teamKey) { labels { nodes { id name color } } } }",
                         "query($teamKey: String!) { team(id: $teamKey) { members { nodes { id name } } } }",
                         "query($teamKey: String!) { team(id: $teamKey) { states { nodes { id name type } } } }"}));

  // Edit forms: the issue's values matched by label among the options, or copied.
  struct Case {
    IssueDetail issue;
    std::map<std::string, Json> values;
  };
  IssueDetail full;
  // Both s2 and s3 are labelled Done; the first in the list, s2, is expected.
  full.state = "Done";
  // The result keeps the issue's order, giving l2 and then l1, and "gone" is dropped because no
  // option has that label.
  full.labels = {{"ui", std::nullopt}, {"gone", std::nullopt}, {"bug", "#f00"}};
  // The field is a single select, so of the two names the first one, Bo, becomes m2.
  full.assignees = {"Bo", "Ada"};
  full.metadata = {{"priority", "2"}, {"estimate", 3.5}, {"due_date", "2026-12-31"}};
  IssueDetail bare;
  // No option is labelled Backlog, so the status is null instead of an id made up from the text.
  bare.state = "Backlog";
  bare.assignees = {"Nobody"};
  // When nothing matches, labels give an empty array while the other fields give null, since
  // labels hold several values.
  for (const auto& c : std::vector<Case>{
           {full, {{"status", "s2"}, {"priority", "2"}, {"labels", Json::parse(R"(["l2","l1"])")}, {"assignees", "m2"},
                   {"estimate", 3.5}, {"due_date", "2026-12-31"}}},
           {bare, {{"status", nullptr}, {"priority", nullptr}, {"labels", Json::array()}, {"assignees", nullptr},
                   {"estimate", nullptr}, {"due_date", nullptr}}},
           {IssueDetail{}, {{"status", nullptr}, {"priority", nullptr}, {"labels", Json::array()}, {"assignees", nullptr},
                            {"estimate", nullptr}, {"due_date", nullptr}}},
       }) {
    EXPECT_EQ(testing_support::form_values(client.get_form_schema(std::nullopt, c.issue)), c.values) << c.issue.state;
  }
}

TEST_F(LinearTest, FormQueriesFailAlone) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::vector<std::string> keys;
  };
  // The labels list is null inside an otherwise good team, so the states and members queries,
  // which get the same reply, still decode.
  Json broken_labels = team_lists_json();
  broken_labels["team"]["labels"]["nodes"] = nullptr;
  Json no_members = team_lists_json();
  // Here the member list is missing altogether, which must cost the assignees field and nothing
  // else.
  no_members["team"].erase("members");
  // Priority, estimate and due date need no team data and survive every case. The last two replies
  // break all three queries at once, so status, labels and assignees disappear together.
  for (const auto& c : std::vector<Case>{
           {"labels undecodable", {200, {}, Json{{"data", broken_labels}}.dump()},
            {"status", "priority", "assignees", "estimate", "due_date"}},
           {"members missing", {200, {}, Json{{"data", no_members}}.dump()},
            {"status", "priority", "labels", "estimate", "due_date"}},
           {"GraphQL errors", {200, {}, R"({"errors": [{"message": "team not found"}]})"}, {"priority", "estimate", "due_date"}},
           {"401", {401, {}, "key lin_api_RAW key refused"}, {"priority", "estimate", "due_date"}},
       }) {
    fake.reply("team", c.reply);
    // A failed query must shorten the form, not throw: the fields that remain keep their order.
    EXPECT_EQ(testing_support::form_keys(client.get_form_schema(std::nullopt, std::nullopt)), c.keys) << c.name;
  }
}

}  // namespace
}  // namespace vornelith::issues
