#include "semantic_diff/free_lines.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vornelith::semantic_diff {
namespace {

TEST(FreeLines, TakesTheNearestFreeLineOfTheTextTheEarliestOnATie) {
  // Ten new lines; "a" on lines 2, 5 and 8 (positions 200, 500, 800), "b" on line 6.
  const std::vector<std::string> text = {"", "", "a", "", "", "a", "b", "", "a", ""};
  FreeLines lines(text.size(), [&](size_t j) -> std::optional<std::string_view> {
    if (text[j].empty()) return std::nullopt;
    return text[j];
  });
  struct Ask {
    std::string_view text;
    uint32_t position;
    std::optional<uint32_t> line;
  };
  const Ask asks[] = {
      {"a", 350, 2},             // 150 either side: the earlier
      {"a", 350, 5},             // 2 is taken
      {"c", 500, std::nullopt},  // no such text
      {"", 0, std::nullopt},     // lines left out
      {"a", 0, 8},               // the last free one, however far
      {"a", 900, std::nullopt},  // none left
      {"b", 0, 6},
  };
  for (const Ask& a : asks) EXPECT_EQ(lines.take_nearest(a.text, a.position), a.line) << a.text << " at " << a.position;
}

TEST(FreeLines, LinesOfOnePositionGoInOrder) {
  // 3,000 lines: lines 3, 4 and 5 all stand at position 1.
  FreeLines lines(3000, [](size_t j) -> std::optional<std::string_view> {
    if (j < 3 || j > 5) return std::nullopt;
    return "x";
  });
  EXPECT_EQ(lines.take_nearest("x", 1), 3u);
  EXPECT_EQ(lines.take_nearest("x", 2), 4u);  // nearest from the left: the earliest free one there
  EXPECT_EQ(lines.take_nearest("x", 0), 5u);
  EXPECT_EQ(lines.take_nearest("x", 1), std::nullopt);
}

// Against the definition: the scan of the text's free lines for the smallest distance, the first
// of equals, over random texts, lines left out, positions and orders of asking.
TEST(FreeLines, AgreesWithAScanOfTheFreeLines) {
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    const size_t new_count = 1 + rng() % 400, old_count = 1 + rng() % 400;
    const int texts = 1 + static_cast<int>(rng() % 4);
    std::vector<std::string> text(new_count);
    for (auto& t : text) t = rng() % 5 == 0 ? std::string() : std::string(1, static_cast<char>('a' + rng() % texts));
    FreeLines lines(new_count, [&](size_t j) -> std::optional<std::string_view> {
      if (text[j].empty()) return std::nullopt;
      return text[j];
    });
    std::vector<bool> taken(new_count, false);
    for (size_t i = 0; i < old_count; ++i) {
      const std::string ask(1, static_cast<char>('a' + rng() % (texts + 1)));
      const uint32_t position = relative_position(i, old_count);
      std::optional<uint32_t> want;
      uint32_t best = 0;
      for (uint32_t j = 0; j < new_count; ++j) {
        if (taken[j] || text[j] != ask) continue;
        const uint32_t p = relative_position(j, new_count), d = p > position ? p - position : position - p;
        if (!want || d < best) {
          want = j;
          best = d;
        }
      }
      ASSERT_EQ(lines.take_nearest(ask, position), want) << "round " << round << ", old line " << i;
      if (want) taken[*want] = true;
    }
  }
}

}  // namespace
}  // namespace vornelith::semantic_diff
