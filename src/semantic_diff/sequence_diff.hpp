#pragma once
// Sequence diffs of our own: Myers' algorithm (in linear space) and the Patience algorithm, both
// without a deadline unless the calling thread has a diff budget (budget.hpp): past it, what is
// left of a region is reported as one replacement. Generic over random-access sequences whose items have an equality and a hash
// that agrees with it (lines, line keys, word tokens). The result is the ordered list of runs of
// equal, deleted, inserted and replaced items.
//
// Both first replace items by numbers (equal items, equal numbers) and then work on those. Where
// several shortest scripts exist the choice is fixed (tests pin it): common leading and trailing
// items are kept first, Myers splits at the middle snake its forward search meets first, Patience
// anchors on the longest rising run of items found once on each side and diffs between them by
// Myers. A finished script is compacted: a change is slid over identical neighbouring items when
// that joins it to another change (on its side, or on the other side to form a replacement), and
// then lies as low as that allows; a change that can join nothing stays where it was found.
// Loops and explicit stacks only, so no input can exhaust the call stack.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vornelith::semantic_diff {

enum class DiffTag : uint8_t { kEqual, kDelete, kInsert, kReplace };

// Items [old_start, old_end) of the old sequence against [new_start, new_end) of the new one. An
// equal run has the same length on both sides, a deletion an empty new side, an insertion an empty
// old side, and a replacement (a deletion and an insertion at one place) two non-empty sides.
struct DiffRun {
  DiffTag tag = DiffTag::kEqual;
  size_t old_start = 0;
  size_t old_end = 0;
  size_t new_start = 0;
  size_t new_end = 0;

  size_t old_len() const { return old_end - old_start; }
  size_t new_len() const { return new_end - new_start; }
  bool operator==(const DiffRun&) const = default;
};

enum class DiffAlgorithm { kMyers, kPatience };

// The diff of two sequences of item numbers.
std::vector<DiffRun> diff_ids(DiffAlgorithm algorithm, std::span<const uint32_t> old_ids,
                              std::span<const uint32_t> new_ids);

// Numbers the items of both sequences: equal items (by eq) get the same number, numbers counting
// from 0 in order of first appearance. An open-addressed table of the first item of each number:
// a text of millions of word tokens costs no allocation per item.
template <class OldSeq, class NewSeq, class Hash, class Eq>
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> number_items(const OldSeq& old_items,
                                                                      const NewSeq& new_items, Hash hash, Eq eq) {
  using Item = std::remove_cvref_t<decltype(old_items[0])>;
  static_assert(std::is_same_v<Item, std::remove_cvref_t<decltype(new_items[0])>>,
                "both sequences hold the same item type");
  struct Slot {
    size_t hash = 0;
    uint32_t number = UINT32_MAX;  // empty
  };
  // Sized by the distinct items, not all of them: a text of tokens repeats most.
  std::vector<Slot> slots(64);
  size_t mask = slots.size() - 1;
  // The first item of each number, by number: small items (string views, numbers) by value, so
  // that a look-up reads the table and the item's bytes but not the sequence again.
  constexpr bool kByValue = std::is_trivially_copyable_v<Item> && sizeof(Item) <= 16;
  std::vector<std::conditional_t<kByValue, Item, const Item*>> firsts;
  auto first = [&](uint32_t number) -> const Item& {
    if constexpr (kByValue) return firsts[number];
    else return *firsts[number];
  };
  // Spreads the hash's bits over the index: std::hash of an integer is the integer itself.
  auto home = [&](size_t h) { return ((h ^ (h >> 29) ^ (h >> 47)) * 0x9E3779B97F4A7C15ull >> 17) & mask; };
  auto grow = [&] {
    std::vector<Slot> bigger(slots.size() * 2);
    slots.swap(bigger);
    mask = slots.size() - 1;
    for (const Slot& old : bigger) {
      if (old.number == UINT32_MAX) continue;
      size_t at = home(old.hash);
      while (slots[at].number != UINT32_MAX) at = (at + 1) & mask;
      slots[at] = old;
    }
  };
  auto number_all = [&](const auto& items) {
    std::vector<uint32_t> out;
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& item = items[i];
      const size_t h = hash(item);
      size_t at = home(h);
      while (true) {
        Slot& slot = slots[at];
        if (slot.number == UINT32_MAX) {
          slot.hash = h;
          slot.number = static_cast<uint32_t>(firsts.size());
          if constexpr (kByValue) firsts.push_back(item);
          else firsts.push_back(&item);
          out.push_back(slot.number);
          if (firsts.size() * 2 > slots.size()) grow();
          break;
        }
        if (slot.hash == h && eq(first(slot.number), item)) {
          out.push_back(slot.number);
          break;
        }
        at = (at + 1) & mask;
      }
    }
    return out;
  };
  auto old_ids = number_all(old_items);
  auto new_ids = number_all(new_items);
  return {std::move(old_ids), std::move(new_ids)};
}

template <class Seq>
using ItemOf = std::remove_cvref_t<decltype(std::declval<const Seq&>()[0])>;

template <class OldSeq, class NewSeq, class Hash = std::hash<ItemOf<OldSeq>>, class Eq = std::equal_to<>>
std::vector<DiffRun> myers_diff(const OldSeq& old_items, const NewSeq& new_items, Hash hash = {}, Eq eq = {}) {
  auto [old_ids, new_ids] = number_items(old_items, new_items, hash, eq);
  return diff_ids(DiffAlgorithm::kMyers, old_ids, new_ids);
}

template <class OldSeq, class NewSeq, class Hash = std::hash<ItemOf<OldSeq>>, class Eq = std::equal_to<>>
std::vector<DiffRun> patience_diff(const OldSeq& old_items, const NewSeq& new_items, Hash hash = {}, Eq eq = {}) {
  auto [old_ids, new_ids] = number_items(old_items, new_items, hash, eq);
  return diff_ids(DiffAlgorithm::kPatience, old_ids, new_ids);
}

}  // namespace vornelith::semantic_diff
