#pragma once
// A pack written by hand for the tests of keep's bounds: a blob of `base_size` zeros, then
// `depth` offset deltas each on the one before (each copies its base whole and adds a byte), in
// `objects_dir`/pack as pack-chain.pack and .idx. With `named`, its index holds the objects' real
// names (each version is the zeros and as many "z" as its depth; hashing them costs their size
// each, so only for small ones), else made-up ones (its shape is all keep may look at before it
// refuses it). A few tens of kilobytes for any depth. The names in hex, base first.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vornelith::testing {

std::vector<std::string> write_chain_pack(const std::filesystem::path& objects_dir, size_t depth, uint64_t base_size,
                                          bool named = false);

}  // namespace vornelith::testing
