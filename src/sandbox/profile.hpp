#pragma once
// The sandbox profile: the one JSON document the application writes for a sandboxed launch and
// the launcher reads before it confines itself. Two records describe it: the whole document as the
// application writes it, and the part of it the launcher reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::sandbox {

// The profile of one sandboxed launch, written as compact JSON with its keys in this order.
// Paths are kept as text: the document can only hold valid UTF-8 (wrap_command refuses others).
struct SandboxProfile {
  std::string worktree_path;                    // full access
  std::string git_dir;                          // full access; may be relative or empty
  std::vector<std::string> agent_config_dirs;   // full access
  std::vector<std::string> agent_config_files;  // the only files below home the agent may write
  std::vector<std::string> tool_dirs;           // read and execute; also the agent's PATH
  std::vector<std::string> user_allowed_paths;  // read and execute
  std::vector<std::string> allowed_domains;     // hosts the egress proxy lets through
  std::vector<std::string> env_passthrough;     // variables copied from the application
  std::optional<uint16_t> proxy_port;           // the egress proxy's loopback port; null without one
  // Local ports the agent may connect to besides the proxy: the tool server, the session's own
  // port. Loopback clients bypass the proxy (NO_PROXY), so these must be reachable directly.
  std::vector<uint16_t> loopback_ports;
  // The session store's home, closed to the agent like our data directory: it holds every
  // session's worktree. The agent's own parts of it are opened by the rules above.
  std::string store_home;
  // Directories and sockets the agent's mount namespace hides: the runtime directory, the display
  // servers' socket directories, the ssh agent's socket.
  std::vector<std::string> hidden_paths;
  // Other registered projects' checkouts: closed like the credential stores (the session's own
  // project is not among them).
  std::vector<std::string> closed_paths;
  // Ports the session's development server binds: bindable, and (with the network namespace)
  // bridged in from the host's 127.0.0.1 so that the server stays reachable from outside.
  std::vector<uint16_t> inbound_ports;
  // What of the home the agent reads and runs: the toolchains' program and library directories
  // and the configuration files tools stop on when they cannot read them. The launcher opens each
  // only around the credential stores and the other closed paths; the rest of the home is closed.
  std::vector<std::string> home_paths;
  // The store's own git configuration as a copy without credentials (write_store_config_copy),
  // which the mount namespace shows in its place; empty: none, and an empty one is shown.
  std::string store_config;

  static constexpr std::string_view kRecordName = "SandboxProfile";
  static constexpr auto fields() {
    using codec::field;
    using T = SandboxProfile;
    return codec::field_list(field("worktree_path", &T::worktree_path), field("git_dir", &T::git_dir),
                           field("agent_config_dirs", &T::agent_config_dirs),
                           field("agent_config_files", &T::agent_config_files), field("tool_dirs", &T::tool_dirs),
                           field("user_allowed_paths", &T::user_allowed_paths),
                           field("allowed_domains", &T::allowed_domains),
                           field("env_passthrough", &T::env_passthrough), field("proxy_port", &T::proxy_port),
                           field("loopback_ports", &T::loopback_ports), field("store_home", &T::store_home),
                           field("hidden_paths", &T::hidden_paths), field("closed_paths", &T::closed_paths),
                           field("inbound_ports", &T::inbound_ports), field("home_paths", &T::home_paths),
                           field("store_config", &T::store_config));
  }
  bool operator==(const SandboxProfile&) const = default;
};

// What the launcher reads of a profile. Every key but `proxy_port`, `agent_config_files`,
// `loopback_ports`, `store_home`, `hidden_paths`, `closed_paths`, `inbound_ports`, `home_paths`
// and `store_config` is required; other keys are ignored, and a repeated key fails while parsing.
// Domains and variable names are read only to check the document; the proxy and the
// environment built by the application enforce them.
struct LaunchProfile {
  std::string worktree_path;
  std::string git_dir;
  std::vector<std::string> agent_config_dirs;
  std::vector<std::string> tool_dirs;
  std::vector<std::string> user_allowed_paths;
  std::vector<std::string> allowed_domains;
  std::vector<std::string> env_passthrough;
  std::optional<uint16_t> proxy_port;
  std::vector<std::string> agent_config_files;  // absent: none
  std::vector<uint16_t> loopback_ports;         // absent: none
  std::string store_home;                       // absent or empty: the launcher's own idea of it
  std::vector<std::string> hidden_paths;        // absent: the launcher's own list only
  std::vector<std::string> closed_paths;        // absent: none
  std::vector<uint16_t> inbound_ports;          // absent: none
  std::vector<std::string> home_paths;          // absent: nothing of the home
  std::string store_config;                     // absent or empty: none

  // Messages name the document as the application's record does.
  static constexpr std::string_view kRecordName = "SandboxProfile";
  static constexpr auto fields() {
    using codec::field;
    using T = LaunchProfile;
    return codec::field_list(field("worktree_path", &T::worktree_path), field("git_dir", &T::git_dir),
                           field("agent_config_dirs", &T::agent_config_dirs), field("tool_dirs", &T::tool_dirs),
                           field("user_allowed_paths", &T::user_allowed_paths),
                           field("allowed_domains", &T::allowed_domains),
                           field("env_passthrough", &T::env_passthrough), field("proxy_port", &T::proxy_port),
                           field("agent_config_files", &T::agent_config_files, codec::kDefault),
                           field("loopback_ports", &T::loopback_ports, codec::kDefault),
                           field("store_home", &T::store_home, codec::kDefault),
                           field("hidden_paths", &T::hidden_paths, codec::kDefault),
                           field("closed_paths", &T::closed_paths, codec::kDefault),
                           field("inbound_ports", &T::inbound_ports, codec::kDefault),
                           field("home_paths", &T::home_paths, codec::kDefault),
                           field("store_config", &T::store_config, codec::kDefault));
  }
};

}  // namespace vornelith::sandbox
