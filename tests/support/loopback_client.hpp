#pragma once
// A raw TCP client of a loopback listener, for the tests of limits per peer: any address of
// 127/8 reaches a listener on 127.0.0.1, so a test can be many peers at once.

#include <cstdint>
#include <string>

namespace vornelith::testing {

// A connection from `source` (an address of 127/8) to 127.0.0.1:`port`; -1 when it cannot be made.
int connect_loopback_from(const std::string& source, uint16_t port);
// The same, having sent `bytes` whole, and then holding still; -1 when it cannot.
int held_connection(const std::string& source, uint16_t port, const std::string& bytes);

// A port free on 127.0.0.1 now, for a server a test starts later (a sandbox's bridge): below the
// system's range for the ports it chooses itself, where no other program's listener or outgoing
// connection (the tests running beside this one among them) is handed it meanwhile; at random,
// so that two tests asking at once get two.
uint16_t unclaimed_port();

}  // namespace vornelith::testing
