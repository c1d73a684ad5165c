#pragma once
// The row alignment's pairing of an old line with a free new line of the same text, the one
// nearest in relative position.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vornelith::semantic_diff {

// A line's place in its text, in thousandths.
inline uint32_t relative_position(size_t line, size_t count) {
  return static_cast<uint32_t>(static_cast<uint64_t>(line) * 1000 / std::max<size_t>(count, 1));
}

// New lines grouped by a text, each group in line order, and which of them are still free: a pass
// pairs an old line with the free line of its text nearest in relative position (the earliest on a
// tie), and takes it. The free lines on either side of a position are found by skipping the taken
// ones in one step (a union-find over the group's slots), where a scan of the group cost the square
// of a text's repeats (a line that every function of a file has).
class FreeLines {
 public:
  // `key(j)` is new line j's text, or none to leave the line out; `new_count` lines in all.
  template <class Key>
  FreeLines(size_t new_count, Key&& key) : new_count_(new_count) {
    std::vector<uint32_t> group_of(new_count, kNone), sizes;
    for (size_t j = 0; j < new_count; ++j) {
      const std::optional<std::string_view> text = key(j);
      if (!text) continue;
      const auto [it, fresh] = groups_.try_emplace(*text, static_cast<uint32_t>(sizes.size()));
      if (fresh) sizes.push_back(0);
      group_of[j] = it->second;
      ++sizes[it->second];
    }
    // Slots: a sentinel, then each group's lines followed by a sentinel, which no search passes.
    begin_.resize(sizes.size());
    uint32_t at = 1;
    for (size_t g = 0; g < sizes.size(); ++g) {
      begin_[g] = at;
      at += sizes[g] + 1;
    }
    line_.assign(at, kNone);
    std::vector<uint32_t> fill(begin_);
    for (size_t j = 0; j < new_count; ++j)
      if (group_of[j] != kNone) line_[fill[group_of[j]]++] = static_cast<uint32_t>(j);
    end_ = std::move(fill);
    next_.resize(at);
    prev_.resize(at);
    for (uint32_t k = 0; k < at; ++k) next_[k] = prev_[k] = k;
  }

  // The free line of `text` nearest to relative position `pos`, taken; none when no line of the
  // text is free.
  std::optional<uint32_t> take_nearest(std::string_view text, uint32_t pos) {
    const auto it = groups_.find(text);
    if (it == groups_.end()) return std::nullopt;
    const uint32_t lo = begin_[it->second], hi = end_[it->second];
    auto position = [&](uint32_t slot) { return relative_position(line_[slot], new_count_); };
    auto first_at = [&](uint32_t p) {  // the first slot whose position is p or more, else hi
      uint32_t from = lo, to = hi;
      while (from < to) {
        const uint32_t mid = from + (to - from) / 2;
        if (position(mid) < p) from = mid + 1;
        else to = mid;
      }
      return from;
    };
    const uint32_t k = first_at(pos);
    const uint32_t right = find(next_, k), left = find(prev_, k - 1);
    const bool has_right = right < hi, has_left = left >= lo;
    if (!has_left && !has_right) return std::nullopt;
    uint32_t pick = right;
    // The left one is nearer or as near: the earliest free line at its position.
    if (has_left && (!has_right || pos - position(left) <= position(right) - pos)) pick = find(next_, first_at(position(left)));
    next_[pick] = pick + 1;
    prev_[pick] = pick - 1;
    return line_[pick];
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The free slot a chain of taken ones leads to, halving the chain as it goes.
  static uint32_t find(std::vector<uint32_t>& up, uint32_t k) {
    while (up[k] != k) {
      up[k] = up[up[k]];
      k = up[k];
    }
    return k;
  }

  size_t new_count_;
  std::unordered_map<std::string_view, uint32_t> groups_;  // text -> group
  std::vector<uint32_t> begin_, end_;                        // per group: its slots [begin, end)
  std::vector<uint32_t> line_;                               // per slot: the line, or kNone for a sentinel
  std::vector<uint32_t> next_, prev_;  // per slot: itself while free, else a step towards the next (previous) free one
};

}  // namespace vornelith::semantic_diff
