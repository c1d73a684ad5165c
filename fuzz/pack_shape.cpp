// The shape of a pack an agent wrote, read from its index and entry headers: any bytes (the first
// two give the index's length, then the index, then the pack) never crash the reading or make it
// read outside the pack, and every shape it accepts lists each entry once, in the order of their
// offsets, none past the depth allowed.

#include <algorithm>
#include <cstring>

#include "environment/pack_shape.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace shape = vornelith::environment::pack_shape;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t idx_size = std::min<size_t>(size - 2, (size_t{data[0]} << 8) | data[1]);
  const std::string_view idx(reinterpret_cast<const char*>(data + 2), idx_size);
  const std::string pack(reinterpret_cast<const char*>(data + 2 + idx_size), size - 2 - idx_size);
  auto read_at = [&](uint64_t offset, char* out, size_t n) -> size_t {
    FUZZ_CHECK(offset < pack.size(), "read at " + std::to_string(offset) + " of " + std::to_string(pack.size()));
    const size_t got = std::min<size_t>(n, pack.size() - static_cast<size_t>(offset));
    std::memcpy(out, pack.data() + offset, got);
    return got;
  };
  constexpr unsigned kDepth = 4;
  auto result = shape::read(idx, pack.size(), read_at, 64, kDepth);
  if (auto* entries = std::get_if<std::vector<shape::Entry>>(&result)) {
    for (size_t k = 0; k < entries->size(); ++k) {
      const auto& e = (*entries)[k];
      FUZZ_CHECK(e.depth <= kDepth, "depth " + std::to_string(e.depth));
      FUZZ_CHECK(e.offset >= 12 && e.offset < pack.size(), "offset " + std::to_string(e.offset));
      if (k) FUZZ_CHECK((*entries)[k - 1].offset < e.offset, "entries out of order");
    }
  } else {
    FUZZ_CHECK(!std::get<std::string>(result).empty(), "a refusal without a reason");
  }
  return 0;
}
