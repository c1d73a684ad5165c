#pragma once
// The environment of a sandboxed agent, built from nothing: a few fixed variables, some of the
// application's own, the caller's and the user's passthrough names, and with a proxy registration
// the proxy variables that carry the session's token.

#include <cstdint>
#include <filesystem>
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

// A true linked worktree's object directories: where the agent's git writes (the session's
// `store_refs::agent_objects_place` once the program made it, else its git directory's own
// `objects`), and its read-only alternates: the store's shared history through its
// view and the session's own objects (common/store_refs.hpp). Nothing for another profile.
struct ObjectDirs {
  std::filesystem::path own;
  std::filesystem::path shared;
  std::filesystem::path session;
  std::filesystem::path earlier;  // the entry's own `objects`, where its git wrote before `own` was made
};
std::optional<ObjectDirs> object_dirs(const SandboxProfile& profile);

// Reads the application's environment once (names or values that are not text count as unset).
// Later assignments win: extra variables over the fixed ones, passthrough over extra, the proxy
// variables and, for a true linked worktree, git's object directories over everything
// (`object_dirs`): `own` for what the agent's git writes, the others read-only as its alternates. Never fails.
EnvMap build_clean_env(const SandboxProfile& profile, const std::optional<EnvMap>& extra,
                       const std::optional<ProxyRegistration>& proxy);

}  // namespace vornelith::sandbox::env
