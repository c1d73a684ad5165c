#pragma once
// The relay the program's sharing managers use: the build's relay URL and the system's
// certificate authorities.

#include "sharing/relay_link.hpp"

namespace vornelith::sharing {

RelayConfig builtin_relay_config();

}  // namespace vornelith::sharing
