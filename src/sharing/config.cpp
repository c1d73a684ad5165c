#include "sharing/config.hpp"

namespace vornelith::sharing {

RelayConfig builtin_relay_config() { return RelayConfig{VORNELITH_SHARING_RELAY_URL, std::nullopt}; }

}  // namespace vornelith::sharing
