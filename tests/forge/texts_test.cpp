// A provider's error answer as one Error, and CI logs cut to their last lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forge/texts.hpp"

namespace vornelith::forge {
namespace {

TEST(ProviderApiError, TextAndCodeFollowTheBodyAndTheStatus) {
  const std::string a250(250, 'a');
  const std::string a200(200, 'a');
  // 199 ASCII bytes, then "é" (2 bytes) across byte 200, then more: cut after the letter.
  const std::string across = std::string(199, 'b') + "\xC3\xA9" + std::string(20, 'c');
  // 198 bytes, then a three-byte letter ("€") at bytes 198..200.
  const std::string three = std::string(198, 'd') + "\xE2\x82\xAC" + "tail";
  struct Case {
    const char* provider;
    uint16_t status;
    std::string body;
    const char* code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"GitHub", 401, "<html><body>Login</body></html>", "provider_auth", "GitHub error: authentication failed (401)"},
      {"GitHub", 403, R"({"message":"Resource not accessible"})", "provider_auth",
       "GitHub error: Resource not accessible (403)"},
      {"Bitbucket", 422, R"({"error":{"message":"Bad branch"}})", "forge", "Bitbucket error: Bad branch (422)"},
      {"Bitbucket", 400, R"({"error":"invalid_grant"})", "forge", "Bitbucket error: invalid_grant (400)"},
      {"GitHub", 404, R"({"message":5})", "forge", R"(GitHub error: {"message":5} (404))"},
      {"GitLab", 404, "", "forge", "GitLab error: not found (404)"},
      {"GitLab", 502, "", "forge", "GitLab error: service temporarily unavailable (502)"},
      {"GitLab", 418, "", "forge", "GitLab error: request failed (418)"},
      {"GitLab", 429, "  \n\t ", "forge", "GitLab error: rate limit exceeded (429)"},
      {"GitHub", 500, "<!doctype html>", "forge", "GitHub error: service temporarily unavailable (500)"},
      {"GitHub", 400, "  plain words \n", "forge", "GitHub error: plain words (400)"},
      {"GitHub", 400, a250, "forge", "GitHub error: " + a200 + "\u2026 (400)"},
      {"GitHub", 400, a200, "forge", "GitHub error: " + a200 + " (400)"},
      {"GitHub", 400, across, "forge", "GitHub error: " + across.substr(0, 201) + "\u2026 (400)"},
      {"GitHub", 400, three, "forge", "GitHub error: " + three.substr(0, 201) + "\u2026 (400)"},
  };
  for (const auto& c : cases) {
    Error e = provider_api_error(c.provider, c.status, c.body);
    EXPECT_EQ(e.code_name(), c.code) << c.body;
    EXPECT_EQ(e.message(), c.text) << c.body;
  }
}

std::string numbered_lines(int from, int to, const char* ending) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + ending;
  return out;
}

TEST(TruncateLog, KeepsShortLogsWholeAndCutsLongOnesToTheirTail) {
  const std::string crlf200 = numbered_lines(1, 200, "\r\n");
  std::string last200 = numbered_lines(2, 201, "\n");
  last200.pop_back();
  struct Case {
    std::string log;
    size_t max;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {crlf200, 200, crlf200},
      {numbered_lines(1, 201, "\r\n"), 200, "[... truncated, showing last 200 of 201 lines ...]\n" + last200},
      {"a\nb\nc", 2, "[... truncated, showing last 2 of 3 lines ...]\nb\nc"},
      {"a\nb\n", 2, "a\nb\n"},
      {"", 200, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_log(c.log, c.max), c.expected) << c.log.substr(0, 40);
}

}  // namespace
}  // namespace vornelith::forge
