#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "convex_client/connection.hpp"
#include "convex_client/wire.hpp"
#include "http/client.hpp"
#include "support/fake_convex.hpp"

namespace vornelith::convex_client {
namespace {

using codec::Json;
using testing::FakeConvex;
using testing::HttpReply;

std::shared_ptr<const http::Client> loopback_client(std::chrono::seconds read_timeout = std::chrono::seconds(30)) {
  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  config.read_timeout = read_timeout;
  config.connect_timeout = std::chrono::milliseconds(2000);
  return std::make_shared<http::Client>(config);
}

ConvexAuthPayload credential() {
  return ConvexAuthPayload::from_json(
      R"({"valid":true,"userId":"user_1","organizationIds":["org_a"],"timestamp":1700000000000,"signature":"sig"})");
}

TEST(ConvexWire, ValuesTravelInTheBackendsJsonEncoding) {
  struct Case {
    const char* name;
    ConvexValue value;
    Json json;
  };
  const Case cases[] = {
      {"null", nullptr, nullptr},
      {"integer as 8 little-endian bytes", ConvexValue::integer(1), {{"$integer", "AQAAAAAAAAA="}}},
      {"negative integer", ConvexValue::integer(-1), {{"$integer", "//////////8="}}},
      {"float", ConvexValue::number(1.5), 1.5},
      {"negative zero", ConvexValue::number(-0.0), {{"$float", "AAAAAAAAAIA="}}},
      {"infinity", ConvexValue::number(std::numeric_limits<double>::infinity()), {{"$float", "AAAAAAAA8H8="}}},
      {"boolean", ConvexValue::boolean(true), true},
      {"string", "text", "text"},
      {"bytes", ConvexBytes{std::string("\x00\xff", 2)}, {{"$bytes", "AP8="}}},
      {"nested", ConvexObject{{"list", ConvexArray{"a", ConvexValue::integer(2)}}},
       {{"list", Json::array({"a", {{"$integer", "AgAAAAAAAAA="}}})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire::encode_value(c.value), c.json);
    EXPECT_EQ(wire::decode_value(c.json), c.value);
  }
  // Plain JSON numbers are floats on the way back, integers included.
  EXPECT_EQ(wire::decode_value(Json(7)), ConvexValue::number(7.0));
  EXPECT_THROW(wire::decode_value(Json{{"$integer", "AQ=="}}), ConvexClientError);
}

TEST(ConvexWire, AnswersDecodeToOneOfTheThreeResultsOrTheClientsError) {
  EXPECT_EQ(std::get<ConvexValue>(wire::decode_answer(200, R"({"status":"success","value":{"n":1}})")),
            ConvexValue(ConvexObject{{"n", ConvexValue::number(1)}}));
  EXPECT_EQ(std::get<ConvexErrorMessage>(wire::decode_answer(200, R"({"status":"error","errorMessage":"boom"})")),
            ConvexErrorMessage{"boom"});
  EXPECT_EQ(std::get<ConvexApplicationError>(
                wire::decode_answer(400, R"({"status":"error","errorMessage":"no","errorData":{"code":"X"}})")),
            (ConvexApplicationError{"no", ConvexObject{{"code", "X"}}}));
  struct Refused {
    long status;
    const char* body;
    const char* error;
  };
  for (const Refused& r : {Refused{404, R"({"code":"NotFound","message":"no such route"})", "HTTP 404 Not Found: no such route"},
                           Refused{502, "<html>bad gateway</html>", "unexpected answer from the backend (HTTP 502 Bad Gateway)"},
                           Refused{200, R"({"status":"pending"})", "unexpected answer"}, Refused{200, "", "unexpected answer"}}) {
    SCOPED_TRACE(r.body);
    try {
      wire::decode_answer(r.status, r.body);
      ADD_FAILURE() << "decoded";
    } catch (const ConvexClientError& e) {
      EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
    }
  }
}

TEST(ConvexConnection, SendsTheCallersArgumentsExactlyWithoutACredential) {
  FakeConvex fake;
  fake.answer_with([](const FakeConvex::Call&) { return FakeConvex::success("done"); });
  ConvexConnection connection = ConvexConnection::connect(fake.url(), "dev-1", loopback_client());
  FunctionResult result = connection.mutation(
      "deviceKeys:syncOrgs", ConvexArgs{{"_auth", "the caller's own"}, {"count", ConvexValue::integer(3)}});
  EXPECT_EQ(std::get<ConvexValue>(result), ConvexValue("done"));
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "mutation");
  EXPECT_EQ(calls[0].path, "deviceKeys:syncOrgs");
  EXPECT_EQ(calls[0].args, (Json{{"_auth", "the caller's own"}, {"count", {{"$integer", "AwAAAAAAAAA="}}}}));
  EXPECT_EQ(Json::parse(calls[0].body).at("format"), "json");
}

TEST(ConvexConnection, TheCredentialReplacesAnyAuthArgument) {
  FakeConvex fake;
  ConvexConnection connection = ConvexConnection::connect(fake.url(), "dev-1", loopback_client());
  connection.set_auth_payload(credential());
  connection.mutation("a/b.js:run", ConvexArgs{{"_auth", "forged"}, {"x", "1"}});
  // A later credential replaces the earlier one for every later call.
  ConvexAuthPayload second = credential();
  second.user_id = "user_2";
  connection.set_auth_payload(second);
  connection.mutation("a:run", ConvexArgs{});
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  const Json first_auth = {{"organizationIds", {"org_a"}}, {"signature", "sig"},
                           {"timestamp", 1700000000000.0}, {"userId", "user_1"}, {"valid", true}};
  EXPECT_EQ(calls[0].args, (Json{{"_auth", first_auth}, {"x", "1"}}));
  EXPECT_TRUE(calls[0].args["_auth"]["timestamp"].is_number_float());
  EXPECT_EQ(calls[1].args["_auth"]["userId"], "user_2");
}

TEST(ConvexConnection, AFunctionsOwnFailureIsAResult) {
  FakeConvex fake;
  fake.answer_with([](const FakeConvex::Call&) { return FakeConvex::function_error("Value does not match validator"); });
  ConvexConnection connection = ConvexConnection::connect(fake.url(), "dev-1", loopback_client());
  FunctionResult result = connection.mutation("deviceKeys:syncOrgs", {});
  EXPECT_EQ(std::get<ConvexErrorMessage>(result).message, "Value does not match validator");
}

TEST(ConvexConnection, CallsThatCannotBeMadeFailAsTheConnectionsError) {
  FakeConvex fake;
  fake.answer_with([](const FakeConvex::Call&) {
    HttpReply reply;
    reply.hang = true;
    return reply;
  });
  // A backend that never answers: the client's read limit ends the call.
  ConvexConnection silent = ConvexConnection::connect(fake.url(), "dev-1", loopback_client(std::chrono::seconds(1)));
  auto started = std::chrono::steady_clock::now();
  try {
    silent.mutation("deviceKeys:syncOrgs", {});
    ADD_FAILURE() << "answered";
  } catch (const ConvexError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Convex mutation failed: ", 0), 0u) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  const size_t sent = fake.calls().size();

  // Paths the client does not accept are refused before anything is sent.
  for (const char* path : {"deviceKeys", "deviceKeys:", ":syncOrgs", "a:b:c", "a//b:c", "../x:y", "a:1x", "a b:c"}) {
    SCOPED_TRACE(path);
    try {
      silent.mutation(path, {});
      ADD_FAILURE() << "sent";
    } catch (const ConvexError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Convex mutation failed: invalid function path `") + path + "`");
    }
  }
  EXPECT_EQ(fake.calls().size(), sent);

  // Nothing listening.
  ConvexConnection refused = ConvexConnection::connect(
      "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()), "dev-1", loopback_client());
  try {
    refused.mutation("deviceKeys:syncOrgs", {});
    ADD_FAILURE() << "answered";
  } catch (const ConvexError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Convex mutation failed: ", 0), 0u) << e.what();
  }
}

TEST(ConvexConnection, QueriesCarryTheCredentialAndReturnOutcomes) {
  FakeConvex fake;
  fake.answer_with([](const FakeConvex::Call& call) {
    if (call.path == "nodes:listBySession") return FakeConvex::function_error("Value does not match validator");
    return FakeConvex::success(Json::array({1}));
  });
  ConvexConnection connection = ConvexConnection::connect(fake.url(), "dev-1", loopback_client());
  FunctionResult plain = connection.query("sessionKeys:hasAnyWrappedKey", ConvexArgs{{"_auth", "mine"}});
  EXPECT_EQ(std::get<ConvexValue>(plain), ConvexValue(ConvexArray{ConvexValue::number(1)}));
  connection.set_auth_payload(credential());
  FunctionResult refused = connection.query("nodes:listBySession", ConvexArgs{{"_auth", "forged"}, {"sessionId", "s"}});
  EXPECT_EQ(std::get<ConvexErrorMessage>(refused).message, "Value does not match validator");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "query");
  EXPECT_EQ(calls[0].args, (Json{{"_auth", "mine"}}));  // no credential: unchanged
  EXPECT_EQ(calls[1].args["_auth"]["userId"], "user_1");
  EXPECT_EQ(calls[1].args["sessionId"], "s");

  // A stopped backend ends the call in time, with the client's own text.
  fake.answer_with([](const FakeConvex::Call&) {
    HttpReply reply;
    reply.hang = true;
    return reply;
  });
  ConvexConnection silent = ConvexConnection::connect(fake.url(), "dev-1", loopback_client(std::chrono::seconds(1)));
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(silent.query("artifacts:getManifest", {}), ConvexError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  try {
    silent.query("artifacts", {});
    ADD_FAILURE() << "sent";
  } catch (const ConvexError& e) {
    EXPECT_STREQ(e.what(), "invalid function path `artifacts`");
  }
}

TEST(ConvexConnection, ConnectTakesHttpsAddressesOrTheTestLoopbackOne) {
  auto strict = std::make_shared<http::Client>();
  EXPECT_EQ(ConvexConnection::connect("https://example-123.convex.cloud", "dev-9", strict).deployment_url(),
            "https://example-123.convex.cloud");
  EXPECT_EQ(ConvexConnection::connect("https://x.test/", "dev-9", strict).device_id(), "dev-9");
  for (const char* bad : {"", "not a url", "http://example.com", "http://127.0.0.1:9", "ftp://x.test", "https://",
                          "https://user@x.test", "https://x.test/a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ConvexConnection::connect(bad, "dev-9", strict), ConvexError);
  }
  // Plain http reaches the loopback interface only through a client whose test switch is on.
  EXPECT_NO_THROW(ConvexConnection::connect("http://127.0.0.1:9", "dev-9", loopback_client()));
  EXPECT_THROW(ConvexConnection::connect("http://example.com", "dev-9", loopback_client()), ConvexError);
}

TEST(ConvexConnection, TheBuiltInDeploymentIsHttps) {
  EXPECT_EQ(default_deployment_url().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace vornelith::convex_client
