#pragma once
// SipHash with a 128-bit key, fed incrementally. The diff's content hashes and the resolver's
// scratch names use SipHash-1-3 under the zero key; the round counts are parameters so the
// implementation can be checked against the published SipHash-2-4 vectors.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vornelith {

template <int CompressionRounds, int FinalizationRounds>
class BasicSipHasher {
 public:
  explicit BasicSipHasher(uint64_t k0 = 0, uint64_t k1 = 0)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write_byte(uint8_t byte) {
    tail_ |= static_cast<uint64_t>(byte) << (8 * (length_ & 7));
    ++length_;
    if ((length_ & 7) == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }

  void write(std::string_view bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    for (; i + 8 <= n; i += 8) write_u64(load_u64(bytes.data() + i));
    while (i < n) write_byte(static_cast<uint8_t>(bytes[i++]));
  }

  // Eight bytes at once, the first in the lowest bits (as a little-endian load gives them).
  void write_u64(uint64_t bytes) {
    const unsigned shift = 8 * static_cast<unsigned>(length_ & 7);
    if (shift == 0) {
      compress(bytes);
    } else {
      compress(tail_ | (bytes << shift));
      tail_ = bytes >> (64 - shift);
    }
    length_ += 8;
  }

  static uint64_t load_u64(const char* p) {
    uint64_t m;
    std::memcpy(&m, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    m = __builtin_bswap64(m);
#endif
    return m;
  }

  // The hash of everything written so far; the hasher itself is left as it was.
  uint64_t finish() const {
    BasicSipHasher h = *this;
    const uint64_t last = h.tail_ | (static_cast<uint64_t>(h.length_ & 0xff) << 56);
    h.compress(last);
    h.v2_ ^= 0xff;
    for (int i = 0; i < FinalizationRounds; ++i) h.round();
    return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
  }

 private:
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  void round() {
    v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
    v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
  }

  void compress(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < CompressionRounds; ++i) round();
    v0_ ^= m;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  uint64_t length_ = 0;
};

using SipHasher13 = BasicSipHasher<1, 3>;

// SipHash-1-3 of bytes (zero key unless given).
uint64_t siphash13(std::string_view bytes, uint64_t k0 = 0, uint64_t k1 = 0);

}  // namespace vornelith
