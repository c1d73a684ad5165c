// Attachments of Jira, Trello and Taiga against fakes on 127.0.0.1: one multipart file part, the
// content type checked first, and deletes limited to the issue's own attachments.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "issues/jira.hpp"
#include "issues/taiga.hpp"
#include "issues/trello.hpp"
#include "tracker_fixture.hpp"

namespace vornelith::issues {
namespace {

using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;

// Runs the attachment calls of three tracker clients against a loopback server whose handler picks
// a reply from method and target, then reads the recorded exchanges back to see what was sent.
// Uploads are checked for their multipart layout and for the record decoded from the reply; Jira
// and Taiga deletes are checked for refusing an id that the issue does not list. The Jira handler
// captures its upload answer by reference, so the test changes the reply by assigning that string
// between calls.
class AttachmentOpsTest : public TrackerTest {};

TEST(ContentTypeTest, TypeAndSubtypeMustBeTokens) {
  for (const char* ok : {"image/png", "text/plain; charset=utf-8", "application/vnd.a+json"}) {
    EXPECT_NO_THROW(check_content_type(ok)) << ok;
  }
  for (const char* bad : {"png", "image/", "/png", "ima ge/png", ""}) {
    // ADD_FAILURE is reached when a bad value gets through without a throw. The rfind with
    // position 0 gives 0 for a prefix match and npos otherwise.
    try {
      check_content_type(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message().rfind("Invalid content type: ", 0), 0u);
    }
  }
}

TEST_F(AttachmentOpsTest, JiraUploadsOnePartAndDeletesOnlyItsOwnAttachments) {
  // Two records come back and the client returns the first, so the id is 10 and not 11.
  std::string upload_answer = R"([{"id":"10","filename":"a.txt","content":"https://j/10","mimeType":"text/plain","size":3},{"id":"11","filename":"b","content":"c"}])";
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    if (ex.method == "POST") return json_reply(upload_answer);
    if (ex.method == "DELETE") return HttpReply{204, {}, ""};
    // The read of the issue before a delete lands here; its one attachment, 9, decides which id
    // may be deleted.
    return json_reply(R"({"key":"PROJ-1","fields":{"summary":"s","attachment":[{"id":"9","filename":"a","content":"c"}]}})");
  });
  auto client = JiraIssues::basic(host_of(server), "me@x.org", "jira-tok", "PROJ");
  auto a = client.upload_attachment("PROJ-1", "a.txt", "text/plain", "abc");
  EXPECT_EQ(a.id, "10");
  auto post = server.exchanges().back();
  EXPECT_EQ(post.target, "/rest/api/3/issue/PROJ-1/attachments");
  // Jira rejects an attachment upload without this header as a possible cross-site request.
  EXPECT_EQ(post.header("X-Atlassian-Token"), "no-check");
  EXPECT_EQ(post.header("Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
  // The empty line ends the part's own headers, so the bytes abc follow it directly; the line
  // break after them belongs to the boundary.
  EXPECT_NE(post.body.find("name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nabc\r\n"),
            std::string::npos);
  upload_answer = "[]";
  EXPECT_EQ(failure([&] { client.upload_attachment("PROJ-1", "a", "text/plain", ""); }).text,
            "Jira returned empty attachment list");

  size_t before = server.exchanges().size();
  // The exchange count is the same before and after, so a bad content type is refused with no
  // request sent.
  EXPECT_EQ(failure([&] { client.upload_attachment("PROJ-1", "a", "not a type", "x"); }).code, "forge");
  EXPECT_EQ(server.exchanges().size(), before);

  // Another issue's attachment: read, refused, never deleted.
  EXPECT_EQ(failure([&] { client.delete_attachment("PROJ-1", "77"); }).text, "Attachment 77 does not belong to issue PROJ-1");
  // This scan covers every exchange since the server started, so it has to run before the accepted
  // delete below.
  for (const auto& ex : server.exchanges()) EXPECT_NE(ex.method, "DELETE");
  client.delete_attachment("PROJ-1", "9");
  EXPECT_EQ(server.exchanges().back().method, "DELETE");
  EXPECT_EQ(server.exchanges().back().target, "/rest/api/3/attachment/9");
  expect_no_secret_logged("jira-tok");
}

TEST_F(AttachmentOpsTest, TrelloAndTaigaUploadsAndDeletes) {
  LoopbackHttpServer server([&](const HttpExchange& ex) {
    // Trello's key and token travel in the query string, so the target is cut at the question
    // mark; without one, find gives npos and substr keeps the whole target.
    std::string path = ex.target.substr(0, ex.target.find('?'));
    if (path == "/1/cards/c1/attachments")
      return json_reply(R"({"id":"t1","name":"a.png","url":"u","previews":[{"width":100,"url":"p100"},{"width":300,"url":"p300"}]})");
    if (ex.method == "DELETE") return HttpReply{path.find("/gone") != std::string::npos ? 404 : 200, {}, "nope"};
    if (path == "/api/v1/userstories/by_ref")
      return json_reply(R"({"id":901,"ref":12,"subject":"s","is_closed":false,"created_date":"c","modified_date":"m","version":2})");
    // One path serves two calls: POST is the upload, and a read gets the list that a delete checks
    // its id against.
    if (path == "/api/v1/userstories/attachments" && ex.method == "POST")
      return json_reply(R"({"id":44,"name":"a.png","attached_file":"f","size":3})");
    if (path == "/api/v1/userstories/attachments") return json_reply(R"([{"id":44,"name":"a.png","attached_file":"f"}])");
    if (path == "/api/v1/history/userstory/901") return json_reply("[]");
    return json_reply("{}");
  });
  TrackerEndpoints endpoints;
  endpoints.trello_api = server.url("/1");
  ScopedTrackerEndpoints scoped(endpoints);
  TrelloIssues trello("KEY", "trello-tok", "B1");
  auto t = trello.upload_attachment("c1", "a.png", "image/png", "png");
  // Of the previews 100 and 300 wide, the 300 one becomes the thumbnail.
  EXPECT_EQ(t.thumbnail_url, "p300");
  EXPECT_EQ(server.exchanges().back().header("Authorization"), std::nullopt);
  trello.delete_attachment("c1", "t1");
  EXPECT_EQ(server.exchanges().back().target.rfind("/1/cards/c1/attachments/t1?key=KEY&token=", 0), 0u);
  EXPECT_EQ(failure([&] { trello.delete_attachment("gone", "t1"); }).text, "Trello delete attachment failed (404 Not Found): nope");

  TaigaIssues taiga("127.0.0.1:" + std::to_string(server.port()), "taiga-tok", "7");
  // The caller names the issue by its ref 12, while the form has to carry the id 901 that the
  // by_ref lookup returns.
  auto a = taiga.upload_attachment("12", "a.png", "image/png", "png");
  EXPECT_EQ(a.id, "44");
  // The reply names no content type, and the client leaves it unset instead of reusing the
  // image/png it sent.
  EXPECT_FALSE(a.content_type);
  auto post = server.exchanges().back();
  size_t object = post.body.find("name=\"object_id\"\r\n\r\n901\r\n");
  size_t project = post.body.find("name=\"project\"\r\n\r\n7\r\n");
  size_t file = post.body.find("name=\"attached_file\"; filename=\"a.png\"");
  // The fields must stand before the file part. A missing field gives npos, the largest size_t,
  // which breaks a strict comparison; a missing file part would pass it, hence the separate npos
  // test.
  EXPECT_TRUE(object < project && project < file && file != std::string::npos) << post.body;
  EXPECT_EQ(post.header("Content-Type")->rfind("multipart/form-data", 0), 0u);

  EXPECT_EQ(failure([&] { taiga.delete_attachment("12", "45"); }).text, "Attachment 45 does not belong to issue 12");
  taiga.delete_attachment("12", "44");
  EXPECT_EQ(server.exchanges().back().method, "DELETE");
  EXPECT_EQ(server.exchanges().back().target, "/api/v1/userstories/attachments/44");
  expect_no_secret_logged("trello-tok");
  expect_no_secret_logged("taiga-tok");
}

}  // namespace
}  // namespace vornelith::issues
