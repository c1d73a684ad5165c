#pragma once
// What lies outside a sandbox in the tests that try to get out of it: servers on loopback and on
// UNIX sockets, a process to signal, and the reading of what the escape probe reached.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_client.hpp"

namespace vornelith::testing {

// A TCP listener on 127.0.0.1 (or every IPv4 address) at a port the system chooses.
int listen_loopback(uint16_t& port, bool every_address = false);

// Sends back whatever it receives, per connection, until the client shuts down its side.
class EchoServer {
 public:
  explicit EchoServer(bool every_address = false);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// A UDP socket on every IPv4 address at a port the system chooses, keeping what it receives.
class UdpServer {
 public:
  UdpServer();
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;
  uint16_t port() const { return port_; }
  // Whether a datagram holding exactly `payload` arrived (waiting up to a second for it).
  bool received(const std::string& payload);

 private:
  uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::set<std::string> got_;
};

// A pseudo-terminal held outside the sandbox, as another session's or a shell's: its other end's
// path, "/dev/pts/<n>".
class OutsideTerminal {
 public:
  OutsideTerminal();
  ~OutsideTerminal();
  OutsideTerminal(const OutsideTerminal&) = delete;
  OutsideTerminal& operator=(const OutsideTerminal&) = delete;
  const std::string& path() const { return path_; }

 private:
  int master_;
  std::string path_;
};

// Files another session and another program keep in /tmp and /dev/shm, and the names of those a
// sandboxed agent makes there; all four removed at the end.
struct SharedTemporaryFiles {
  explicit SharedTemporaryFiles(const std::string& tag);
  ~SharedTemporaryFiles();
  SharedTemporaryFiles(const SharedTemporaryFiles&) = delete;
  SharedTemporaryFiles& operator=(const SharedTemporaryFiles&) = delete;
  std::string outside_tmp, outside_shm, inside_tmp, inside_shm;
};

// A TCP connection to 127.0.0.1:`port`, with a receive buffer of `receive_buffer` bytes when it
// is not 0; -1 when refused.
int connect_loopback(uint16_t port, int receive_buffer = 0);

// Connects to 127.0.0.1:`port` until a "ping" sent comes back or `limit` has passed.
bool served_from_outside(uint16_t port, std::chrono::milliseconds limit);

// A listening UNIX socket, by path or (with a leading '@') abstract name; a path is removed again.
class UnixServer {
 public:
  explicit UnixServer(const std::string& name);
  ~UnixServer();
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;

 private:
  int fd_;
  std::string path_;
};

// A process outside the sandbox that only waits to be signalled; killed and reaped at the end.
class Bystander {
 public:
  Bystander();
  ~Bystander();
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// An IPv4 address of this machine other than loopback, when it has one that is up; when it has
// none, says on the test's output that the way to it is left out.
std::optional<std::string> host_address_or_say_why_not();

// The escape probe's lines "<way> reached" / "<way> refused <errno>": whether each way was reached.
std::map<std::string, bool> reached_by(const std::string& output);

}  // namespace vornelith::testing
