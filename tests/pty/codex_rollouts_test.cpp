/*
 * Checks the functions that find, judge, repair and build Codex rollout files, each on its own and
 * without a thread database. Lookup goes by file name and modification time, while the
 * keep-or-replace decision goes by the JSON lines inside. Repair and normalizing share the rule
 * that blank base instructions are removed, and both write compact lines back. The expected
 * strings are compared byte for byte, so member order and the final newline are part of what is
 * fixed here.
 */
#include "pty/codex_rollouts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::pty {
namespace {

namespace stdfs = std::filesystem;
using testing::HermeticHome;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kThread = "019a0c1e-7d2f-7b21-9c3e-0a1b2c3d4e5f";

// Sets access and modification time alike, in whole seconds since the epoch. ASSERT_EQ needs a
// void function, and on failure it returns only from this helper, not from the calling test.
void set_mtime(const stdfs::path& p, int64_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Carries a non-empty id, timestamp, cwd, originator and cli_version, so it counts as a valid
// header when the id matches and extra_payload adds nothing bad. extra_payload must begin with a
// comma.
std::string header(const std::string& id, const std::string& extra_payload = "") {
  return R"({"timestamp":"2026-01-31T09:05:07Z","type":"session_meta","payload":{"id":")" + id +
         R"(","timestamp":"2026-01-31T09:05:07Z","cwd":"/w","originator":"codex-tui","cli_version":"0.1")" +
         extra_payload + "}}\n";
}
const std::string kTurn = R"({"timestamp":"2026-01-31T09:05:07Z","type":"turn_context","payload":{"cwd":"/w"}})" "\n";

TEST(CodexHome, FromEnvironmentOrHome) {
  HermeticHome home;
  ScopedEnv env;
  env.set("CODEX_HOME", "/somewhere/codex");
  EXPECT_EQ(codex_storage::codex_home(), stdfs::path("/somewhere/codex"));
  // An empty value counts as unset; taken literally it would give an empty path.
  env.set("CODEX_HOME", "");
  EXPECT_EQ(codex_storage::codex_home(), home.home() / ".codex");
  env.set("CODEX_HOME", std::nullopt);
  EXPECT_EQ(codex_storage::codex_home(), home.home() / ".codex");
}

TEST(CodexRolloutNames, DayDirectoryAndFileNameInUtc) {
  // 2026-01-31T09:05:07Z
  SystemTime t{std::chrono::seconds(1769850307) + std::chrono::milliseconds(999)};
  // The 999 milliseconds are cut, not rounded, otherwise the name would say 09-05-08. The time
  // uses dashes in the file name where the stamp has colons.
  EXPECT_EQ(codex_rollout_day_dir("/h", t), stdfs::path("/h/sessions/2026/01/31"));
  EXPECT_EQ(codex_rollout_file_name(t, "abc"), "rollout-2026-01-31T09-05-07-abc.jsonl");
}

TEST(FindCodexRollout, NewestModificationTimeWins) {
  TempDir dir;
  auto older = dir.write("sessions/2026/01/30/rollout-2026-01-30T10-00-00-" + kThread + ".jsonl", "a");
  auto newer = dir.write("sessions/2026/01/31/rollout-2026-01-31T10-00-00-" + kThread + ".jsonl", "b");
  // This file keeps the time of the test run and is the newest by far, so only its id keeps it
  // from being chosen.
  dir.write("sessions/2026/01/31/rollout-2026-01-31T11-00-00-other.jsonl", "c");
  set_mtime(older, 1000);
  set_mtime(newer, 2000);
  EXPECT_EQ(find_codex_rollout_by_id(dir / "sessions", kThread), newer);
  // Now the file with the earlier date in its name has the later modification time, which shows
  // that the name's date plays no part.
  set_mtime(older, 3000);
  EXPECT_EQ(find_codex_rollout_by_id(dir / "sessions", kThread), older);
}

TEST(FindCodexRollout, EqualTimesKeepTheOneListedFirst) {
  TempDir dir;
  auto a = dir.write("sessions/d/rollout-a-" + kThread + ".jsonl", "a");
  auto b = dir.write("sessions/d/rollout-b-" + kThread + ".jsonl", "b");
  set_mtime(a, 5000);
  set_mtime(b, 5000);
  stdfs::path first;
  // The order in which a directory is listed is unspecified, so the test looks up which file comes
  // first instead of assuming rollout-a. It relies on an unchanged directory being listed in the
  // same order twice.
  for (const auto& e : stdfs::directory_iterator(dir / "sessions/d")) {
    first = e.path();
    break;
  }
  EXPECT_EQ(find_codex_rollout_by_id(dir / "sessions", kThread), first);
}

TEST(FindCodexRollout, BareNameAtAnyDepthButNoLinks) {
  TempDir dir;
  auto bare = dir.write("sessions/x/y/z/" + kThread + ".jsonl", "a");
  EXPECT_EQ(find_codex_rollout_by_id(dir / "sessions", kThread), bare);

  TempDir other;
  auto target = other.write("elsewhere.jsonl", "a");
  stdfs::create_directories(other / "sessions/2026");
  // The link's own name matches the id, and the directory link below leads to the bare file found
  // above. Following either one would give a result, so nullopt proves that both are skipped.
  stdfs::create_symlink(target, other / "sessions/2026" / ("rollout-x-" + kThread + ".jsonl"));
  stdfs::create_directory_symlink(dir / "sessions", other / "sessions/linked");
  EXPECT_EQ(find_codex_rollout_by_id(other / "sessions", kThread), std::nullopt);
}

TEST(FindCodexRollout, EmptyThreadIdNamesNoRollout) {
  // Every rollout name ends with ".jsonl": an empty id must not pick another thread's file.
  TempDir dir;
  dir.write("sessions/2026/01/31/rollout-2026-01-31T10-00-00-" + kThread + ".jsonl", "a");
  EXPECT_EQ(find_codex_rollout_by_id(dir / "sessions", ""), std::nullopt);
}

TEST(FindCodexRollout, MissingTreeIsNothingOtherFailuresAreErrors) {
  TempDir dir;
  EXPECT_EQ(find_codex_rollout_by_id(dir / "sessions", kThread), std::nullopt);
  // A plain file in place of the directory gives a different system error than a missing one, and
  // only the missing one is read as no rollouts.
  dir.write("sessions", "not a directory");
  try {
    find_codex_rollout_by_id(dir / "sessions", kThread);
    FAIL() << "expected an error";
  } catch (const CodexStorageError& e) {
    EXPECT_EQ(std::string(e.what()), "read " + (dir / "sessions").string() + ": Not a directory");
  }
}

TEST(CodexRolloutHeaderOnly, KeepsHeaderLinesByteForByte) {
  // The spaces after the colons would vanish if the line were parsed and written again, so they
  // show that kept lines are copied. The turn line has no newline at the end of the input and
  // gains one.
  const std::string meta = R"({"type": "session_meta", "payload": {"id": "x"}})";
  const std::string turn = R"({"type":"turn_context","payload":{}})";
  struct Case {
    std::string input, expected;
  } cases[] = {
      {meta + "\n\n  \nnot json\n" + R"({"type":"response_item"})" "\n" + turn, meta + "\n" + turn + "\n"},
      {R"({"type":"event_msg","payload":{"type":"user_message"}})" "\n" R"({"type":"compacted"})" "\n", ""},
      {"", ""},
      {R"({"type":["session_meta"]})" "\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_rollout_header_only(c.input), c.expected) << c.input;
}

// Either of two things is enough to keep a file: a valid header for this thread, or conversation
// content such as a response item, a compacted line or a started task. Content wins even over a
// header that names another thread. Lines that do not parse are skipped here, whereas the repair
// throws on them.
TEST(CodexRolloutPreserve, HeaderAndContentRules) {
  struct Case {
    const char* name;
    std::string content;
    bool expected;
  } cases[] = {
      {"valid header and turn context", header(kThread) + kTurn, true},
      {"header names another thread", header("other") + kTurn, false},
      {"header with empty cwd",
       R"({"type":"session_meta","payload":{"id":")" + kThread +
           R"(","timestamp":"t","cwd":"","originator":"o","cli_version":"v"}})" "\n",
       false},
      {"header missing cli_version",
       R"({"type":"session_meta","payload":{"id":")" + kThread + R"(","timestamp":"t","cwd":"/w","originator":"o"}})" "\n",
       false},
      {"blank base instructions", header(kThread, R"(,"base_instructions":{"text":" \n "})") + kTurn, false},
      {"base instructions not an object", header(kThread, R"(,"base_instructions":"x")"), false},
      {"usable base instructions", header(kThread, R"(,"base_instructions":{"text":" be brief "})"), true},
      {"task started despite broken header",
       header("other") + R"({"type":"event_msg","payload":{"type":"task_started"}})" "\n", true},
      {"response item", R"({"type":"response_item","payload":{}})" "\n", true},
      {"compacted", R"({"type":"compacted"})" "\n", true},
      {"other event only", R"({"type":"event_msg","payload":{"type":"token_count"}})" "\n", false},
      {"garbage lines are skipped", "{oops\n\n" + header(kThread), true},
      {"empty file", "", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto p = dir.write("r.jsonl", c.content);
    EXPECT_EQ(codex_rollout_can_be_preserved(p, kThread), c.expected) << c.name;
  }
  EXPECT_FALSE(codex_rollout_can_be_preserved(dir / "missing.jsonl", kThread));
}

// Removal moves the last member into the gap instead of shifting the rest: with a,
// base_instructions, c, d the d takes the second place, giving a, d, c. If the removed member is
// itself the last, nothing moves.
TEST(CodexBaseInstructions, RemovalTable) {
  struct Case {
    const char* payload;
    bool removed;
    const char* after;
  } cases[] = {
      {R"({"id":"a"})", false, R"({"id":"a"})"},
      {R"({"a":1,"base_instructions":{"text":"ok"},"c":3})", false, R"({"a":1,"base_instructions":{"text":"ok"},"c":3})"},
      // The last member takes the removed one's place.
      {R"({"a":1,"base_instructions":{"text":"  "},"c":3,"d":4})", true, R"({"a":1,"d":4,"c":3})"},
      {R"({"a":1,"base_instructions":{}})", true, R"({"a":1})"},
      {R"({"base_instructions":{"text":5},"a":1})", true, R"({"a":1})"},
      {R"({"base_instructions":null})", true, R"({})"},
      // A no-break space and an ideographic space are white space too.
      {"{\"base_instructions\":{\"text\":\"\u00a0\u3000\"}}", true, "{}"},
  };
  for (const auto& c : cases) {
    CodexJson payload = CodexJson::parse(c.payload);
    // Asked before the removal, which changes the payload; afterwards the answer would be true in
    // every case.
    EXPECT_EQ(codex_base_instructions_are_usable_or_absent(payload), !c.removed) << c.payload;
    EXPECT_EQ(remove_empty_codex_base_instructions(payload), c.removed) << c.payload;
    EXPECT_EQ(payload.dump(), c.after) << c.payload;
  }
  // A payload that is not an object has no instructions, which counts as absent.
  EXPECT_TRUE(codex_base_instructions_are_usable_or_absent(CodexJson("text")));
}

// Once one header needs repair the whole file is written anew, so the untouched response item
// loses its spaces too and the empty line disappears. Member order stays, with z before a.
TEST(CodexRolloutRepair, RemovesBlankInstructionsAndRewritesCompactly) {
  TempDir dir;
  const std::string before = R"({"timestamp": "t", "type": "session_meta", "payload": {"id": "a", "base_instructions": {"text": "  "}, "cwd": "/w"}})"
                             "\n\n"
                             R"({"type": "response_item", "payload": {"z": 1, "a": [1, 2]}})"
                             "\n";
  auto p = dir.write("r.jsonl", before);
  EXPECT_TRUE(repair_codex_rollout_empty_base_instructions(p));
  EXPECT_EQ(fs::read_file(p), R"({"timestamp":"t","type":"session_meta","payload":{"id":"a","cwd":"/w"}})"
                              "\n"
                              R"({"type":"response_item","payload":{"z":1,"a":[1,2]}})"
                              "\n");
}

TEST(CodexRolloutRepair, LeavesHealthyOrBrokenFilesUntouched) {
  TempDir dir;
  // The spaces and the empty line would not survive a rewrite, so equal bytes mean that the file
  // was not written from its parsed form.
  const std::string healthy = R"({"type": "session_meta", "payload": {"id": "a"}})" "\n\n";
  auto p = dir.write("healthy.jsonl", healthy);
  EXPECT_FALSE(repair_codex_rollout_empty_base_instructions(p));
  EXPECT_EQ(fs::read_file(p), healthy);

  // A payload that is not an object is not a header to repair.
  const std::string odd = R"({"type":"session_meta","payload":"x"})" "\n";
  p = dir.write("odd.jsonl", odd);
  EXPECT_FALSE(repair_codex_rollout_empty_base_instructions(p));

  // The header does need repair, but the line after it does not parse. The file must come through
  // unchanged, so nothing may be written until the last line has been read.
  const std::string broken = header("a", R"(,"base_instructions":{"text":""})") + "{not json\n";
  p = dir.write("broken.jsonl", broken);
  try {
    repair_codex_rollout_empty_base_instructions(p);
    FAIL() << "expected an error";
  } catch (const CodexStorageError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("parse Codex JSONL: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(fs::read_file(p), broken);

  try {
    repair_codex_rollout_empty_base_instructions(dir / "missing.jsonl");
    FAIL() << "expected an error";
  } catch (const CodexStorageError& e) {
    EXPECT_EQ(std::string(e.what()), "read " + (dir / "missing.jsonl").string() + ": No such file or directory");
  }
}

// The order of the steps shows in the output. cwd is appended after x and then moves into the gap
// left by base_instructions, giving originator, cwd, x. Removing first would give originator, x,
// cwd. The blank line is dropped, and the last line gains a newline.
TEST(CodexRolloutNormalize, HeadersNameThreadAndWorkingDirectory) {
  const std::string stored =
      R"({"timestamp":"t","type":"session_meta","payload":{"id":"old","timestamp":"t","originator":"o","base_instructions":{"text":""},"x":1}})"
      "\n \r\n"
      R"({"type": "event_msg", "payload": {"type": "user_message", "message": "hi"}})"
      "\n"
      R"({"type":"session_meta","payload":"not an object"})";
  std::string out = normalize_codex_history_for_spawn(stored, "new-id", "/work/wt");
  EXPECT_EQ(out,
            // "cwd" was appended, then took the removed base instructions' place.
            R"({"timestamp":"t","type":"session_meta","payload":{"id":"new-id","timestamp":"t","originator":"o","cwd":"/work/wt","x":1}})"
            "\n"
            R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})"
            "\n"
            R"({"type":"session_meta","payload":"not an object"})"
            "\n");
}

TEST(CodexRolloutNormalize, EdgeCases) {
  EXPECT_EQ(normalize_codex_history_for_spawn("", kThread, "/w"), "");
  EXPECT_EQ(normalize_codex_history_for_spawn("\n \n", kThread, "/w"), "");
  // Unlike blank lines, a line that is not JSON is an error and is not dropped.
  EXPECT_THROW(normalize_codex_history_for_spawn(header("a") + "nope\n", kThread, "/w"), CodexStorageError);
  // A working directory that is not UTF-8 is written with the replacement character.
  std::string out = normalize_codex_history_for_spawn(header("a"), kThread, stdfs::path("/w/\xff"));
  EXPECT_NE(out.find("\"cwd\":\"/w/\xef\xbf\xbd\""), std::string::npos) << out;
}

TEST(CodexEmptyRollout, TwoHeaderLinesWithOneStamp) {
  SystemTime t{std::chrono::seconds(1769850307) + std::chrono::milliseconds(450)};
  std::string out = empty_codex_history_for_spawn("tid", "/w", t);
  EXPECT_EQ(out,
            R"({"timestamp":"2026-01-31T09:05:07Z","type":"session_meta","payload":{"id":"tid","timestamp":"2026-01-31T09:05:07Z","cwd":"/w","originator":"codex-tui","cli_version":"vornelith","source":"cli","model_provider":"openai","thread_source":"user"}})"
            "\n"
            R"({"timestamp":"2026-01-31T09:05:07Z","type":"turn_context","payload":{"turn_id":"tid","cwd":"/w","approval_policy":"on-request","sandbox_policy":{"type":"workspace-write","writable_roots":[],"network_access":true,"exclude_tmpdir_env_var":false,"exclude_slash_tmp":false},"model":"gpt-5.5","personality":"pragmatic","realtime_active":false,"summary":"auto"}})"
            "\n");

  // Made now, it is resumable and holds only its header.
  TempDir dir;
  std::string now = empty_codex_history_for_spawn(kThread, "/w");
  // The match holds iterators into now, so that string must stay alive and unchanged while m is
  // used.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(now, m, std::regex(R"re(^\{"timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")re")));
  // Finding the first line's stamp again on the second shows that the two lines do not differ by a
  // clock tick between them.
  EXPECT_NE(now.find("\n{\"timestamp\":\"" + m[1].str() + "\",\"type\":\"turn_context\""), std::string::npos);
  // A header without conversation is enough to be kept, and the next check, which gets every byte
  // back, shows that there is nothing else in it.
  EXPECT_TRUE(codex_rollout_can_be_preserved(dir.write("r.jsonl", now), kThread));
  EXPECT_EQ(codex_rollout_header_only(now), now);
}

// A number, a null, a missing key and an array that merely contains the key all give nullopt, so
// callers need no type check first.
TEST(CodexJsonStringValue, OnlyStringsOfObjects) {
  CodexJson v = CodexJson::parse(R"({"s":"x","n":1,"z":null})");
  EXPECT_EQ(json_string_value(v, "s"), "x");
  EXPECT_EQ(json_string_value(v, "n"), std::nullopt);
  EXPECT_EQ(json_string_value(v, "z"), std::nullopt);
  EXPECT_EQ(json_string_value(v, "missing"), std::nullopt);
  EXPECT_EQ(json_string_value(CodexJson::array({"s"}), "s"), std::nullopt);
}

}  // namespace
}  // namespace vornelith::pty
