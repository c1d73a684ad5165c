#pragma once
// An index file (version 2) written byte for byte, its entries' paths as given and unchecked: what
// git itself writes, but with whatever path a hostile writer chooses (git and libgit2 refuse such
// paths when they make an index, never when they read one).

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/hash.hpp"

namespace vornelith::testing {

struct RawIndexEntry {
  std::string path;
  std::string id;  // the object's name in hex
  uint32_t mode = 0100644;
};

inline std::string raw_index(std::vector<RawIndexEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const RawIndexEntry& a, const RawIndexEntry& b) { return a.path < b.path; });
  std::string out = "DIRC";
  auto u32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  u32(2);
  u32(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    const size_t start = out.size();
    for (int i = 0; i < 6; ++i) u32(0);  // ctime, mtime, dev, ino
    u32(e.mode);
    for (int i = 0; i < 3; ++i) u32(0);  // uid, gid, size
    for (size_t i = 0; i + 1 < e.id.size() && i < 40; i += 2)
      out.push_back(static_cast<char>(std::stoi(e.id.substr(i, 2), nullptr, 16)));
    const uint16_t flags = static_cast<uint16_t>(std::min<size_t>(e.path.size(), 0xfff));
    out.push_back(static_cast<char>(flags >> 8));
    out.push_back(static_cast<char>(flags & 0xff));
    out += e.path;
    do out.push_back('\0');
    while ((out.size() - start) % 8 != 0);
  }
  const auto sum = sha1(out);
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

}  // namespace vornelith::testing
