#include <gtest/gtest.h>

#include "quillon/models/clerk_error.hpp"
#include "quillon/models/clerk_errors.hpp"
#include "quillon/models/image.hpp"
#include "quillon/models/token.hpp"

namespace vornelith::quillon {
namespace {

template <class T>
std::string outcome(std::string_view text) {
  try {
    return write_text(read_text<T>(text));
  } catch (const ReadError& e) {
    return std::string("error: ") + e.what();
  }
}

template <class T>
std::string tree_outcome(std::string_view text) {
  try {
    return write_text(read_tree<T>(*codec::parse_json(text).root));
  } catch (const ReadError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(ErrorTokenTest, ReadsAndWritesByTheirTables) {
  struct Case {
    const char* kind;
    const char* input;
    const char* result;
  };
  const Case cases[] = {
      {"error", R"({"code":"c","long_message":"l","message":"m","meta":null,"x":1})",
       R"({"message":"m","long_message":"l","code":"c"})"},
      {"error", R"({"message":"m","long_message":"l","code":"c","meta":{"b":[1,2.5]},"clerk_trace_id":"t"})",
       R"({"message":"m","long_message":"l","code":"c","meta":{"b":[1,2.5]},"clerk_trace_id":"t"})"},
      {"error", R"({"long_message":"l"})", "error: missing field `message` at line 1 column 20"},
      {"error", R"({"message":"m","code":"c"})", "error: missing field `long_message` at line 1 column 26"},
      {"errors", R"({"errors":[]})", R"({"errors":[]})"},
      {"errors", R"({"errors":[{"message":"m","code":"c"}]})", "error: missing field `long_message` at line 1 column 37"},
      {"errors", R"({"meta":1})", "error: missing field `errors` at line 1 column 10"},
      {"errors", R"({"errors":null})", "error: invalid type: null, expected a sequence at line 1 column 14"},
      {"token", R"({"object":"token","jwt":"a.b.c"})", R"({"object":"token","jwt":"a.b.c"})"},
      {"token", R"({"object":"session","jwt":"a"})",
       "error: unknown variant `session`, expected `token` at line 1 column 19"},
      {"token", R"({"object":"token"})", "error: missing field `jwt` at line 1 column 18"},
      {"image", "{}", "{}"},
      {"image", R"({"object":"anything","id":null,"name":null,"public_url":"u"})", R"({"object":"anything","public_url":"u"})"},
      {"image", R"({"id":5})", "error: invalid type: integer `5`, expected a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    std::string kind = c.kind;
    std::string got = kind == "error"    ? outcome<ClerkError>(c.input)
                      : kind == "errors" ? outcome<ClerkErrors>(c.input)
                      : kind == "token"  ? outcome<Token>(c.input)
                                         : outcome<Image>(c.input);
    EXPECT_EQ(got, c.result) << c.input;
  }
  EXPECT_EQ(tree_outcome<Token>(R"({"object":"session","jwt":"a"})"), "error: unknown variant `session`, expected `token`");
}

TEST(ErrorTokenTest, ClerkErrorEquality) {
  auto a = read_text<ClerkError>(R"({"message":"m","long_message":"l","code":"c","meta":{"a":1,"b":2}})");
  auto b = read_text<ClerkError>(R"({"message":"m","long_message":"l","code":"c","meta":{"b":2,"a":1}})");
  auto none = read_text<ClerkError>(R"({"message":"m","long_message":"l","code":"c"})");
  auto empty = read_text<ClerkError>(R"({"message":"m","long_message":"l","code":"c","meta":{}})");
  auto float_meta = read_text<ClerkError>(R"({"message":"m","long_message":"l","code":"c","meta":{"a":1.0,"b":2}})");
  EXPECT_EQ(a, b);
  EXPECT_NE(none, empty);
  EXPECT_NE(a, float_meta);
  ClerkError copy = a;
  copy.meta->at("a") = 3;
  EXPECT_NE(copy, a);
  EXPECT_EQ(a, b);
}

TEST(ErrorTokenTest, DiagnosticTextNeverHoldsTheToken) {
  auto t = read_text<Token>(R"({"object":"token","jwt":"eyJ0eXAi.payload.signature"})");
  std::string text = diagnostic_text(t);
  EXPECT_EQ(text, "Token { object: Token, jwt: <redacted, 26 bytes> }");
  EXPECT_EQ(text.find("payload"), std::string::npos);
  EXPECT_EQ(write_text(t), R"({"object":"token","jwt":"eyJ0eXAi.payload.signature"})");
  EXPECT_EQ(write_json_text(write_tree(t)), write_text(t));
  auto e = read_text<ClerkError>(R"({"message":"m","long_message":"l","code":"c","meta":{"a":1}})");
  EXPECT_EQ(diagnostic_text(e),
            R"(ClerkError { message: "m", long_message: "l", code: "c", meta: Some({"a":1}), clerk_trace_id: None })");
}

}  // namespace
}  // namespace vornelith::quillon
