#pragma once
// The environment of a sandboxed agent, built from nothing: a few fixed variables, some of the
// application's own, the caller's and the user's passthrough names, and with a proxy registration
// the proxy variables that carry the session's token.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sandbox/profile.hpp"

namespace vornelith::sandbox::env {

using EnvMap = std::map<std::string, std::string>;

// The shared proxy's loopback port and this session's token.
struct ProxyRegistration {
  uint16_t port = 0;
  std::string token;
};

// Reads the application's environment once (names or values that are not text count as unset).
// Later assignments win: extra variables over the fixed ones, passthrough over extra, the proxy
// variables over everything. Never fails.
EnvMap build_clean_env(const SandboxProfile& profile, const std::optional<EnvMap>& extra,
                       const std::optional<ProxyRegistration>& proxy);

}  // namespace vornelith::sandbox::env
