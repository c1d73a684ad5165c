#pragma once
// The shape of a pack an agent wrote, read from its index and its entries' headers alone (no
// object is inflated): every object's offset and how deep its delta chain goes. Keep looks at it
// before it resolves anything, so a pack whose chains or size would cost more than keep may spend
// is refused for the price of reading its headers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <git2/oid.h>

namespace vornelith::environment::pack_shape {

struct Entry {
  git_oid id{};
  uint64_t offset = 0;
  unsigned depth = 0;  // 0 for a whole object, else one more than its base's
};

// Reads up to `size` bytes of the pack at `offset` into `out`: how many it read.
using ReadAt = std::function<size_t(uint64_t offset, char* out, size_t size)>;

// The pack's entries in the order of their offsets, from the index's bytes (version 1 or 2) and
// the pack of `pack_size` bytes read through `read_at`; or why the pack is refused: an index
// that is not git's, more than `max_objects` objects, an entry header that is not git's, a base
// that is not an earlier entry, or a chain deeper than `max_depth` (a cycle among them). A delta
// on a base outside the pack counts that base as a whole object.
std::variant<std::vector<Entry>, std::string> read(std::string_view idx, uint64_t pack_size, const ReadAt& read_at,
                                                   size_t max_objects, unsigned max_depth);

}  // namespace vornelith::environment::pack_shape
