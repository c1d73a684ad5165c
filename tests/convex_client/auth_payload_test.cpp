#include <gtest/gtest.h>

#include <string>

#include "convex_client/auth_payload.hpp"

namespace vornelith::convex_client {
namespace {

constexpr const char* kSignature = "sig-7f3a9c-SECRET";

std::string payload_with(const std::string& timestamp, const std::string& extra = "",
                         const std::string& org_ids = R"(["org_a","org_b"])") {
  return std::string(R"({"valid":true,"userId":"user_1","organizationId":"org_a","organizationIds":)") + org_ids +
         R"(,"timestamp":)" + timestamp + R"(,"signature":")" + kSignature + "\"" + extra + "}";
}

struct Case {
  const char* name;
  std::string text;
  // Empty: accepted; otherwise a fragment of the error text.
  std::string error;
};

TEST(ConvexAuthPayload, ReadsTheCredentialAndRefusesWhatIsNotOne) {
  const std::string ok = payload_with("1700000000000");
  const Case cases[] = {
      {"plain", ok, ""},
      {"whitespace around", " \t\r\n" + ok + "\n\t ", ""},
      {"unknown key, twice", payload_with("1", R"(,"extra":{"a":[1,2]},"extra":"x")"), ""},
      {"null organizationId",
       R"({"valid":false,"userId":"","organizationId":null,"organizationIds":[],"timestamp":-5,"signature":""})", ""},
      {"largest timestamp", payload_with("9223372036854775807"), ""},
      {"smallest timestamp", payload_with("-9223372036854775808"), ""},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"a second value", ok + " {}", "trailing characters at line 1"},
      {"known key twice", payload_with("1", R"(,"userId":"user_2")"), "duplicate field `userId` at line 1"},
      {"timestamp 1.5", payload_with("1.5"), "timestamp: invalid type: floating point, expected i64 at line 1"},
      {"timestamp 1e12", payload_with("1e12"), "timestamp: invalid type: floating point, expected i64"},
      {"timestamp as text", payload_with("\"1\""), "timestamp: invalid type: string, expected i64"},
      {"timestamp 2^63", payload_with("9223372036854775808"), "timestamp: invalid value: integer, expected i64"},
      {"missing organizationIds",
       std::string(R"({"valid":true,"userId":"u","organizationId":"o","timestamp":1,"signature":")") + kSignature +
           "\"}",
       "missing field `organizationIds`"},
      {"organization id not text", payload_with("1", "", R"(["org_a",7])"),
       "organizationIds[1]: invalid type: integer, expected a string"},
      {"signature not text", R"({"valid":true,"userId":"u","organizationIds":[],"timestamp":1,"signature":12345})",
       "signature: invalid type: integer, expected a string"},
      {"valid as text with a NUL", R"({"valid":"\u0000secret","userId":"u","organizationIds":[],"timestamp":1,"signature":"s"})",
       "valid: invalid type: string, expected a boolean"},
      {"valid as text", R"({"valid":"yes-secret","userId":"u","organizationIds":[],"timestamp":1,"signature":"s"})",
       "valid: invalid type: string, expected a boolean"},
      {"an array", R"(["a"])", "invalid type: sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(ConvexAuthPayload::from_json(c.text));
      continue;
    }
    try {
      ConvexAuthPayload::from_json(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidAuthPayload& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("Invalid auth payload: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      // No value of the credential is quoted, the signature least of all.
      for (const char* value : {kSignature, "yes-secret", "12345", "user_2", "1.5", "\"1\"", "9223372036854775808"})
        EXPECT_EQ(text.find(value), std::string::npos) << text;
    }
  }
}

TEST(ConvexAuthPayload, KeepsEveryFieldAsGiven) {
  ConvexAuthPayload p = ConvexAuthPayload::from_json(payload_with("1700000000123"));
  EXPECT_TRUE(p.valid);
  EXPECT_EQ(p.user_id, "user_1");
  EXPECT_EQ(p.organization_id, std::optional<std::string>("org_a"));
  EXPECT_EQ(p.organization_ids, (std::vector<std::string>{"org_a", "org_b"}));
  EXPECT_EQ(p.timestamp, 1700000000123);
  EXPECT_EQ(p.signature, kSignature);
  // The codec's diagnostic text shows the signature's size only.
  EXPECT_EQ(codec::debug_text(p).find(kSignature), std::string::npos);
}

TEST(ConvexAuthPayload, ConvertsIntoTheObjectSentAsAuth) {
  struct Conversion {
    const char* name;
    std::string organization_id;  // the JSON of the key's value; empty: the key left out
    int64_t timestamp;
    double expected_timestamp;
  };
  const Conversion cases[] = {
      {"with an organisation", R"("org_9")", 1700000000000, 1700000000000.0},
      {"null organisation", "null", -3, -3.0},
      {"no organisation", "", 0, 0.0},
      // Above 2^53 the nearest double.
      {"beyond 2^53", R"("o")", 9007199254740993, 9007199254740992.0},
  };
  for (const Conversion& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = R"({"valid":false,"userId":"u","organizationIds":["a","b","c"],"timestamp":)" +
                       std::to_string(c.timestamp) + R"(,"signature":"s")" +
                       (c.organization_id.empty() ? "" : ",\"organizationId\":" + c.organization_id) + "}";
    ConvexValue value = ConvexAuthPayload::from_json(text).to_convex_value();
    const auto* object = value.get_if<ConvexObject>();
    ASSERT_NE(object, nullptr);
    ConvexObject expected{{"valid", ConvexValue::boolean(false)},
                          {"userId", "u"},
                          {"organizationIds", ConvexArray{"a", "b", "c"}},
                          {"timestamp", ConvexValue::number(c.expected_timestamp)},
                          {"signature", "s"}};
    if (c.organization_id == R"("org_9")") expected.emplace("organizationId", "org_9");
    if (c.organization_id == R"("o")") expected.emplace("organizationId", "o");
    EXPECT_EQ(*object, expected);
    // A float, never the 64-bit integer type.
    EXPECT_NE(object->at("timestamp").get_if<double>(), nullptr);
  }
}

TEST(ConvexAuthPayload, EmptyOrganisationListConvertsToAnEmptyArray) {
  ConvexValue value = ConvexAuthPayload::from_json(
                          R"({"valid":true,"userId":"u","organizationIds":[],"timestamp":1,"signature":"s"})")
                          .to_convex_value();
  EXPECT_EQ(value.get_if<ConvexObject>()->at("organizationIds"), ConvexValue(ConvexArray{}));
}

}  // namespace
}  // namespace vornelith::convex_client
