#pragma once
// What lies outside a sandbox in the tests that try to get out of it: servers on loopback and on
// UNIX sockets, a process to signal, and the reading of what the escape probe reached.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
