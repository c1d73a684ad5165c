// A cloud-only session's node graph and each node's workspace delta, from the fake backend and a
// blob server on 127.0.0.1.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cloud_fixture.hpp"
#include "fixture.hpp"
#include "migrate/convex_nodes.hpp"
#include "support/fake_convex.hpp"

namespace vornelith::migrate {
namespace {

using codec::Json;
using testing::CaptureStderr;
using testing::LegacyFixture;
using testing::StoredDevice;
using vornelith::testing::FakeConvex;
using vornelith::testing::HttpExchange;
using vornelith::testing::HttpReply;
using vornelith::testing::LoopbackHttpServer;

const std::string kKey = "key-of-the-cloud-only-session-32";
const std::string kDelta =
    R"({"format_version":1,"operations":[{"op":"Add","path":"n.txt","content":"bg==","executable":false}]})";

template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

struct NodesTest : ::testing::Test {
  LegacyFixture fx;
  StoredDevice device;
  FakeConvex cloud;
  std::shared_ptr<http::Client> http = testing::loopback_client(std::chrono::seconds(5));
  HttpReply blob_reply;
  LoopbackHttpServer blobs{[this](const HttpExchange&) { return blob_reply; }};
  std::optional<HydrationContext> context;
  SharedContentKey key = content_key_from_bytes(kKey);

  void SetUp() override {
    http::set_api_client(http);
    device.store_all(*fx.db);
    CaptureStderr err;
    context.emplace(HydrationContext::init(cloud.url(), *fx.db));
    blob_reply = HttpReply{200, {}, testing::seal_artifact(kKey, kDelta)};
  }
  void TearDown() override { http::set_api_client(nullptr); }

  // The manifest and blob-row answers of the node "m1".
  void answer(Json manifest, HttpReply blob_row) {
    cloud.answer_with([manifest, blob_row](const FakeConvex::Call& call) {
      if (call.path == "artifacts:getManifest") return FakeConvex::success(manifest);
      return blob_row;
    });
  }
  ConvexNode node_with_manifest() {
    ConvexNode node;
    node.id = "n1";
    node.artifact_manifest = "m1";
    return node;
  }
  std::optional<environment::workspace::WorkspaceDelta> fetch(const ConvexNode& node) {
    return fetch_workspace_delta_for_node(*context, *http, *key, node, "cloud-1");
  }
};

TEST(NodeCreatedAt, MillisecondsBecomeRfc3339) {
  EXPECT_EQ(node_created_at(1700000000123.9), "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(node_created_at(1700000000000.0), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(node_created_at(-1.5), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(node_created_at(std::nan("")), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(node_created_at(1e300), "");
  EXPECT_EQ(node_created_at(-std::numeric_limits<double>::infinity()), "");
}

TEST_F(NodesTest, TheNodeGraphAsTheBackendListsIt) {
  cloud.answer_with([](const FakeConvex::Call&) {
    return FakeConvex::success(Json::array(
        {7, "text",
         Json{{"_id", "a"}, {"parentNodeIds", Json::array({"p", "q"})}, {"kind", "checkpoint"}, {"summary", "S"},
              {"description", "D"}, {"artifactManifest", "m"}, {"baseCommitOid", "abc"}, {"_creationTime", 1700000000123.9},
              {"createdBy", "u"}, {"createdByDisplayName", "U"}},
         Json{{"_id", "b"}, {"parentNodeIds", Json::array({{{"$integer", "AQAAAAAAAAA="}}, "x"})}, {"kind", 3},
              {"_creationTime", "yesterday"}},
         Json{{"_id", "c"}, {"parentNodeIds", Json::array()}}}));
  });
  std::vector<ConvexNode> nodes = fetch_node_chain_from_convex(*context, "cloud-1");
  ASSERT_EQ(nodes.size(), 3u);
  const ConvexNode a{"a", "p", "checkpoint", "S", "D", "m", "abc", "2023-11-14T22:13:20.123+00:00", "u", "U"};
  EXPECT_EQ(nodes[0], a);
  ConvexNode b;
  b.id = "b";
  b.kind = "manual_restore_point";
  EXPECT_EQ(nodes[1], b);  // a number first in parentNodeIds, a kind that is no text, a text time
  EXPECT_FALSE(nodes[2].parent_id);
  auto calls = cloud.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "nodes:listBySession");
  EXPECT_EQ(calls[0].args["sessionId"], "cloud-1");
  EXPECT_EQ(calls[0].args["_auth"]["userId"], "user_9");

  struct Case {
    const char* name;
    HttpReply reply;
    std::string result;
  };
  const Case cases[] = {
      {"a row without _id after valid rows", FakeConvex::success(Json::array({Json{{"_id", "a"}}, Json::object()})),
       "node row missing _id"},
      {"an _id that is no text", FakeConvex::success(Json::array({Json{{"_id", 1}}})), "node row missing _id"},
      {"an error message", FakeConvex::function_error("nope"), "nodes:listBySession error: nope"},
      {"an application error", FakeConvex::json({{"status", "error"}, {"errorMessage", "x"}, {"errorData", 1}}, 400),
       "0 nodes"},
      {"no array", FakeConvex::success({{"nodes", Json::array()}}), "0 nodes"},
      {"HTTP 403", FakeConvex::json({{"code", "Forbidden"}, {"message", "no"}}, 403),
       "nodes:listBySession: HTTP 403 Forbidden: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.answer_with([&](const FakeConvex::Call&) { return c.reply; });
    std::string got;
    try {
      got = std::to_string(fetch_node_chain_from_convex(*context, "cloud-1").size()) + " nodes";
    } catch (const MigrateError& e) {
      got = e.what();
    }
    EXPECT_EQ(got.substr(0, c.result.size()), c.result);
  }
}

TEST_F(NodesTest, TheFirstWorkspaceDeltaEntryIsDownloadedAndOpened) {
  const Json entries = Json::array({Json{{"artifactType", "recording_delta_artifact"}, {"artifactId", "rec"}}, 5,
                                    Json{{"artifactType", "workspace_delta"}, {"artifactId", "wd1"}},
                                    Json{{"artifactType", "workspace_delta"}, {"artifactId", "wd2"}}});
  answer({{"entries", entries}}, FakeConvex::success({{"url", blobs.url("/blob/wd1?sig=secret")}}));
  auto delta = fetch(node_with_manifest());
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->operations.at(0).path(), "n.txt");
  auto calls = cloud.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (Json{{"_auth", calls[0].args["_auth"]}, {"id", "m1"}, {"sessionId", "cloud-1"}}));
  EXPECT_EQ(calls[1].path, "artifacts:getBlobWithUrl");
  EXPECT_EQ(calls[1].args["artifactId"], "wd1");
  auto got = blobs.exchanges();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/blob/wd1?sig=secret");
  EXPECT_FALSE(got[0].header("Authorization"));

  // No manifest: no query at all.
  ConvexNode bare;
  bare.id = "n0";
  EXPECT_FALSE(fetch(bare));
  EXPECT_EQ(cloud.calls().size(), 2u);
}

TEST_F(NodesTest, NodesWithoutADeltaAndFailingSteps) {
  const Json first_without_id = Json::array({Json{{"artifactType", "workspace_delta"}},
                                             Json{{"artifactType", "workspace_delta"}, {"artifactId", "wd2"}}});
  const HttpReply row = FakeConvex::success({{"url", blobs.url("/b")}});
  struct Case {
    const char* name;
    Json manifest;
    HttpReply blob_row;
    HttpReply blob;
    std::string result;  // "no delta", "delta" or the error
  };
  const std::string sealed = testing::seal_artifact(kKey, kDelta);
  const Case cases[] = {
      {"the first delta entry has no id", {{"entries", first_without_id}}, row, {200, {}, sealed}, "no delta"},
      {"no delta entry", {{"entries", Json::array({Json{{"artifactType", "x"}, {"artifactId", "i"}}})}}, row,
       {200, {}, sealed}, "no delta"},
      {"entries not a list", {{"entries", "x"}}, row, {200, {}, sealed}, "no delta"},
      {"a manifest that is no object", Json::array(), row, {200, {}, sealed}, "no delta"},
      {"an error message from the blob row", {{"entries", Json::array({Json{{"artifactType", "workspace_delta"}, {"artifactId", "w"}}})}},
       FakeConvex::function_error("gone"), {200, {}, sealed}, "no url on blob row"},
      {"a url that is no text", {{"entries", Json::array({Json{{"artifactType", "workspace_delta"}, {"artifactId", "w"}}})}},
       FakeConvex::success({{"url", 1}}), {200, {}, sealed}, "no url on blob row"},
      {"HTTP 403 from the blob store", {{"entries", Json::array({Json{{"artifactType", "workspace_delta"}, {"artifactId", "w"}}})}},
       row, {403, {}, "denied"}, "artifact download HTTP 403 Forbidden"},
      {"an empty 204", {{"entries", Json::array({Json{{"artifactType", "workspace_delta"}, {"artifactId", "w"}}})}},
       row, {204, {}, ""}, "decrypt artifact: Encrypted blob too short"},
      {"a blob under another key", {{"entries", Json::array({Json{{"artifactType", "workspace_delta"}, {"artifactId", "w"}}})}},
       row, {200, {}, testing::seal_artifact(std::string(32, 'z'), kDelta)}, "decrypt artifact: Decryption failed"},
      {"a blob that is no delta", {{"entries", Json::array({Json{{"artifactType", "workspace_delta"}, {"artifactId", "w"}}})}},
       row, {200, {}, testing::seal_artifact(kKey, "[]")}, "deserialize WorkspaceDelta: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.manifest, c.blob_row);
    blob_reply = c.blob;
    std::string got;
    try {
      got = fetch(node_with_manifest()) ? "delta" : "no delta";
    } catch (const MigrateError& e) {
      got = e.what();
    }
    EXPECT_EQ(got.substr(0, c.result.size()), c.result);
  }

  cloud.answer_with([](const FakeConvex::Call&) { return FakeConvex::function_error("bad id"); });
  EXPECT_EQ(error_of([&] { fetch(node_with_manifest()); }), "artifacts:getManifest error: bad id");
  cloud.answer_with([](const FakeConvex::Call&) {
    return FakeConvex::json({{"status", "error"}, {"errorMessage", "x"}, {"errorData", 1}}, 400);
  });
  EXPECT_FALSE(fetch(node_with_manifest()));

  // A download address that the client refuses (plain http to another host) fails with the
  // client's own error, which names no query.
  answer({{"entries", Json::array({Json{{"artifactType", "workspace_delta"}, {"artifactId", "w"}}})}},
         FakeConvex::success({{"url", "http://example.com/b?sig=secret"}}));
  const std::string refused = error_of([&] { fetch(node_with_manifest()); });
  EXPECT_EQ(refused.find("sig=secret"), std::string::npos) << refused;
  EXPECT_NE(refused, "(no error)");
}

}  // namespace
}  // namespace vornelith::migrate
