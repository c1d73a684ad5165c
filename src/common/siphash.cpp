#include "common/siphash.hpp"

namespace vornelith {

uint64_t siphash13(std::string_view bytes, uint64_t k0, uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace vornelith
