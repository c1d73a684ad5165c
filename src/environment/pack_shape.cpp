#include "environment/pack_shape.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace vornelith::environment::pack_shape {

namespace {

constexpr size_t kOidBytes = 20;
constexpr size_t kFanout = 256 * 4;

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const unsigned char* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

// What an entry's header says: its type, and for a delta where its base is.
struct Header {
  int type = 0;
  uint64_t base_offset = 0;  // an offset delta's
  std::optional<git_oid> base_id;  // a reference delta's
};

constexpr int kOfsDelta = 6;
constexpr int kRefDelta = 7;

std::variant<Header, std::string> read_header(uint64_t offset, uint64_t pack_size, const ReadAt& read_at) {
  // Type and size take at most 10 bytes (a 64-bit size), an offset delta's base at most 10 more,
  // a reference delta's 20.
  unsigned char buf[32];
  if (offset < 12 || offset >= pack_size) return fmt::format("an entry at {} lies outside the pack", offset);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, pack_size - offset));
  const size_t got = read_at(offset, reinterpret_cast<char*>(buf), want);
  size_t i = 0;
  auto next = [&]() -> std::optional<unsigned char> {
    if (i >= got) return std::nullopt;
    return buf[i++];
  };
  auto c = next();
  if (!c) return fmt::format("the entry at {} cannot be read", offset);
  Header h;
  h.type = (*c >> 4) & 7;
  unsigned shift = 4;
  while (*c & 0x80) {
    c = next();
    if (!c || shift > 60) return fmt::format("the entry at {} has no size git writes", offset);
    shift += 7;
  }
  if (h.type == 0 || h.type == 5) return fmt::format("the entry at {} is of no type git writes", offset);
  if (h.type == kOfsDelta) {
    c = next();
    if (!c) return fmt::format("the entry at {} has no base", offset);
    uint64_t back = *c & 0x7f;
    while (*c & 0x80) {
      c = next();
      if (!c || back > (UINT64_MAX >> 8)) return fmt::format("the entry at {} has no base git writes", offset);
      back = ((back + 1) << 7) | (*c & 0x7f);
    }
    if (back == 0 || back >= offset) return fmt::format("the entry at {} names a base outside the pack", offset);
    h.base_offset = offset - back;
  } else if (h.type == kRefDelta) {
    if (got < i + kOidBytes) return fmt::format("the entry at {} has no base", offset);
    git_oid id{};
    std::memcpy(id.id, buf + i, kOidBytes);
    h.base_id = id;
  }
  return h;
}

// The index's ids and offsets, unsorted by offset.
std::variant<std::vector<Entry>, std::string> read_index(std::string_view idx, uint64_t pack_size,
                                                         size_t max_objects) {
  const auto* p = reinterpret_cast<const unsigned char*>(idx.data());
  const bool v2 = idx.size() >= 8 && std::memcmp(p, "\377tOc", 4) == 0;
  if (v2 && be32(p + 4) != 2) return std::string("its index is of a version git does not write");
  const size_t fanout_at = v2 ? 8 : 0;
  if (idx.size() < fanout_at + kFanout) return std::string("its index is cut short");
  uint32_t previous = 0;
  for (size_t b = 0; b < 256; ++b) {
    const uint32_t count = be32(p + fanout_at + 4 * b);
    if (count < previous) return std::string("its index's fan-out is not git's");
    previous = count;
  }
  const size_t n = previous;
  if (n > max_objects) return fmt::format("it holds {} objects, more than the {} one keep takes", n, max_objects);
  const size_t body = fanout_at + kFanout;
  std::vector<Entry> out(n);
  if (!v2) {
    if (idx.size() < body + n * (4 + kOidBytes)) return std::string("its index is cut short");
    for (size_t k = 0; k < n; ++k) {
      const unsigned char* row = p + body + k * (4 + kOidBytes);
      out[k].offset = be32(row);
      std::memcpy(out[k].id.id, row + 4, kOidBytes);
    }
  } else {
    const size_t ids = body, crcs = ids + n * kOidBytes, offsets = crcs + n * 4, large = offsets + n * 4;
    if (idx.size() < large) return std::string("its index is cut short");
    for (size_t k = 0; k < n; ++k) {
      std::memcpy(out[k].id.id, p + ids + k * kOidBytes, kOidBytes);
      const uint32_t small = be32(p + offsets + 4 * k);
      if (small & 0x80000000u) {
        const size_t at = large + 8 * static_cast<size_t>(small & 0x7fffffffu);
        if (at + 8 > idx.size() || at + 8 < at) return std::string("its index names an offset it does not hold");
        out[k].offset = be64(p + at);
      } else {
        out[k].offset = small;
      }
    }
  }
  for (const auto& e : out)
    if (e.offset < 12 || e.offset >= pack_size) return std::string("its index names an entry outside the pack");
  return out;
}

}  // namespace

std::variant<std::vector<Entry>, std::string> read(std::string_view idx, uint64_t pack_size, const ReadAt& read_at,
                                                   size_t max_objects, unsigned max_depth) {
  auto indexed = read_index(idx, pack_size, max_objects);
  if (auto* why = std::get_if<std::string>(&indexed)) return std::move(*why);
  auto entries = std::get<std::vector<Entry>>(std::move(indexed));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
  for (size_t k = 1; k < entries.size(); ++k)
    if (entries[k].offset == entries[k - 1].offset) return std::string("its index names one entry twice");

  const size_t n = entries.size();
  // Each entry's base as an index into `entries`; n for none (a whole object, or a base outside).
  std::vector<size_t> base(n, n);
  std::map<std::string, size_t> by_id;
  for (size_t k = 0; k < n; ++k) by_id.emplace(std::string(reinterpret_cast<const char*>(entries[k].id.id), kOidBytes), k);
  for (size_t k = 0; k < n; ++k) {
    auto header = read_header(entries[k].offset, pack_size, read_at);
    if (auto* why = std::get_if<std::string>(&header)) return std::move(*why);
    const auto& h = std::get<Header>(header);
    if (h.type == kOfsDelta) {
      auto it = std::lower_bound(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(k), h.base_offset,
                                 [](const Entry& e, uint64_t off) { return e.offset < off; });
      if (it == entries.begin() + static_cast<std::ptrdiff_t>(k) || it->offset != h.base_offset)
        return fmt::format("the entry at {} names a base that is no entry", entries[k].offset);
      base[k] = static_cast<size_t>(it - entries.begin());
    } else if (h.type == kRefDelta) {
      auto it = by_id.find(std::string(reinterpret_cast<const char*>(h.base_id->id), kOidBytes));
      if (it != by_id.end()) {
        if (it->second == k) return fmt::format("the entry at {} is its own base", entries[k].offset);
        base[k] = it->second;
      }
    }
  }
  // Depths: a walk of at most `max_depth` + 1 steps from each entry, ending early at an entry
  // whose depth is known; a cycle is a chain past any depth.
  constexpr unsigned kUnknown = ~0u;
  std::vector<unsigned> depth(n, kUnknown);
  for (size_t k = 0; k < n; ++k) {
    unsigned steps = 0;
    size_t at = k;
    while (base[at] != n && depth[at] == kUnknown) {
      at = base[at];
      if (++steps > max_depth)
        return fmt::format("it holds a delta chain deeper than {} (at the entry at {})", max_depth, entries[k].offset);
    }
    const unsigned total = steps + (depth[at] == kUnknown ? 0 : depth[at]);
    if (total > max_depth)
      return fmt::format("it holds a delta chain deeper than {} (at the entry at {})", max_depth, entries[k].offset);
    depth[k] = total;
    entries[k].depth = total;
  }
  return entries;
}

}  // namespace vornelith::environment::pack_shape
