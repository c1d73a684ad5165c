#pragma once
// The ports the reverse proxy binds, apart from the proxy: start-up, which says which ports the
// servers take, names them without the proxy's networking headers.

#include <cstdint>

namespace vornelith::local_domains {

// The primary port, else the fallback when the primary cannot be bound.
struct ProxyPorts {
  uint16_t primary = 443;
  uint16_t fallback = 8443;
};

}  // namespace vornelith::local_domains
