// A tree's listing as `git ls-tree -r -t -z --format='%(objecttype) %(objectsize)'` prints it for a
// library clone (the tree is a hostile repository's): the estimate of its checkout never wraps
// round, counts each entry a NUL ends and no more, and takes whole blocks alone.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "library_sources/clone.hpp"

using vornelith::library_sources::estimate_checkout;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  uint64_t ends = 0;
  for (char c : listing) ends += c == '\0';
  for (const uint64_t block : {uint64_t{4096}, uint64_t{512}, uint64_t{1}}) {
    const auto estimate = estimate_checkout(listing, block);
    FUZZ_CHECK(estimate.entries == ends, std::string(listing));
    FUZZ_CHECK(estimate.complete == (listing.empty() || listing.back() == '\0'), std::string(listing));
    FUZZ_CHECK(estimate.bytes % block == 0 || estimate.bytes == UINT64_MAX, std::to_string(estimate.bytes));
  }
  return 0;
}
