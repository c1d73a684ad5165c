/*
 * Checks how a commit message is split into title, body and trailer values, and how text is cut to
 * a byte limit with a marker appended. One table drives the parser and compares five results per
 * message; a separate test covers the merge trailer, which that table has no column for.
 * Truncation has its own table. The tests share no state, so cases can be added or reordered
 * freely.
 */
#include <gtest/gtest.h>

#include "workspace/checkpoint_message.hpp"

namespace vornelith::workspace {
namespace {

struct ParseCase {
  const char* name;
  std::string message;
  std::string title;
  std::string body;
  // Holds the parsed name, not the trailer's raw word: manual becomes manual_restore_point and
  // auto becomes recovery, while wip, merge and external stay as written.
  std::string kind;
  // Empty both when the trailer is absent and when its value is no signed 64-bit number, such as
  // 12a or a lone sign.
  std::optional<int64_t> dvr;
  // Tells a defaulted kind from a stated one: an empty kind trailer and no trailer both give
  // manual_restore_point, but only the first sets this.
  bool has_kind;
};

TEST(CheckpointMessage, ParsesTrailersTitleAndBody) {
  const std::vector<ParseCase> cases = {
      {"checkpoint commit", "Fix bug\n\nbody line\n\nVornelith-Kind: manual\nVornelith-Dvr-Time-Ms: 1500\n", "Fix bug",
       "body line", "manual_restore_point", 1500, true},
      {"trailer right after title", "T\nVornelith-Kind: auto\n", "T", "", "recovery", std::nullopt, true},
      {"only first blank skipped", "T\n\n\ntext\n", "T", "\ntext", "manual_restore_point", std::nullopt, false},
      {"digits then letter", "T\n\nVornelith-Kind: wip\nVornelith-Dvr-Time-Ms: 12a\n", "T", "", "wip", std::nullopt,
       true},
      {"sign alone", "T\n\nVornelith-Dvr-Time-Ms: -\n", "T", "", "manual_restore_point", std::nullopt, false},
      {"negative", "T\n\nVornelith-Kind: merge\nVornelith-Dvr-Time-Ms: -42\n", "T", "", "merge", -42, true},
      {"plus sign", "T\n\nVornelith-Dvr-Time-Ms: +7\n", "T", "", "manual_restore_point", 7, false},
      {"beyond 64 bits", "T\n\nVornelith-Dvr-Time-Ms: 9223372036854775808\n", "T", "", "manual_restore_point",
       std::nullopt, false},
      {"lowest value", "T\n\nVornelith-Dvr-Time-Ms: -9223372036854775808\n", "T", "", "manual_restore_point",
       INT64_MIN, false},
      {"later dvr line wins, also as absent", "T\n\nVornelith-Dvr-Time-Ms: 5\nVornelith-Dvr-Time-Ms: x\n", "T", "",
       "manual_restore_point", std::nullopt, false},
      {"indented kind is body", "T\n\n  Vornelith-Kind: wip\n", "T", "  Vornelith-Kind: wip", "manual_restore_point",
       std::nullopt, false},
      {"unused system trailers dropped",
       "T\n\nkeep\nVornelith-Rebased-From-Oid: abc\nVornelith-Imported-From-Oid: def\nVornelith-Kind: external\n", "T",
       "keep", "external", std::nullopt, true},
      {"no trailer", "Just a title\n", "Just a title", "", "manual_restore_point", std::nullopt, false},
      {"empty kind value", "T\n\nVornelith-Kind:\n", "T", "", "manual_restore_point", std::nullopt, true},
      {"CRLF lines", "  Title  \r\n\r\nline\r\nVornelith-Kind: wip\r\n", "Title", "line", "wip", std::nullopt, true},
      {"empty message", "", "", "", "manual_restore_point", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_ruzorivuv_commit_message(c.message);
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.body, c.body);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.dvr_time_ms, c.dvr);
    EXPECT_EQ(p.has_kind_trailer, c.has_kind);
  }
}

TEST(CheckpointMessage, MergedFromAndLastCarriageReturn) {
  auto p = parse_ruzorivuv_commit_message("M\n\nVornelith-Kind: merge\nVornelith-Merged-From-Checkpoint:\nbody\r");
  ASSERT_TRUE(p.merged_from_checkpoint_id.has_value());
  EXPECT_EQ(*p.merged_from_checkpoint_id, "");
  EXPECT_EQ(p.body, "body\r");  // a last line without line feed keeps its carriage return
  // The later line wins and its value is trimmed, so " b " replaces "a" as "b".
  p = parse_ruzorivuv_commit_message("M\n\nVornelith-Merged-From-Checkpoint: a\nVornelith-Merged-From-Checkpoint:  b \n");
  EXPECT_EQ(p.merged_from_checkpoint_id, "b");
}

TEST(CheckpointMessage, TruncatesAtCharacterBoundaries) {
  const std::string marker(kTruncationMarker);
  ASSERT_EQ(marker.size(), 43u);
  struct Case {
    const char* name;
    std::string text;
    // Counts bytes of kept text, not characters, and excludes the marker: "abcdef" at 4 gives 4 +
    // 43 = 47 bytes.
    size_t limit;
    std::string expected;
  };
  // A cut inside a character moves back to its start: limit 2 falls within the two bytes after
  // "a", so one byte is kept. Text that fits gets no marker, even at limit zero when empty.
  const std::vector<Case> cases = {
      {"fits", "abc", 3, "abc"},
      {"two-byte character cut", "a\xC3\xA9", 2, "a" + marker},
      {"plain cut", "abcdef", 4, "abcd" + marker},
      {"cut inside a four-byte character at 0", "\xF0\x9F\x98\x80", 3, marker},
      {"zero limit", "x", 0, marker},
      {"empty", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_for_prompt(c.text, c.limit), c.expected);
  }
  EXPECT_EQ(kTitlePromptDiffLimit, 32768u);
}

}  // namespace
}  // namespace vornelith::workspace
