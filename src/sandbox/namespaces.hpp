#pragma once
// The namespaces a sandboxed agent runs in, where the system lets an unprivileged user make them:
// its own user and mount namespaces, in which the user's runtime directory and the display
// servers' socket directories are hidden; below Landlock ABI 6 (no abstract-socket or signal
// scopes) also its own network namespace, which reaches only the egress proxy and the profile's
// loopback ports through bridges, and its own PID namespace. The user's uid and gid map to
// themselves, never to root.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/profile.hpp"

namespace vornelith::sandbox::ns {

// The parts of the confinement, as `get_sandbox_status` and the launcher's warning name the ones
// left open.
inline constexpr std::string_view kPartTcp = "tcp";
inline constexpr std::string_view kPartAbstractSockets = "abstract_unix_sockets";
inline constexpr std::string_view kPartPathnameSockets = "pathname_unix_sockets";
inline constexpr std::string_view kPartSignals = "signals";

struct Layout {
  bool mount = false;    // user and mount namespaces
  bool network = false;  // own network namespace with bridges to the proxy and loopback ports
  bool pid = false;      // own PID namespace
  bool operator==(const Layout&) const = default;
};

// The namespaces a launch with these rights uses when namespaces can be made (none otherwise).
Layout layout_for(const landlock::AbiRights& rights, bool namespaces);

// The parts that neither Landlock at these rights nor the namespaces close, in a fixed order.
std::vector<std::string> unconfined_parts(const landlock::AbiRights& rights, bool namespaces);

// The directories and sockets hidden from the agent: the runtime directory of `uid`
// ("/run/user/<uid>", where the session bus, the Wayland sockets and this program's
// single-instance socket live), the X11 and ICE socket directories, tmux's sockets, then the profile's
// `hidden_paths`. A path that holds or is a path the profile grants stays visible.
std::vector<std::string> paths_to_hide(const LaunchProfile& profile, uid_t uid);

// Whether this process may make a user namespace with a mount namespace and mount in it (tried
// in a child, so nothing changes here). Never fails.
bool user_namespaces_available();

// The system would not make the namespaces: the launch goes on with Landlock alone.
class NamespacesRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Setting up the namespaces failed part-way: the launch must not go on.
class NamespaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The namespaces as made: with a network namespace, a listener inside it for each bridged port
// and the line to the connector, a process left in the outer network namespace that connects to
// those ports on the agent's behalf.
struct Entered {
  Layout layout;
  std::vector<std::pair<uint16_t, fs::UniqueFd>> listeners;
  fs::UniqueFd connector{-1};
  pid_t connector_pid = -1;
};

// Makes the namespaces of `layout` for this (single-threaded) process, maps the uid and gid to
// themselves, hides `hide`, and with a network namespace brings up its loopback and listens on
// `ports`. `confine_connector` confines the connector before it serves (it exits on a throw).
// Throws NamespacesRefused when the system forbids a user namespace, NamespaceError otherwise.
Entered enter(const Layout& layout, const std::vector<std::string>& hide, const std::vector<uint16_t>& ports,
              const std::function<void()>& confine_connector);

// With a PID namespace: runs `command` as the child of a small init (the namespace's first
// process, which reaps and hands SIGTERM and SIGHUP on), bridges the listeners' connections to
// the connector until the init ends, and returns its exit status (128 + the signal when the
// command was killed). `confine` confines the init (after it mounted its own /proc) and this
// process; when it throws, its message goes to standard error and the status is 1.
int supervise(Entered& entered, const std::vector<std::string>& command, const std::function<void()>& confine);

}  // namespace vornelith::sandbox::ns
