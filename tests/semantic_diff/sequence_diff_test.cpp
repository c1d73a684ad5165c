#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "semantic_diff/sequence_diff.hpp"

namespace vornelith::semantic_diff {
namespace {

// "=ab" equal, "-ab" deleted, "+ab" inserted, "ab>cd" replaced; runs separated by spaces.
std::string show(const std::string& a, const std::string& b, const std::vector<DiffRun>& runs) {
  std::string out;
  for (const auto& r : runs) {
    if (!out.empty()) out += ' ';
    std::string old_part = a.substr(r.old_start, r.old_len()), new_part = b.substr(r.new_start, r.new_len());
    switch (r.tag) {
      case DiffTag::kEqual: out += "=" + old_part; break;
      case DiffTag::kDelete: out += "-" + old_part; break;
      case DiffTag::kInsert: out += "+" + new_part; break;
      case DiffTag::kReplace: out += old_part + ">" + new_part; break;
    }
  }
  return out;
}

std::string myers(const std::string& a, const std::string& b) { return show(a, b, myers_diff(a, b)); }
std::string patience(const std::string& a, const std::string& b) { return show(a, b, patience_diff(a, b)); }

TEST(SequenceDiffTest, MyersGoldens) {
  struct Case {
    const char *a, *b, *runs;
  };
  const Case cases[] = {
      {"", "", ""},
      {"", "ab", "+ab"},
      {"ab", "", "-ab"},
      {"abc", "abc", "=abc"},
      {"abcabba", "cbabac", "a>c =b -c =ab -b =a +c"},
      {"acc", "abc", "=a c>b =c"},          // the deletion slides up to meet the insertion
      {"xaay", "xay", "=xa -a =y"},         // a lone deletion stays where the search found it
      {"abxab", "ab", "=ab -xab"},
      {"axbxc", "ac", "=a -xbx =c"},        // two deletions joined over the shared x
      {"abc", "xyz", "abc>xyz"},
      {"the cat", "a cat", "the>a = cat"},
  };
  for (const auto& c : cases) EXPECT_EQ(myers(c.a, c.b), c.runs) << c.a << " / " << c.b;
}

TEST(SequenceDiffTest, PatienceGoldens) {
  struct Case {
    const char *a, *b, *runs;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abcabba", "cbabac", "a>c =b -c =ab -b =a +c"},  // no item is unique on both sides: Myers
      // Unique items anchor first: x and y keep their places though keeping "aaa" would keep more.
      {"xaaay", "aaaxy", "+aaa =x -aaa =y"},
      {"abcd", "dcba", "-abc =d +cba"},  // of equally long rising runs the last one found wins
  };
  for (const auto& c : cases) EXPECT_EQ(patience(c.a, c.b), c.runs) << c.a << " / " << c.b;
}

size_t lcs_length(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

// Runs cover both sequences in order, equal runs hold equal items, each run has the shape of its
// tag, and no two change runs (nor two equal runs) follow each other. Returns the kept items.
size_t check_runs(const std::vector<int>& a, const std::vector<int>& b, const std::vector<DiffRun>& runs) {
  size_t i = 0, j = 0, kept = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    const DiffRun& r = runs[k];
    EXPECT_EQ(r.old_start, i);
    EXPECT_EQ(r.new_start, j);
    switch (r.tag) {
      case DiffTag::kEqual:
        EXPECT_EQ(r.old_len(), r.new_len());
        EXPECT_GT(r.old_len(), 0u);
        for (size_t x = 0; x < r.old_len(); ++x) EXPECT_EQ(a[i + x], b[j + x]);
        kept += r.old_len();
        break;
      case DiffTag::kDelete: EXPECT_TRUE(r.old_len() > 0 && r.new_len() == 0); break;
      case DiffTag::kInsert: EXPECT_TRUE(r.old_len() == 0 && r.new_len() > 0); break;
      case DiffTag::kReplace: EXPECT_TRUE(r.old_len() > 0 && r.new_len() > 0); break;
    }
    if (k > 0) {
      EXPECT_NE(r.tag == DiffTag::kEqual, runs[k - 1].tag == DiffTag::kEqual) << "runs not maximal";
    }
    i = r.old_end;
    j = r.new_end;
  }
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
  return kept;
}

TEST(SequenceDiffTest, RandomSequencesGiveValidScriptsAndMyersAShortestOne) {
  std::mt19937 rng(20240613);
  for (int round = 0; round < 3000; ++round) {
    const int alphabet = 1 + static_cast<int>(rng() % 6);
    auto random_seq = [&] {
      std::vector<int> s(rng() % 25);
      for (auto& x : s) x = static_cast<int>(rng() % alphabet);
      return s;
    };
    std::vector<int> a = random_seq(), b = random_seq();
    if (round % 3 == 0) {  // mostly alike, as real texts are
      b = a;
      for (int e = 0; e < 3 && !b.empty(); ++e) b[rng() % b.size()] = static_cast<int>(rng() % alphabet);
    }
    SCOPED_TRACE(testing::PrintToString(a) + " / " + testing::PrintToString(b));
    EXPECT_EQ(check_runs(a, b, myers_diff(a, b)), lcs_length(a, b));
    check_runs(a, b, patience_diff(a, b));
    if (HasFailure()) return;
  }
}

TEST(SequenceDiffTest, LongSequencesWithScatteredEdits) {
  std::mt19937 rng(7);
  std::vector<std::string> a;
  for (int i = 0; i < 60000; ++i) a.push_back("line " + std::to_string(rng() % 5000));
  std::vector<std::string> b = a;
  for (int e = 0; e < 400; ++e) {
    size_t at = rng() % b.size();
    if (e % 3 == 0) b.erase(b.begin() + static_cast<ptrdiff_t>(at));
    else if (e % 3 == 1) b.insert(b.begin() + static_cast<ptrdiff_t>(at), "new " + std::to_string(e));
    else b[at] = "changed " + std::to_string(e);
  }
  for (auto runs : {myers_diff(a, b), patience_diff(a, b)}) {
    size_t i = 0, j = 0, changed = 0;
    for (const auto& r : runs) {
      ASSERT_EQ(r.old_start, i);
      ASSERT_EQ(r.new_start, j);
      if (r.tag == DiffTag::kEqual) {
        for (size_t x = 0; x < r.old_len(); ++x) ASSERT_EQ(a[i + x], b[j + x]);
      } else {
        changed += r.old_len() + r.new_len();
      }
      i = r.old_end;
      j = r.new_end;
    }
    EXPECT_EQ(i, a.size());
    EXPECT_EQ(j, b.size());
    EXPECT_LE(changed, 2u * 400);
  }
}

}  // namespace
}  // namespace vornelith::semantic_diff
