#pragma once
// Port guard: who holds a fixed local port the program needs (the tool server's 45007, the local
// DNS server's 5453), a sentence for the user about it, and, when the holder is a leftover
// instance of this very program (left by a forced kill), ending it so the bind can be retried.
// Every call blocks (reads /proc, sleeps while reaping): run them on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>

#include "common/codec.hpp"

namespace vornelith::port_guard {

enum class PortProtocol { Tcp, Udp };

struct PortHolder {
  uint32_t pid = 0;
  std::optional<std::string> name;  // the process name, lossy UTF-8; absent when not found
  bool is_own = false;              // runs this program's own executable
};

struct PortConflictReport {
  uint16_t port = 0;
  uint32_t pid = 0;
  std::string holder_class = "unknown";
  std::string display_name;
  std::optional<std::string> service_name;
  bool is_vornelith = false;

  static constexpr std::string_view kRecordName = "PortConflictReport";
  static constexpr auto fields() {
    using codec::field;
    using R = PortConflictReport;
    return codec::field_list(field("port", &R::port), field("pid", &R::pid), field("holder_class", &R::holder_class),
                           field("display_name", &R::display_name), field("service_name", &R::service_name),
                           field("is_vornelith", &R::is_vornelith));
  }
};

// The first process owning a socket (IPv4 or IPv6, any state) bound to this local port.
std::optional<PortHolder> identify_port_holder(uint16_t port, PortProtocol protocol);

// "<label> could not start because port <port> is already in use by ...", naming the holder.
std::string port_conflict_message(const std::string& label, uint16_t port, PortProtocol protocol);

// Nothing when the port is free or held by this process.
std::optional<PortConflictReport> diagnose_port_conflict(uint16_t port, PortProtocol protocol);

// True when the holder was another instance of this program and is gone now: SIGTERM, 300 ms,
// SIGKILL when still there, 200 ms. Never signals anything when VORNELITH_DISABLE_PORT_REAP is set
// (to any value, the empty one included).
bool try_reap_own_port_holder(uint16_t port, PortProtocol protocol);

// Stops a system service by name; the failure text, or nothing on success. Never succeeds here: a
// name other than 1 to 256 letters, digits, "-", "." and "_" is refused as unexpected, any other
// is refused as unsupported.
std::optional<std::string> stop_service(const std::string& name);

}  // namespace vornelith::port_guard
