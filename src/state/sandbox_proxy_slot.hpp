#pragma once
// AppState::sandbox_proxy.

#include <memory>
#include <mutex>

#include "sandbox/proxy.hpp"

namespace vornelith::state {

// The egress proxy of sandboxed agents, made empty with the state; its listener starts with the
// first sandboxed agent that may reach any host. Spawns and kills hold the mutex so that starting,
// registering and removing are one step each. Tests may put a proxy with their own options here.
struct SandboxProxySlot {
  std::mutex mutex;
  std::shared_ptr<sandbox::proxy::SharedSandboxProxy> proxy = std::make_shared<sandbox::proxy::SharedSandboxProxy>();
};

}  // namespace vornelith::state
