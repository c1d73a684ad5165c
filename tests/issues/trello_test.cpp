// The Trello client against a REST fake on 127.0.0.1 that answers by path and records requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "form_fixture.hpp"
#include "issues/trello.hpp"
#include "provider_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

// The REST fake with the Trello root aimed at it.
struct TrelloFake : testing_support::RouteFake {
  // The lambda can call url because the RouteFake base is built before this member. On destruction
  // the order is reversed: the endpoints are restored before the server goes away.
  ScopedTrackerEndpoints endpoints{[this] {
    TrackerEndpoints e;
    e.trello_api = url("/1");
    return e;
  }()};
};

// A full card whose values cover the edge cases of decoding. Its id "5f00card" differs from its
// shortLink "AbC1", so a test can tell which of the two the client used. Custom field f2 occurs
// twice, and f3 and f4 hold no usable value.
Json card_json() {
  return Json::parse(R"({
    "id": "5f00card", "name": "Card", "desc": "Some *text*", "url": "https://trello.example/c/AbC1",
    "shortLink": "AbC1", "labels": [{"id": "l1", "name": "bug", "color": "red"}, {"id": "l2", "name": ""}],
    "members": [{"fullName": null, "username": "ada", "id": "m1"}, {"fullName": "", "username": "bo", "id": "m2"},
                {"fullName": "Cy D", "username": "cy", "id": "m3"}],
    "idMembers": ["m1"], "closed": false, "due": "2027-01-01T00:00:00.000Z", "dateLastActivity": "2026-12-01",
    "actions": [
      {"id": "a1", "type": "commentCard", "data": {"text": "first"}, "memberCreator": {"username": "ada"}, "date": "d1"},
      {"id": "a2", "type": "updateCard", "data": {}, "date": "d2"},
      {"id": "a3", "type": "commentCard", "data": {}, "date": "d3"}
    ],
    "customFieldItems": [
      {"idCustomField": "f1", "idValue": "opt-1", "value": {"text": "ignored"}},
      {"idCustomField": "f2", "value": {"text": "hello"}},
      {"idCustomField": "f3", "value": {}},
      {"idCustomField": "f4", "value": null},
      {"idCustomField": "f5", "value": {"number": "4", "other": 1}},
      {"idCustomField": "f6", "value": 7},
      {"idCustomField": "f2", "value": {"checked": "true"}}
    ]
  })");
}

class TrelloTest : public testing_support::ProviderTest {
 protected:
  // Declared before the client, so the Trello root already points at the fake when the client is
  // built.
  TrelloFake fake;
  TrelloIssues client{"K&ey=1", "tok/en?x", "board-1"};
  // The credentials hold characters with a meaning in URLs. Left raw, the "&" in "K&ey=1" would
  // end the key parameter early, so the query must carry K%26ey%3D1.
  static constexpr const char* kAuth = "key=K%26ey%3D1&token=tok%2Fen%3Fx";
};

TEST(TrelloRecordsTest, CardsDecodeOnlyWithTheirRequiredKeysOnce) {
  std::string good = card_json().dump();
  EXPECT_NO_THROW(codec::from_json_text<TrelloCard>(good));
  struct Case {
    std::string change;  // a key to drop, or a replacement text
    bool decodes;
  };
  // Both helpers start from a fresh full card, so a case differs from a good one in a single key
  // and its result can be blamed on that key.
  auto without = [](std::string key) {
    Json j = card_json();
    j.erase(key);
    return j.dump();
  };
  auto with = [](std::string key, Json value) {
    Json j = card_json();
    j[key] = std::move(value);
    return j.dump();
  };
  std::vector<std::pair<std::string, bool>> cases;
  // Dropping one of these keys refuses the card, while the keys in the next loop may be absent.
  for (auto key : {"id", "shortLink", "url", "name", "labels", "closed"}) cases.push_back({without(key), false});
  for (auto key : {"desc", "members", "due", "dateLastActivity", "actions", "customFieldItems", "idMembers"})
    cases.push_back({without(key), true});
  // Null is not the same as absent. A card without customFieldItems decodes, but a null there is
  // refused, as it is for labels, while desc accepts null.
  cases.push_back({with("labels", nullptr), false});
  cases.push_back({with("customFieldItems", nullptr), false});
  cases.push_back({with("desc", nullptr), true});
  // The text "false" is not converted to a boolean.
  cases.push_back({with("closed", "false"), false});
  // A repeated key is refused at any of three places: in the card itself, in a nested label and
  // inside an unknown member that the record does not read.
  cases.push_back({R"({"id":"1","name":"a","name":"b","url":"u","shortLink":"s","labels":[],"closed":false})", false});
  cases.push_back({R"({"id":"1","name":"a","url":"u","shortLink":"s","labels":[{"id":"l","name":"x","id":"m"}],"closed":false})", false});
  cases.push_back({R"({"id":"1","name":"a","url":"u","shortLink":"s","labels":[],"closed":false,"extra":{"k":1,"k":2}})", false});
  // Text after the closing brace refuses the answer, even though the object before it is complete.
  cases.push_back({R"({"id":"1","name":"a","url":"u","shortLink":"s","labels":[],"closed":false} x)", false});
  // A value nested past the codec's limit is refused, not walked until the stack runs out.
  auto nested = [](size_t depth) {
    // Builds a card whose custom field value is `depth` empty arrays inside one another. A hundred
    // levels must pass and 200000 must fail, which puts the limit somewhere between.
    return R"({"id":"1","name":"a","url":"u","shortLink":"s","labels":[],"closed":false,)"
           R"("customFieldItems":[{"idCustomField":"f","value":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}]}";
  };
  cases.push_back({nested(100), true});
  cases.push_back({nested(200000), false});
  // Read as the client reads an answer.
  for (const auto& [text, decodes] : cases) {
    // Parsing and decoding share one try block, because a case may be refused at either step: a
    // repeated key is bad input for the parser, a missing one for the record.
    bool ok = true;
    try {
      codec::decode<TrelloCard>(parse_trello_json(text));
    } catch (const std::exception&) {
      ok = false;
    }
    EXPECT_EQ(ok, decodes) << text;
  }
  auto card = codec::decode<TrelloCard>(parse_trello_json(without("customFieldItems")));
  // An absent list decodes as an empty one, so code that reads the card needs no separate case for
  // it.
  EXPECT_TRUE(card.customFieldItems.empty());

  // The size has to be a whole number of zero or more: 12 passes, a negative one and a fraction
  // fail the whole attachment list.
  for (auto [bytes, decodes] : std::vector<std::pair<std::string, bool>>{{"12", true}, {"-1", false}, {"2.5", false}}) {
    std::string text = R"([{"id": "a", "name": "n", "url": "u", "bytes": )" + bytes + "}]";
    bool ok = true;
    try {
      codec::decode<std::vector<TrelloAttachment>>(parse_trello_json(text));
    } catch (const std::exception&) {
      ok = false;
    }
    EXPECT_EQ(ok, decodes) << bytes;
  }
}

TEST_F(TrelloTest, DetailReadsCardAndAttachmentsWithCredentialsInTheQueryOnly) {
  fake.json("GET /1/cards/AbC1", card_json());
  // The previews differ per attachment to exercise the thumbnail choice: a middle width, a jump
  // from narrow to wide, an entry without url, and none.
  fake.json("GET /1/cards/AbC1/attachments", Json::parse(R"([
    {"id": "t1", "name": "a.png", "url": "u1", "mimeType": "image/png", "bytes": 10, "date": "d",
     "previews": [{"url": "p70", "width": 70}, {"url": "p150", "width": 150}, {"url": "p600", "width": 600}]},
    {"id": "t2", "name": "b", "url": "u2", "previews": [{"url": "p50", "width": 50}, {"url": "p1000", "width": 1000}]},
    {"id": "t3", "name": "c", "url": "u3", "previews": [{"width": 200}]},
    {"id": "t4", "name": "d", "url": "u4", "previews": []}
  ])"));
  IssueDetail d = client.get_issue("AbC1");

  for (const auto& ex : fake.exchanges()) {
    EXPECT_EQ(ex.method, "GET");
    EXPECT_EQ(ex.header("Authorization"), std::nullopt);
    // Compares the end of the target, so the credentials must be the last part of the query,
    // encoded as in kAuth.
    EXPECT_EQ(ex.target.substr(ex.target.size() - std::string(kAuth).size()), kAuth) << ex.target;
  }
  std::vector<std::string> targets;
  for (const auto& ex : fake.exchanges()) targets.push_back(ex.target);
  // The two requests may arrive in either order. After sorting, the attachments target comes first
  // because "/" sorts before the "?" that follows the id in the other one.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets[1],
            std::string("/1/cards/AbC1?fields=name,desc,url,shortLink,labels,idMembers,closed,due,dateLastActivity"
                        "&actions_type=commentCard&actions_limit=100&members=true&customFieldItems=true&") + kAuth);
  EXPECT_EQ(targets[0], std::string("/1/cards/AbC1/attachments?") + kAuth);

  // The issue id is the card's shortLink, not its long id.
  EXPECT_EQ(d.id, "AbC1");
  EXPECT_EQ(d.state, "open");
  // The card names no creator, so the author stays empty.
  EXPECT_EQ(d.author, "");
  // The username steps in when fullName is null, which gives "ada". An empty fullName counts as
  // given, so "bo" does not appear and the second entry is empty.
  EXPECT_EQ(d.assignees, (std::vector<std::string>{"ada", "", "Cy D"}));
  // The card has no creation date, so the last activity fills both times.
  EXPECT_EQ(d.created_at, "2026-12-01");
  EXPECT_EQ(d.updated_at, "2026-12-01");
  ASSERT_EQ(d.labels.size(), 2u);
  EXPECT_EQ(d.labels[1].name, "");
  EXPECT_EQ(d.labels[1].color, std::nullopt);
  // Of the three actions, updateCard is dropped. The comment without text and creator stays, with
  // empty strings in their place.
  ASSERT_EQ(d.comments.size(), 2u);
  EXPECT_EQ(d.comments[0].author, "ada");
  EXPECT_EQ(d.comments[0].body, "first");
  EXPECT_EQ(d.comments[1].id, "a3");
  EXPECT_EQ(d.comments[1].author, "");
  EXPECT_EQ(d.comments[1].body, "");
  // The chosen option wins over the text for f1, and the later of two values wins for f2. The
  // empty object of f3 and the null of f4 leave no entry, f5 takes its "number" member, and f6
  // keeps the bare 7 as a number.
  EXPECT_EQ(d.metadata, (std::map<std::string, Json>{{"due_date", "2027-01-01T00:00:00.000Z"},
                                                      {"cf_f1", "opt-1"},
                                                      {"cf_f2", "true"},
                                                      {"cf_f5", "4"},
                                                      {"cf_f6", 7}}));
  ASSERT_EQ(d.attachments.size(), 4u);
  // From widths 70, 150 and 600 the 150 is taken, so neither the narrowest nor the widest wins as
  // such. In the next attachment 50 is passed over for 1000.
  EXPECT_EQ(d.attachments[0].thumbnail_url, "p150");
  EXPECT_EQ(d.attachments[0].size, 10u);
  EXPECT_EQ(d.attachments[1].thumbnail_url, "p1000");
  // A preview without a url cannot serve as a thumbnail, so the result is the same as with no
  // previews.
  EXPECT_EQ(d.attachments[2].thumbnail_url, std::nullopt);
  EXPECT_EQ(d.attachments[3].thumbnail_url, std::nullopt);

  // An attachments list that fails, by status or by decoding, leaves the detail without attachments.
  for (HttpReply reply : {HttpReply{500, {}, "down"}, HttpReply{200, {}, R"([{"id":"a","name":"n","url":"u","bytes":-1}])"}}) {
    // Registering a route again replaces its answer, which lets one fake play several failures in
    // turn.
    fake.on("GET /1/cards/AbC1/attachments", reply);
    EXPECT_TRUE(client.get_issue("AbC1").attachments.empty());
  }
  // A refused card fails the detail even though the attachments were read.
  fake.json("GET /1/cards/AbC1/attachments", Json::array());
  // The tracker's own text repeats the token here, so the body has to be masked before it enters
  // the message.
  fake.on("GET /1/cards/AbC1", {404, {}, "no card for token tok/en?x"});
  auto [code, text] = failure([&] { client.get_issue("AbC1"); });
  EXPECT_EQ(code, "forge");
  EXPECT_EQ(text, "Trello API error (404 Not Found): no card for token ***");
  // Status 200 does not make the card usable: the required keys are missing, and this surfaces as
  // a decoding failure.
  fake.on("GET /1/cards/AbC1", {200, {}, R"({"id": "x"})"});
  std::tie(code, text) = failure([&] { client.get_issue("AbC1"); });
  EXPECT_EQ(text.rfind("Failed to parse Trello response: ", 0), 0u) << text;

  // Closed card; card info of a listing row.
  Json closed = card_json();
  closed["closed"] = true;
  closed.erase("dateLastActivity");
  closed.erase("members");
  // into_info works from the card alone, without another request. Assignees come from members, so
  // they are empty although idMembers still lists m1, and without a last activity the creation
  // time is empty too.
  IssueInfo info = codec::decode<TrelloCard>(closed).into_info();
  EXPECT_EQ(info.state, "closed");
  EXPECT_TRUE(info.is_closed);
  EXPECT_TRUE(info.assignees.empty());
  EXPECT_EQ(info.created_at, "");
  // The preview drops the asterisks of the description's markup.
  EXPECT_EQ(info.body_preview, "Some text");
}

TEST_F(TrelloTest, BoardRequestsEncodeTheBoardIdAndDropClosedLists) {
  // The id holds a path step and a question mark. Encoded as one segment it reads b%2F..%2Fx%3Fy,
  // so it can neither climb out of /boards/ nor start the query.
  TrelloIssues odd("k", "t", "b/../x?y");
  fake.json("GET /1/boards/b%2F..%2Fx%3Fy/lists", Json::parse(R"([{"id": "1", "name": "A", "closed": false},
      {"id": "2", "name": "B", "closed": true}, {"id": "3", "name": "C", "closed": false}])"));
  auto lists = odd.fetch_board_lists();
  // List 2 is closed and dropped, while the order of the others is kept.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].id, "3");
  EXPECT_EQ(fake.exchanges().back().target, "/1/boards/b%2F..%2Fx%3Fy/lists?fields=name,closed&key=k&token=t");

  EXPECT_EQ(client.fetch_my_member_id(false), std::nullopt);
  // With false the client has no need for the member id and sends nothing, so the count still
  // holds just the list request.
  EXPECT_EQ(fake.exchanges().size(), 1u);
  fake.json("GET /1/members/me", Json{{"id", "me-1"}, {"username", "x"}});
  EXPECT_EQ(client.fetch_my_member_id(true), "me-1");

  // A list without "closed" fails the decoding and is not taken for an open one.
  fake.json("GET /1/boards/board-1/lists", Json::parse(R"([{"id": "1", "name": "A"}])"));
  auto [code, text] = failure([&] { client.fetch_board_lists(); });
  EXPECT_EQ(text.rfind("Failed to parse Trello response: ", 0), 0u) << text;
  // The fake's port changes from run to run, so the comparison begins at the path.
  EXPECT_EQ(client.board_cards_url("open").substr(client.board_cards_url("open").find("/1/")),
            std::string("/1/boards/board-1/cards?filter=open&fields=name,desc,url,shortLink,labels,idMembers,idList,"
                        "closed,dateLastActivity&members=true&") +
                kAuth);
}

TEST_F(TrelloTest, CreationNeedsAnOpenListAndSendsItsBody) {
  // The one list is closed, so there is nowhere to put the card. Creation stops with its own error
  // code before anything is posted, as the recorded routes show.
  fake.json("GET /1/boards/board-1/lists", Json::parse(R"([{"id": "L1", "name": "A", "closed": true}])"));
  CreateIssueInput input;
  input.title = "New card";
  auto [code, text] = failure([&] { client.create_issue(input); });
  EXPECT_EQ(code, "invalid_operation");
  EXPECT_EQ(text, "Invalid operation: No open lists found on Trello board");
  EXPECT_EQ(fake.routes(), std::vector<std::string>{"GET /1/boards/board-1/lists"});

  fake.json("GET /1/boards/board-1/lists", Json::parse(R"([{"id": "L2", "name": "B", "closed": false}])"));
  fake.json("POST /1/cards", card_json());
  // A list_id that is not text is passed over, so the card goes to the first open list, L2. The
  // null due date and the unset description are left out of the body.
  input.fields_ = {{"list_id", 5}, {"due_date", nullptr}};
  CreatedIssue created = client.create_issue(input);
  // The caller gets the shortLink as the id, the same form that get_issue takes.
  EXPECT_EQ(created.id, "AbC1");
  EXPECT_EQ(created.url, "https://trello.example/c/AbC1");
  auto post = fake.exchanges().back();
  EXPECT_EQ(post.target, std::string("/1/cards?") + kAuth);
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.body, R"({"idList":"L2","name":"New card"})");
  // Two list lookups and one POST. Without a "cf_" key in the input, the definitions are not
  // needed.
  EXPECT_EQ(fake.routes().size(), 3u) << "no custom field definitions asked for";

  // An empty description is a value and goes out as "desc":"", unlike the unset one above.
  input.description = "";
  // A text list_id is used as given, although the board's answer has no such list, and the due
  // date is not checked for being a date. Arrays are joined with commas, so three labels become
  // "a,b,c".
  input.fields_ = {{"list_id", "any-list"}, {"labels", Json::array({"a", "b", "c"})},
                   {"assignees", Json::array({"m1"})}, {"due_date", "tomorrow"}};
  client.create_issue(input);
  EXPECT_EQ(fake.exchanges().back().body,
            R"({"idList":"any-list","name":"New card","desc":"","idLabels":"a,b,c","idMembers":"m1","due":"tomorrow"})");
}

TEST_F(TrelloTest, CustomFieldValuesAreWrittenByTheirDefinitionsType) {
  fake.json("POST /1/cards", card_json());
  // One definition for each combination of type and value below. The field "unset" gets no value
  // in the input and must therefore get no request.
  fake.json("GET /1/boards/board-1/customFields", Json::parse(R"([
    {"id": "cb1", "name": "Done?", "type": "checkbox"}, {"id": "cb2", "name": "x", "type": "checkbox"},
    {"id": "cb3", "name": "x", "type": "checkbox"}, {"id": "cb4", "name": "x", "type": "checkbox"},
    {"id": "ls1", "name": "Size", "type": "list", "options": [{"_id": "o1", "value": {"text": "S"}}]},
    {"id": "ls2", "name": "x", "type": "list"}, {"id": "ls3", "name": "x", "type": "list"},
    {"id": "dt", "name": "When", "type": "date"}, {"id": "tx", "name": "Note", "type": "text"},
    {"id": "tx2", "name": "x", "type": "text"},
    {"id": "n1", "name": "N", "type": "number"}, {"id": "n2", "name": "N", "type": "number"},
    {"id": "n3", "name": "N", "type": "number"}, {"id": "n4", "name": "N", "type": "number"},
    {"id": "n5", "name": "N", "type": "number"}, {"id": "ot", "name": "O", "type": "Other"},
    {"id": "unset", "name": "U", "type": "text"}
  ])"));
  // The write routes carry the long id from the creation answer, not the shortLink. The first
  // checkbox is refused with 400, to show that the remaining writes still go out.
  for (const char* field : {"cb1", "cb2", "cb3", "cb4", "ls1", "ls2", "ls3", "dt", "tx", "tx2", "n1", "n2", "n3", "n4",
                            "n5", "ot"})
    fake.on(std::string("PUT /1/cards/5f00card/customField/") + field + "/item",
            {field == std::string("cb1") ? 400 : 200, {}, "{}"});

  CreateIssueInput input;
  input.title = "T";
  // Keys are "cf_" followed by the definition's id. The values mix fitting types with ones their
  // definition cannot take, with null, and with a key that no definition matches.
  input.fields_ = {{"list_id", "L"},          {"cf_cb1", true},      {"cf_cb2", "true"},  {"cf_cb3", "yes"},
                   {"cf_cb4", 1},             {"cf_ls1", "o1"},      {"cf_ls2", 3},       {"cf_ls3", ""},
                   {"cf_dt", "2027-01-01"},   {"cf_tx", "words"},    {"cf_tx2", nullptr}, {"cf_n1", 3},
                   {"cf_n2", 2.5},            {"cf_n3", 1e21},       {"cf_n4", "7"},      {"cf_n5", nullptr},
                   {"cf_ot", "x"},            {"cf_nowhere", "x"}};
  CreatedIssue created = client.create_issue(input);  // the refused first write changes nothing
  EXPECT_EQ(created.id, "AbC1");

  std::map<std::string, std::string> bodies;
  // Keeps just the custom field writes, keyed by field id, so their order does not matter to the
  // comparison.
  for (const auto& ex : fake.exchanges()) {
    if (ex.method != "PUT") continue;
    // Cuts the field id out of the target: the fixed prefix goes first, then the rest from the
    // next slash, which turns "cb1/item?..." into "cb1".
    std::string field = ex.target.substr(std::string("/1/cards/5f00card/customField/").size());
    field = field.substr(0, field.find('/'));
    bodies[field] = ex.body;
    EXPECT_EQ(ex.target.substr(ex.target.find('?') + 1), kAuth);
  }
  // A checkbox is ticked by true or "true", and other values such as "yes" and 1 untick it.
  // Numbers travel as text, with 1e21 written out in full digits. A null number sends an empty
  // text, whereas a null text field sends nothing.
  std::map<std::string, std::string> expected = {
      {"cb1", R"({"value":{"checked":"true"}})"},  {"cb2", R"({"value":{"checked":"true"}})"},
      {"cb3", R"({"value":{"checked":"false"}})"}, {"cb4", R"({"value":{"checked":"false"}})"},
      {"ls1", R"({"idValue":"o1"})"},              {"ls3", R"({"idValue":""})"},
      {"dt", R"({"value":{"date":"2027-01-01"}})"}, {"tx", R"({"value":{"text":"words"}})"},
      {"n1", R"({"value":{"number":"3"}})"},       {"n2", R"({"value":{"number":"2.5"}})"},
      {"n3", R"({"value":{"number":"1000000000000000000000"}})"},
      {"n4", R"({"value":{"number":"7"}})"},       {"n5", R"({"value":{"number":""}})"},
  };
  // Comparing the whole map also proves what was not sent: the list given a number, the null text,
  // the type "Other", the unknown key and the field without a value.
  EXPECT_EQ(bodies, expected);

  // One option without "_id" spoils the whole definition list: nothing is written.
  fake.json("GET /1/boards/board-1/customFields",
            Json::parse(R"([{"id": "tx", "name": "Note", "type": "text", "options": [{"value": {"text": "S"}}]}])"));
  // The fake keeps its record across calls, so this second creation is measured against the count
  // taken here.
  size_t before = fake.exchanges().size();
  client.create_issue(input);
  EXPECT_EQ(fake.exchanges().size(), before + 2);  // the card and the definitions
}

TEST_F(TrelloTest, UpdatePutsItsBodyThenCustomFieldsThenReadsTheCardBack) {
  // The same card answers the write and the read-back, so the returned detail says nothing about
  // the change. The request bodies are what shows it.
  fake.json("PUT /1/cards/AbC1", card_json());
  fake.json("GET /1/cards/AbC1", card_json());
  fake.json("GET /1/cards/AbC1/attachments", Json::array());
  fake.json("GET /1/boards/board-1/customFields", Json::parse(R"([{"id": "tx", "name": "Note", "type": "text"},
      {"id": "n1", "name": "N", "type": "number"}, {"id": "ls", "name": "L", "type": "list"}])"));
  fake.on("PUT /1/cards/AbC1/customField/tx/item", {200, {}, "{}"});
  // This write is refused on purpose, and the update must still finish. The field "ls" has no
  // route because its value, a number for a list, should not lead to a request.
  fake.on("PUT /1/cards/AbC1/customField/n1/item", {400, {}, "refused"});
  // Decoding the input from text lets a case tell an absent member from an empty or null one, in
  // the way a caller's JSON would.
  auto input = [](const std::string& json) { return codec::from_json_text<UpdateIssueInput>(json); };
  const std::vector<std::string> read_back = {"GET /1/cards/AbC1", "GET /1/cards/AbC1/attachments"};
  struct Case {
    std::string input;
    std::string body;
    std::vector<std::string> custom;  // the requests between the card PUT and the read-back
  };
  // An input without changes still sends its PUT, with an empty object. In the third case "Closed"
  // with a capital does not match and reopens the card, and its null due date is left out while
  // the empty assignee list is sent as an empty text.
  for (const auto& c : std::vector<Case>{
           {"{}", "{}", {}},
           // Only its six members; "status", "milestone" and other keys are not Trello's.
           {R"({"title":"N","description":"","state":"closed","fields":{"labels":["l1","l2"],"assignees":["m1"],
               "due_date":"2027-01-01","milestone":3,"status":"x"}})",
            R"({"name":"N","desc":"","closed":true,"idLabels":"l1,l2","idMembers":"m1","due":"2027-01-01"})", {}},
           // Any word but "close"/"closed" opens; a label value that is no list clears them.
           {R"({"state":"Closed","fields":{"labels":"nope","assignees":[],"due_date":null}})",
            R"({"closed":false,"idLabels":"","idMembers":""})", {}},
           {R"({"state":"In Progress"})", R"({"closed":false})", {}},
           // A "cf_" key asks for the definitions; values go to the fields they name, a refused
           // write stops nothing, a value of the wrong kind and an unknown field send nothing.
           {R"({"fields":{"cf_tx":"words","cf_n1":3,"cf_ls":5,"cf_zz":"x"}})", "{}",
            {"GET /1/boards/board-1/customFields", "PUT /1/cards/AbC1/customField/tx/item",
             "PUT /1/cards/AbC1/customField/n1/item"}},
           {R"({"fields":{"cf_":"x"}})", "{}", {"GET /1/boards/board-1/customFields"}},
       }) {
    // Requests add up over the cases, so the part recorded before this one is cut off from both
    // lists below.
    size_t before = fake.exchanges().size();
    IssueDetail detail = client.update_issue("AbC1", input(c.input));
    EXPECT_EQ(detail.id, "AbC1");
    auto sent = fake.exchanges();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    auto routes = fake.routes();
    routes.erase(routes.begin(), routes.begin() + static_cast<std::ptrdiff_t>(before));
    // Three requests frame the custom ones: the card PUT in front and the two reads at the end. A
    // case with three custom requests therefore makes six.
    ASSERT_EQ(routes.size(), c.custom.size() + 3) << c.input;
    EXPECT_EQ(routes.front(), "PUT /1/cards/AbC1");
    EXPECT_EQ(sent.front().target, std::string("/1/cards/AbC1?") + kAuth);
    EXPECT_EQ(sent.front().header("Content-Type"), "application/json");
    EXPECT_EQ(sent.front().body, c.body) << c.input;
    // What remains between the first and the last two keeps its order, so the definitions must be
    // read before the fields are written.
    EXPECT_EQ(std::vector<std::string>(routes.begin() + 1, routes.end() - 2), c.custom) << c.input;
    // The read-back's two requests go out together, in either order.
    std::vector<std::string> last(routes.end() - 2, routes.end());
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, read_back);
    // With three custom requests, index 0 is the card PUT and index 1 the definitions, which
    // leaves 2 and 3 for the two writes. Shorter cases have no field bodies at these places.
    if (c.custom.size() == 3) {
      EXPECT_EQ(sent[2].body, R"({"value":{"text":"words"}})");
      EXPECT_EQ(sent[3].body, R"({"value":{"number":"3"}})");
    }
  }

  // Definitions that cannot be had drop only the custom fields: the card is changed and read back.
  fake.on("GET /1/boards/board-1/customFields", {500, {}, "down"});
  size_t before = fake.exchanges().size();
  EXPECT_EQ(client.update_issue("AbC1", input(R"({"title":"N","fields":{"cf_tx":"words"}})")).id, "AbC1");
  auto routes = fake.routes();
  // The card PUT, the failed definitions request and the two reads, with no field write among
  // them.
  EXPECT_EQ(routes.size(), before + 4);
  EXPECT_EQ(std::count(routes.begin() + static_cast<std::ptrdiff_t>(before), routes.end(),
                       "PUT /1/cards/AbC1/customField/tx/item"),
            0);
}

TEST_F(TrelloTest, UpdateFailuresStopBeforeCustomFieldsAndSendNothingForDotIds) {
  UpdateIssueInput input;
  input.title = "N";
  // The custom field is there to show that it is not reached: after the refused PUT not even the
  // definitions are requested.
  input.fields_ = {{"cf_tx", "words"}};
  fake.on("PUT /1/cards/AbC1", {400, {}, "invalid value for name, token tok/en?x"});
  auto [code, text] = failure([&] { client.update_issue("AbC1", input); });
  EXPECT_EQ(code, "forge");
  EXPECT_EQ(text, "Trello update card failed (400 Bad Request): invalid value for name, token ***");
  EXPECT_EQ(fake.routes(), std::vector<std::string>{"PUT /1/cards/AbC1"});

  // A change the tracker took stays, and the read-back's failure is the answer.
  fake.json("PUT /1/cards/AbC1", card_json());
  // The PUT is accepted now, but the fake has no route for reading the card and answers 404. The
  // caller sees this failure although the change was made.
  std::tie(code, text) = failure([&] { client.update_issue("AbC1", UpdateIssueInput{}); });
  EXPECT_EQ(text, "Trello API error (404 Not Found): no route /1/cards/AbC1");

  size_t before = fake.exchanges().size();
  for (const char* id : {".", ".."}) {
    std::tie(code, text) = failure([&] { client.update_issue(id, input); });
    EXPECT_EQ(code, "invalid_operation") << id;
  }
  // An unchanged count shows that the id is refused while the address is being built, before a
  // request leaves.
  EXPECT_EQ(fake.exchanges().size(), before);
}

TEST_F(TrelloTest, CredentialsReachNoFailureTextOrLogLine) {
  // Capturing starts ahead of the first call, so that the lines of every failed request below are
  // searched.
  testing::LogCapture logs;
  std::string closed = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  TrackerEndpoints dead;
  dead.trello_api = closed + "/1";
  // Replaces the root that the fixture's fake had set. This local ends before the fixture does, so
  // the two replacements are undone in the right order.
  ScopedTrackerEndpoints scoped(dead);
  // Letters and digits stay the same when encoded, so one search finds these credentials in raw
  // text and in a query alike.
  TrelloIssues plain("plainkey123", "plaintoken456", "board-1");

  // Each prefix names the step that failed. get_issue sends two requests that both fail here, and
  // it reports the card's failure, not that of the attachments.
  std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"Trello request failed: ", [&] { plain.get_issue("AbC1"); }},
      {"Trello request failed: ", [&] { plain.fetch_card("AbC1"); }},
      {"Trello attachments request failed: ", [&] { plain.fetch_card_attachments("AbC1"); }},
      {"Trello lists request failed: ", [&] { plain.fetch_board_lists(); }},
      {"Trello me request failed: ", [&] { plain.fetch_my_member_id(true); }},
      {"Trello labels request failed: ", [&] { plain.fetch_board_labels(); }},
      {"Trello members request failed: ", [&] { plain.fetch_board_members(); }},
      {"Trello custom fields request failed: ", [&] { plain.fetch_board_custom_fields(); }},
      {"Trello update card request failed: ", [&] { plain.update_issue("AbC1", UpdateIssueInput{}); }},
      {"Trello create card request failed: ",
       [&] {
         CreateIssueInput input;
         input.title = "x";
         // Naming a list spares the lookup of open lists. Without it the call would fail one step
         // earlier, with another prefix.
         input.fields_["list_id"] = "L";
         plain.create_issue(input);
       }},
  };
  for (const auto& [prefix, call] : calls) {
    auto [code, text] = failure(call);
    EXPECT_EQ(code, "forge");
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    // The address stays in the message up to its path, which helps to find the cause, while the
    // query is gone down to its parameter names.
    EXPECT_NE(text.find(closed + "/1/"), std::string::npos) << text;
    for (const char* hidden : {"key=", "token=", "plainkey123", "plaintoken456"})
      EXPECT_EQ(text.find(hidden), std::string::npos) << text;
  }
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("plainkey123"), std::string::npos) << line;
    EXPECT_EQ(line.find("plaintoken456"), std::string::npos) << line;
  }
}

// ----- the create and edit form ----------------------------------------------------------------

// A board with lists (one closed), custom fields of every kind, members and labels.
void board_for_form(testing_support::RouteFake& fake) {
  // Some entries exist to be left out of the form: the closed list L2, the label lb2 without a
  // name and the custom field x1, whose type has no form control.
  fake.json("GET /1/boards/board-1/lists", Json::parse(R"([{"id": "L1", "name": "To do", "closed": false},
      {"id": "L2", "name": "Old", "closed": true}, {"id": "L3", "name": "Doing", "closed": false}])"));
  // A null options member is accepted like a missing one, and option o2 has no text, so it needs
  // another label.
  fake.json("GET /1/boards/board-1/customFields", Json::parse(R"([
      {"id": "c1", "name": "Urgent", "type": "checkbox"},
      {"id": "x1", "name": "Where", "type": "location"},
      {"id": "s1", "name": "Size", "type": "list", "options": [{"_id": "o1", "value": {"text": "S"}}, {"_id": "o2", "value": {}}]},
      {"id": "s2", "name": "Bare", "type": "list"},
      {"id": "n1", "name": "Points", "type": "number", "options": null},
      {"id": "t1", "name": "Note", "type": "text"},
      {"id": "d1", "name": "When", "type": "date"}])"));
  fake.json("GET /1/boards/board-1/members", Json::parse(R"([{"id": "m1", "username": "ada", "fullName": null},
      {"id": "m2", "username": "bo", "fullName": "Bo B"}])"));
  fake.json("GET /1/boards/board-1/labels", Json::parse(R"([{"id": "lb1", "name": "bug", "color": "red"},
      {"id": "lb2", "name": "", "color": "green"}, {"id": "lb3", "name": "ui"}])"));
}

// A field of the Trello form as JSON: no colours, not required, plain, never a refresh.
Json trello_field(const std::string& key, const std::string& label, const std::string& type, Json options,
                  std::vector<std::string> contexts = {"create", "edit"}) {
  // The current value is null because this describes an empty form. The default contexts suit most
  // fields, and the list field passes its own.
  return Json{{"key", key},         {"label", label}, {"field_type", type}, {"required", false},
              {"options", options}, {"current_value", nullptr}, {"contexts", contexts},
              {"refresh_on_change", false}, {"value_type", "plain"}};
}

Json trello_options(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Starting from an array makes an empty set of pairs come out as [] and not as null.
  Json options = Json::array();
  for (const auto& [id, label] : pairs) options.push_back({{"id", id}, {"label", label}, {"color", nullptr}});
  return options;
}

TEST_F(TrelloTest, FormOffersListsLabelsMembersAndCustomFields) {
  board_for_form(fake);
  // Label lb2 has no name to show or to match by, so it is not offered. Unlike the other options,
  // labels carry their colour.
  Json labels = Json::parse(R"([{"id": "lb1", "label": "bug", "color": "red"}, {"id": "lb3", "label": "ui", "color": null}])");
  // The built-in fields come first, then the custom ones in the order of their definitions. A
  // member without a full name shows as "ada", and option o2 falls back to its id. The list can be
  // chosen on creation but not on editing.
  Json expected = {{"fields",
                    {trello_field("list_id", "List", "select", trello_options({{"L1", "To do"}, {"L3", "Doing"}}), {"create"}),
                     trello_field("labels", "Labels", "multi_select", labels),
                     trello_field("assignees", "Members", "multi_select", trello_options({{"m1", "ada"}, {"m2", "Bo B"}})),
                     trello_field("due_date", "Due Date", "date", Json::array()),
                     trello_field("cf_c1", "Urgent", "checkbox", Json::array()),
                     trello_field("cf_s1", "Size", "select", trello_options({{"o1", "S"}, {"o2", "o2"}})),
                     trello_field("cf_s2", "Bare", "select", Json::array()),
                     trello_field("cf_n1", "Points", "number", Json::array()),
                     trello_field("cf_t1", "Note", "text", Json::array()),
                     trello_field("cf_d1", "When", "date", Json::array())}}};
  EXPECT_EQ(codec::encode(client.get_form_schema(std::nullopt, std::nullopt)), expected);
  std::vector<std::string> routes = fake.routes();
  std::sort(routes.begin(), routes.end());
  // One request per kind of data, sorted because their order of arrival is not part of the
  // promise.
  EXPECT_EQ(routes, (std::vector<std::string>{"GET /1/boards/board-1/customFields", "GET /1/boards/board-1/labels",
                                              "GET /1/boards/board-1/lists", "GET /1/boards/board-1/members"}));
  for (const auto& ex : fake.exchanges()) {
    EXPECT_TRUE(ex.target.ends_with(kAuth)) << ex.target;
    EXPECT_FALSE(ex.header("Authorization")) << ex.target;
  }

  // The edit form of a card read from the board: values matched by label, custom values copied.
  IssueDetail card;
  // A card holds label names while the form needs ids, so "ui" becomes lb3 and "bug" lb1, in the
  // card's order. The nameless label and "gone" match no option and drop out.
  card.labels = {{"ui", std::nullopt}, {"", "green"}, {"gone", std::nullopt}, {"bug", "red"}};
  // Members are matched by the name shown in the form: "Bo B" gives m2, "ada" gives m1, and "zed"
  // is not on the board.
  card.assignees = {"Bo B", "ada", "zed"};
  // The values are copied by key without conversion, so the number stays the text "4". cf_x1
  // belongs to a field the form does not have and is ignored.
  card.metadata = {{"due_date", "2027-01-01"}, {"cf_s1", "o1"}, {"cf_c1", "true"}, {"cf_n1", "4"}, {"cf_x1", "here"}};
  auto values = testing_support::form_values(client.get_form_schema(std::nullopt, card));
  // list_id stays null because the detail does not say which list the card is in. Fields without a
  // stored value are null as well.
  EXPECT_EQ(values, (std::map<std::string, Json>{{"list_id", nullptr},
                                                 {"labels", Json::parse(R"(["lb3","lb1"])")},
                                                 {"assignees", Json::parse(R"(["m2","m1"])")},
                                                 {"due_date", "2027-01-01"},
                                                 {"cf_c1", "true"},
                                                 {"cf_s1", "o1"},
                                                 {"cf_s2", nullptr},
                                                 {"cf_n1", "4"},
                                                 {"cf_t1", nullptr},
                                                 {"cf_d1", nullptr}}));
}

TEST_F(TrelloTest, AFailedFormRequestLeavesOutOnlyItsFields) {
  struct Case {
    const char* name;
    std::string route;
    HttpReply reply;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> custom = {"cf_c1", "cf_s1", "cf_s2", "cf_n1", "cf_t1", "cf_d1"};
  // Takes the keys by value and appends the custom ones, since those stay in the form in each case
  // but the last.
  auto with_custom = [&](std::vector<std::string> keys) {
    keys.insert(keys.end(), custom.begin(), custom.end());
    return keys;
  };
  // The four failures cover refusal by status and by decoding. A field goes missing together with
  // its own request, and due_date remains throughout because it needs no data from the board.
  for (const auto& c : std::vector<Case>{
           {"lists refused", "GET /1/boards/board-1/lists", {401, {}, "invalid token"},
            with_custom({"labels", "assignees", "due_date"})},
           {"labels refused", "GET /1/boards/board-1/labels", {500, {}, ""}, with_custom({"list_id", "assignees", "due_date"})},
           {"members undecodable", "GET /1/boards/board-1/members", {200, {}, R"([{"id": "m1"}])"},
            with_custom({"list_id", "labels", "due_date"})},
           // One option without "_id" spoils the whole definition list.
           {"custom fields undecodable", "GET /1/boards/board-1/customFields",
            {200, {}, R"([{"id": "s1", "name": "Size", "type": "list", "options": [{"value": {"text": "S"}}]}])"},
            {"list_id", "labels", "assignees", "due_date"}},
       }) {
    // A fresh fake per case keeps one failure from reaching the next. It takes over the Trello
    // root from the fixture's fake and gives it back when the iteration ends.
    TrelloFake board;
    board_for_form(board);
    // Runs after board_for_form, so it replaces the good answer of this one route.
    board.on(c.route, c.reply);
    TrelloIssues trello{"K&ey=1", "tok/en?x", "board-1"};
    EXPECT_EQ(testing_support::form_keys(trello.get_form_schema(std::nullopt, std::nullopt)), c.keys) << c.name;
  }

  // Trello unreachable, or a board id that is a dot segment (nothing sent): the due date alone.
  testing::LogCapture logs;
  {
    TrackerEndpoints dead;
    dead.trello_api = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/1";
    ScopedTrackerEndpoints scoped(dead);
    TrelloIssues offline("plainkey123", "plaintoken456", "board-1");
    // No request succeeds here, yet the form is still returned and the call does not throw.
    EXPECT_EQ(testing_support::form_keys(offline.get_form_schema(std::nullopt, std::nullopt)),
              std::vector<std::string>{"due_date"});
  }
  // The scope above has ended, so the fixture's fake is the root again and a request from the
  // client below would raise this count.
  size_t before = fake.exchanges().size();
  TrelloIssues dots("k", "t", "..");
  EXPECT_EQ(testing_support::form_keys(dots.get_form_schema(std::nullopt, std::nullopt)),
            std::vector<std::string>{"due_date"});
  EXPECT_EQ(fake.exchanges().size(), before);
  // The failed form requests are swallowed, which makes the log the one place left where the
  // credentials could appear.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("plainkey123"), std::string::npos) << line;
    EXPECT_EQ(line.find("plaintoken456"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vornelith::issues
