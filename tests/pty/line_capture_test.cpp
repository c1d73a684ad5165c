#include "pty/line_capture.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vornelith::pty {
namespace {

using testing::TempDir;

TEST(LineHistory, AppendsCompactLinesAndReadsBackOnlyWellFormedOnes) {
  TempDir dir;
  auto path = line_capture::history_path(dir.path(), "s1::shell:1");
  EXPECT_EQ(path, dir / "scrollback/s1%3A%3Ashell%3A1.jsonl");
  EXPECT_TRUE(line_capture::read_from_file(path).empty());
  line_capture::append_to_file(path, {});
  EXPECT_FALSE(std::filesystem::exists(path));

  std::vector<TerminalLine> lines{{5, "say \"hi\" \\ \t\x01"}, {3, "   "}, {4, "later"}};
  line_capture::append_to_file(path, lines);
  {
    std::ofstream out(path, std::ios::app);
    out << "\n   \n{not json\n{\"ts\":1}\n\xff\xfe\n";
  }
  line_capture::append_to_file(path, {{9, "last"}});
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "{\"ts\":5,\"text\":\"say \\\"hi\\\" \\\\ \\t\\u0001\"}");
  auto back = line_capture::read_from_file(path);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0], lines[0]);
  EXPECT_EQ(back[1], lines[1]);
  EXPECT_EQ(back[2], lines[2]);
  EXPECT_EQ(back[3], (TerminalLine{9, "last"}));
}

TEST(LineHistory, CombinesStoredAndLiveScrollback) {
  struct Case {
    std::optional<std::string> stored;
    std::string live;
    std::string combined;
  } cases[] = {
      {"abcdef", "defgh", "abcdefgh"}, {"abcdef", "xyz", "abcdefxyz"}, {"abcdef", "", "abcdef"},
      {std::nullopt, "live", "live"},  {"", "xyz", "xyz"},             {"aaaa", "aaab", "aaaab"},
      {"abab", "ababx", "ababx"},      {"xabcab", "abcabd", "xabcabd"},  {"ab", "abab", "abab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(combine_stored_and_live_scrollback(c.stored, c.live), c.combined)
        << (c.stored ? *c.stored : "(none)") << " + " << c.live;
  }
}

TEST(LineHistory, CombineSearchIsLinearOnRepetitiveScrollback) {
  const size_t n = 2 * 1024 * 1024;
  std::string stored(n, 'a');
  std::string live(n - 1, 'a');
  live += 'b';
  uint64_t comparisons = 0;
  auto combined = combine_stored_and_live_scrollback(stored, live, &comparisons);
  EXPECT_EQ(combined.size(), n + 1);
  EXPECT_EQ(combined.back(), 'b');
  EXPECT_EQ(combined.find('b'), n);
  // Linear: a few passes over n bytes, where trying every overlap would take about n * n / 2.
  EXPECT_LE(comparisons, 6 * n);
}

TEST(LineHistory, MergesACheckpointsHistoryIntoTheLocalOne) {
  struct Case {
    std::string checkpoint, local;
    std::optional<std::string> merged;
  } cases[] = {
      {"", "x\n", std::nullopt},
      {"a\n", "", "a\n"},
      {"a\nb\n", "a\n", "a\nb\n"},
      {"a\n", "a\nb\n", std::nullopt},
      {"a\n", "a\n", std::nullopt},
      {"one", "two", "one\ntwo"},
      {"one\n", "two", "one\ntwo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_checkpoint_terminal_history(c.checkpoint, c.local), c.merged) << c.checkpoint << "|" << c.local;
  }
}

}  // namespace
}  // namespace vornelith::pty
