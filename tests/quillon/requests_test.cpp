// What every request carries and what a response leaves behind, against the fake service; then
// how an answer becomes a record or an error, as a table of content types and statuses.

#include <gtest/gtest.h>

#include "quillon/apis.hpp"
#include "quillon/clerk.hpp"
#include "quillon/fake_service.hpp"
#include "common/log.hpp"
#include "support/log_capture.hpp"

namespace vornelith::quillon {
namespace {

using testing::FakeService;
using testing::fixture_text;
using testing::json_reply;
using vornelith::testing::LogCapture;

std::optional<std::string> stored_header(const Clerk& clerk) {
  auto v = clerk.config().store->get("ClerkFapi:authorization_header");
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

TEST(Requests, NativeWithoutHeaderMarksItselfAndSendsAnEmptyAuthorization) {
  FakeService fake;
  Clerk clerk(testing::native_config(fake));
  clerk.api().get_environment();
  auto sent = fake.requests_to("/v1/environment");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/environment?_is_native=1");
  ASSERT_TRUE(sent[0].header("Authorization"));
  EXPECT_EQ(*sent[0].header("Authorization"), "");
  EXPECT_EQ(sent[0].header("x-mobile"), "1");
  EXPECT_EQ(sent[0].header("x-no-origin"), "1");
  EXPECT_EQ(sent[0].header("User-Agent"), "quillon/0.2.0");
}

TEST(Requests, ABrowserStyleClientSendsNoAuthorizationAndNoNativeMarks) {
  FakeService fake;
  Clerk clerk(testing::native_config(fake, nullptr, /*native=*/false));
  vornelith::log::get("quillon::clerk_http_client")->set_level(spdlog::level::debug);
  LogCapture log;
  clerk.api().get_environment();
  vornelith::log::get("quillon::clerk_http_client")->set_level(spdlog::level::info);
  auto sent = fake.requests_to("/v1/environment");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/environment");
  EXPECT_FALSE(sent[0].header("Authorization"));
  EXPECT_FALSE(sent[0].header("x-mobile"));
  EXPECT_EQ(sent[0].header("User-Agent"), "quillon/0.2.0");
  EXPECT_TRUE(log.contains("ClerkHttpClient: No authorization header available"));
}

TEST(Requests, TheDevelopmentTokenFollowsTheNativeMarkFormEncodedAndIsReplaced) {
  FakeService fake;
  Clerk clerk(testing::native_config(fake));
  clerk.api().set_dev_browser_token_id("first");
  clerk.api().set_dev_browser_token_id("a b&c=d/é");
  clerk.api().get_environment();
  EXPECT_EQ(fake.requests_to("/v1/environment").at(0).target,
            "/v1/environment?_is_native=1&__clerk_db_jwt=a+b%26c%3Dd%2F%C3%A9");
}

TEST(Requests, StoredHeadersWithControlBytesAreNotSentHighBytesAre) {
  struct Case {
    std::string stored;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {"Bearer ok\ttab", "Bearer ok\ttab"},
      {std::string("tok\x80\xff"), std::string("tok\x80\xff")},
      {"tok\x01", std::nullopt},
      {"tok\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeService fake;
    auto store = std::make_shared<DefaultStore>();
    store->set("ClerkFapi:authorization_header", Json(c.stored));
    Clerk clerk(testing::native_config(fake, store));
    LogCapture log;
    clerk.api().get_environment();
    EXPECT_EQ(fake.requests_to("/v1/environment").at(0).header("Authorization"), c.sent);
    EXPECT_EQ(log.contains("ClerkHttpClient: Failed to parse authorization header"), !c.sent);
  }
}

TEST(Requests, AResponseAuthorizationOfAnyCaseIsStoredAndSentNext) {
  FakeService fake;
  auto reply = json_reply(fixture_text("environment.json"));
  reply.headers.emplace_back("authorization", "fresh-token");
  fake.on("/v1/environment", reply);
  Clerk clerk(testing::native_config(fake));
  clerk.api().get_environment();
  EXPECT_EQ(clerk.get_client_authorization_header(), "fresh-token");
  EXPECT_EQ(stored_header(clerk), "fresh-token");
  clerk.api().get_client();
  EXPECT_EQ(fake.requests_to("/v1/client").at(0).header("Authorization"), "fresh-token");
}

TEST(Requests, AResponseAuthorizationWithAHighByteIsIgnored) {
  FakeService fake;
  auto reply = json_reply(fixture_text("environment.json"));
  reply.headers.emplace_back("Authorization", "bad\x80token");
  fake.on("/v1/environment", reply);
  Clerk clerk(testing::native_config(fake));
  clerk.set_client_authorization_header("kept");
  LogCapture log;
  clerk.api().get_environment();
  EXPECT_EQ(clerk.get_client_authorization_header(), "kept");
  EXPECT_TRUE(log.contains("ClerkHttpClient: Failed to parse authorization header"));
}

TEST(Requests, ARedirectElsewhereNeitherSeesNorReplacesTheCredential) {
  FakeService home, elsewhere;
  auto foreign = json_reply(fixture_text("environment.json"));
  foreign.headers.emplace_back("Authorization", "foreign-token");
  elsewhere.on("/v1/environment", foreign);
  home.on("/v1/environment", {302, {{"Location", elsewhere.url("/v1/environment")}}, ""});
  Clerk clerk(testing::native_config(home));
  clerk.set_client_authorization_header("mine");
  LogCapture log;
  clerk.api().get_environment();
  EXPECT_EQ(home.requests_to("/v1/environment").at(0).header("Authorization"), "mine");
  ASSERT_EQ(elsewhere.requests_to("/v1/environment").size(), 1u);
  EXPECT_FALSE(elsewhere.requests_to("/v1/environment")[0].header("Authorization"));
  EXPECT_EQ(clerk.get_client_authorization_header(), "mine");
  EXPECT_EQ(stored_header(clerk), "mine");
  EXPECT_TRUE(log.contains("authorization header from another origin"));
}

TEST(Requests, ATransportFailureHidesTheTokenAndLeavesTheHeader) {
  FakeService fake;
  auto config = ClerkFapiConfiguration::new_with_store(
      "pk_test_" + base64url_encode("http://127.0.0.1:" + std::to_string(vornelith::testing::unused_loopback_port()) + "$"),
      std::nullopt, std::nullopt, nullptr, std::nullopt, true);
  Clerk clerk(config);
  clerk.api().set_dev_browser_token_id("dev-secret");
  clerk.set_client_authorization_header("mine");
  try {
    clerk.api().get_environment();
    FAIL();
  } catch (const apis::Error& e) {
    EXPECT_EQ(e.kind(), apis::Error::Kind::kTransport);
    EXPECT_TRUE(std::string(e.what()).starts_with("error in http: ")) << e.what();
    EXPECT_EQ(std::string(e.what()).find("dev-secret"), std::string::npos) << e.what();
  }
  EXPECT_EQ(clerk.get_client_authorization_header(), "mine");
}

http::Response answer(long status, std::optional<std::string> type, std::string body) {
  http::Response r;
  r.status = status;
  if (type) r.headers.emplace_back("Content-Type", *type);
  r.body = std::move(body);
  r.url = "https://clerk.example.com/v1/environment";
  return r;
}

TEST(Answers, ContentTypeAndStatusDecideRecordOrError) {
  const std::string env = fixture_text("environment.json");
  const std::string errors = R"({"errors":[{"message":"m","long_message":"lm","code":"resource_not_found"}]})";
  const std::string model = "that cannot be converted to `models::ClientEnvironment`";
  struct Case {
    const char* why;
    long status;
    std::optional<std::string> type;
    std::string body;
    std::optional<apis::Error::Kind> kind;  // none: decodes
    std::string display;                    // the error's display, whole or (ending "…") its start
  };
  const Case cases[] = {
      {"json with a charset", 200, "application/json; charset=utf-8", env, {}, ""},
      {"both words: json wins", 200, "text/plain, application/json", env, {}, ""},
      {"text with a charset", 200, "text/plain; charset=utf-8", env, apis::Error::Kind::kJson,
       "error in json: Received `text/plain` content type response " + model},
      {"no content type", 200, std::nullopt, env, apis::Error::Kind::kJson,
       "error in json: Received `application/octet-stream` content type response " + model},
      {"a high byte", 200, std::string("application/json\x80"), env, apis::Error::Kind::kJson,
       "error in json: Received `application/octet-stream` content type response " + model},
      {"a DEL byte", 200, std::string("application/json\x7f"), env, apis::Error::Kind::kJson,
       "error in json: Received `application/octet-stream` content type response " + model},
      {"empty", 200, "", env, apis::Error::Kind::kJson, "error in json: Received `` content type response " + model},
      {"capitals", 200, "APPLICATION/JSON", env, apis::Error::Kind::kJson,
       "error in json: Received `APPLICATION/JSON` content type response " + model},
      {"404 with the error list", 404, "application/json", errors, apis::Error::Kind::kResponse,
       "error in response: status code 404 Not Found"},
      {"500 with html", 500, "text/html", "<html>down</html>", apis::Error::Kind::kResponse,
       "error in response: status code 500 Internal Server Error"},
      {"204 empty", 204, "application/json", "", apis::Error::Kind::kJson, "error in json: …"},
      {"not the record", 200, "application/json", R"({"auth_config":5})", apis::Error::Kind::kJson, "error in json: …"},
  };
  for (const auto& c : cases) {
    try {
      auto record = apis::environment_from_response(answer(c.status, c.type, c.body));
      EXPECT_FALSE(c.kind) << c.why << ": decoded";
    } catch (const apis::Error& e) {
      ASSERT_TRUE(c.kind) << c.why << ": " << e.what();
      EXPECT_EQ(e.kind(), *c.kind) << c.why;
      if (c.display.ends_with("…")) {
        EXPECT_TRUE(std::string(e.what()).starts_with(c.display.substr(0, c.display.size() - 3))) << c.why << e.what();
      } else {
        EXPECT_EQ(e.what(), c.display) << c.why;
      }
    }
  }
}

TEST(Answers, AnErrorResponseKeepsItsBodyAndWhatOfItReads) {
  const std::string errors = R"({"errors":[{"message":"m","long_message":"lm","code":"resource_not_found"}]})";
  struct Case {
    std::string body;
    bool entity, error_list;
  };
  const Case cases[] = {{errors, true, true}, {R"({"other":1})", true, false}, {"<html>", false, false}};
  for (const auto& c : cases) {
    try {
      apis::client_from_response(answer(404, "application/json", c.body));
      FAIL();
    } catch (const apis::Error& e) {
      ASSERT_TRUE(e.response());
      EXPECT_EQ(e.response()->status, 404);
      EXPECT_EQ(e.response()->content, c.body);
      EXPECT_EQ(e.response()->entity.has_value(), c.entity) << c.body;
      EXPECT_EQ(e.response()->errors.has_value(), c.error_list) << c.body;
      if (c.error_list) {
        EXPECT_EQ(e.response()->errors->errors.at(0).code, "resource_not_found");
      }
    }
  }
}

TEST(Answers, TheClientAnswerHasItsOwnTextMessage) {
  try {
    apis::client_from_response(answer(200, "text/plain", "{}"));
    FAIL();
  } catch (const apis::Error& e) {
    EXPECT_STREQ(e.what(),
                 "error in json: Received `text/plain` content type response that cannot be converted to "
                 "`models::ClientClientWrappedClient`");
  }
}

TEST(Answers, TheDevelopmentBrowserDecodesWhateverItsTypeButNeedsItsToken) {
  const std::string full = testing::dev_browser_body();
  EXPECT_EQ(apis::dev_browser_from_response(answer(200, "text/html", full)).id, "dvb_1");
  auto bare = apis::dev_browser_from_response(answer(200, std::nullopt, full));
  EXPECT_FALSE(bare.client_id);
  EXPECT_FALSE(bare.home_origin);
  try {
    apis::dev_browser_from_response(answer(200, "application/json", R"({"id":"d","instance_id":"i","created_at":"c","updated_at":"u"})"));
    FAIL();
  } catch (const apis::Error& e) {
    EXPECT_EQ(e.kind(), apis::Error::Kind::kJson);
    EXPECT_NE(std::string(e.what()).find("token"), std::string::npos) << e.what();
  }
  EXPECT_THROW(apis::dev_browser_from_response(answer(500, "application/json", "[]")), apis::Error);
}

TEST(Answers, ARealRoundTripOf404KeepsTheErrorList) {
  FakeService fake;
  fake.on("/v1/client", json_reply(R"({"errors":[{"message":"m","long_message":"lm","code":"gone"}]})", 404));
  Clerk clerk(testing::native_config(fake));
  try {
    clerk.api().get_client();
    FAIL();
  } catch (const apis::Error& e) {
    EXPECT_STREQ(e.what(), "error in response: status code 404 Not Found");
    ASSERT_TRUE(e.response() && e.response()->errors);
    EXPECT_EQ(e.response()->errors->errors.at(0).code, "gone");
  }
}

TEST(ContentTypes, Classify) {
  EXPECT_EQ(apis::ContentType::from("application/json; charset=utf-8").kind, apis::ContentType::Kind::kJson);
  EXPECT_EQ(apis::ContentType::from("text/plain").kind, apis::ContentType::Kind::kText);
  auto other = apis::ContentType::from("Application/Json");
  EXPECT_EQ(other.kind, apis::ContentType::Kind::kUnsupported);
  EXPECT_EQ(other.text, "Application/Json");
}

}  // namespace
}  // namespace vornelith::quillon
