#include "migrate/agent_history.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hash.hpp"
#include "migrate/state.hpp"

namespace vornelith::migrate {
namespace {

const std::string kHeader1700 =
    R"({"version":2,"width":80,"height":24,"timestamp":1700000000,"title":"Vornelith migrated recording","env":{"TERM":"xterm-256color"}})"
    "\n";

TEST(AsciicastHeader, OnlyARecordingStartingWithABraceIsKept) {
  struct Case {
    std::string recording, expected;
  } cases[] = {
      {"{\"not\":\"a header\"}\n[1.0,\"o\",\"x\"]\n", "{\"not\":\"a header\"}\n[1.0,\"o\",\"x\"]\n"},
      {"{", "{"},
      {" {\"version\":2}\n", kHeader1700 + " {\"version\":2}\n"},
      {"\n{\"version\":2}\n", kHeader1700 + "\n{\"version\":2}\n"},
      {"[0.5,\"o\",\"hi\"]\n", kHeader1700 + "[0.5,\"o\",\"hi\"]\n"},
      {"", kHeader1700},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ensure_asciicast_header(c.recording, 1700000000), c.expected) << c.recording;
  }
}

TEST(AsciicastHeader, DefaultHeaderIsStampedNow) {
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = seconds();
  const std::string out = ensure_asciicast_header("");
  const int64_t after = seconds();
  bool stamped_now = false;
  for (int64_t t = before; t <= after; ++t) stamped_now |= out == ensure_asciicast_header("", t);
  EXPECT_TRUE(stamped_now) << out;
}

const std::optional<std::string> kNoOldId;

struct RewriteCase {
  const char* name;
  std::string history;
  std::optional<std::string> old_id;
  std::string expected;
};

TEST(AgentHistoryRewrite, Table) {
  const RewriteCase cases[] = {
      {"CRLF, blank lines and spacing become compact lines in read order",
       "{ \"z\" : 1, \"sessionId\" : \"old\",  \"a\" : [ 1 , 2 ] }\r\n\r\n   \t\n{\"cwd\":\"/legacy\"}\r\n",
       kNoOldId, "{\"z\":1,\"sessionId\":\"new\",\"a\":[1,2]}\n{\"cwd\":\"/w/sid\"}\n"},
      {"last piece without a line feed", "{\"sessionId\":\"x\"}", kNoOldId, "{\"sessionId\":\"new\"}\n"},
      {"with an old id only that id is replaced",
       R"({"sessionId":"old","m":{"sessionId":"other"},"l":[{"sessionId":"old"}]})", std::string("old"),
       R"({"sessionId":"new","m":{"sessionId":"other"},"l":[{"sessionId":"new"}]})"
       "\n"},
      {"without an old id every sessionId text is replaced",
       R"({"sessionId":"old","m":{"sessionId":"other"}})", kNoOldId,
       R"({"sessionId":"new","m":{"sessionId":"new"}})"
       "\n"},
      {"values of other types stay; an object under cwd is searched",
       R"({"sessionId":null,"cwd":{"cwd":"/x","sessionId":7},"n":{"cwd":5}})", kNoOldId,
       R"({"sessionId":null,"cwd":{"cwd":"/w/sid","sessionId":7},"n":{"cwd":5}})"
       "\n"},
      {"cwd in an object inside a list", R"({"items":[1,{"cwd":"/old"}]})", kNoOldId,
       R"({"items":[1,{"cwd":"/w/sid"}]})"
       "\n"},
      {"session_meta payload gets id then cwd appended",
       R"({"type":"session_meta","payload":{"originator":"codex-tui"}})", std::string("old"),
       R"({"type":"session_meta","payload":{"originator":"codex-tui","id":"new","cwd":"/w/sid"}})"
       "\n"},
      {"session_meta payload keeps the places of its id and cwd",
       R"({"timestamp":"t","type":"session_meta","payload":{"id":"old","cwd":"/legacy","x":1}})", std::string("other"),
       R"({"timestamp":"t","type":"session_meta","payload":{"id":"new","cwd":"/w/sid","x":1}})"
       "\n"},
      {"a payload that is not an object gets no id",
       R"({"type":"session_meta","payload":"p"})", kNoOldId, R"({"type":"session_meta","payload":"p"})"
       "\n"},
      {"another type gets no payload id", R"({"type":"event_msg","payload":{}})", kNoOldId,
       R"({"type":"event_msg","payload":{}})"
       "\n"},
      {"only whole texts are replaced",
       R"({"message":"resume old in /legacy/sub","cwd":"/legacy/sub","sessionId":"old-2"})", std::string("old"),
       R"({"message":"resume old in /legacy/sub","cwd":"/w/sid","sessionId":"old-2"})"
       "\n"},
      {"arrays and scalars are lines too", "[{\"cwd\":\"/a\"}]\n42\n\"text\"\nnull\n", kNoOldId,
       "[{\"cwd\":\"/w/sid\"}]\n42\n\"text\"\nnull\n"},
      {"a form feed alone is blank; a vertical tab is not white space here", "\f\n{}\n", kNoOldId, "{}\n"},
      {"numbers keep their digits; strings escaped minimally",
       "{\"u\":18446744073709551615,\"i\":-9223372036854775808,\"f\":1.5,\"e\":2.5e-8,\"s\":\"\\u00e9\\/\\u0001\\\"\"}",
       kNoOldId,
       "{\"u\":18446744073709551615,\"i\":-9223372036854775808,\"f\":1.5,\"e\":2.5e-08,\"s\":\"\xc3\xa9/\\u0001\\\"\"}\n"},
      {"a repeated key keeps its first place and its last value", R"({"a":1,"b":2,"a":3})", kNoOldId,
       R"({"a":3,"b":2})"
       "\n"},
      {"empty history", "", kNoOldId, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite_agent_history_jsonl(c.history, c.old_id, "new", "/w/sid"), c.expected);
  }
}

TEST(AgentHistoryRewrite, WorkingDirectoryThatIsNotUtf8IsReplaced) {
  EXPECT_EQ(rewrite_agent_history_jsonl(R"({"cwd":"/old"})", kNoOldId, "new", std::string("/w/\xff" "d")),
            "{\"cwd\":\"/w/\xef\xbf\xbd" "d\"}\n");
}

TEST(AgentHistoryRewrite, OneBadPieceFailsTheWholeHistory) {
  struct Case {
    const char* name;
    std::string history, message;
  } cases[] = {
      {"two values on one line", "{\"cwd\":\"/a\"}\n{} {}\n", "trailing characters at line 1 column 4"},
      {"a value followed by a form feed", "{}\f\n", "trailing characters at line 1 column 3"},
      {"a vertical tab alone", "{}\n\v\n", "expected value at line 1 column 1"},
      {"a value spread over lines", "{\n\"a\":1}\n", "EOF while parsing an object at line 1 column 1"},
      {"a string that is not UTF-8", "{\"s\":\"\xff\"}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      rewrite_agent_history_jsonl(c.history, kNoOldId, "new", "/w");
      ADD_FAILURE() << "no error";
    } catch (const MigrateError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

std::string operation(const std::string& path, const std::string& content) {
  return R"({"kind":"Write","path":")" + path + R"(","content":")" + content + "\"}";
}

TEST(AgentHistoryChunks, CountedOperationsInOrder) {
  const std::string first = base64_encode("{\"sessionId\":\"old\",\"cwd\":\"/legacy\"}\r\n\n");
  const std::string second = base64_encode("{\"sessionId\":\"other\"}\n");
  const std::string artifact = R"({"operations":[)" + operation("agent_session/b.jsonl", first) + "," +
                               operation("agent_session/notes.txt", first) + "," +
                               operation("workspace/agent_session/x.jsonl", first) + "," +
                               R"({"path":"agent_session/c.jsonl","content":7},"not an object",)" +
                               operation("agent_session/empty.jsonl", "") + "," +
                               operation("agent_session/a.jsonl", second) + "]}";
  const std::vector<std::string> expected = {"{\"sessionId\":\"new\",\"cwd\":\"/w/sid\"}\n", "",
                                             "{\"sessionId\":\"other\"}\n"};
  EXPECT_EQ(extract_agent_history_chunks(artifact, std::string("old"), "new", "/w/sid"), expected);
}

TEST(AgentHistoryChunks, DocumentsWithoutOperationsGiveNone) {
  for (const char* artifact : {"{}", R"({"operations":{}})", "[1]", "null", R"({"operations":[]})"}) {
    EXPECT_TRUE(extract_agent_history_chunks(artifact, kNoOldId, "new", "/w").empty()) << artifact;
  }
}

TEST(AgentHistoryChunks, Failures) {
  struct Case {
    const char* name;
    std::string artifact, message;
  } cases[] = {
      {"not JSON", "{\"operations\":", "EOF while parsing a value at line 1 column 14"},
      {"content not base64",
       R"({"operations":[)" + operation("agent_session/a.jsonl", base64_encode("{}\n")) + "," +
           operation("agent_session/b.jsonl", "e30K!") + "]}",
       "decode agent history artifact content: Invalid symbol 33, offset 4."},
      {"content with stray bits", R"({"operations":[)" + operation("agent_session/b.jsonl", "e31=") + "]}",
       "decode agent history artifact content: Invalid last symbol 49, offset 2."},
      {"a carried history that does not parse",
       R"({"operations":[)" + operation("agent_session/b.jsonl", base64_encode("{\n")) + "]}",
       "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      extract_agent_history_chunks(c.artifact, kNoOldId, "new", "/w");
      ADD_FAILURE() << "no error";
    } catch (const MigrateError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vornelith::migrate
