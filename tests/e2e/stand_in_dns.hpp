#pragma once
// A name server of the test's own network (tests/e2e/own_network.hpp), for roads that resolve a
// host through the system's resolver: on `address`:53 (UDP) it answers the A questions for one
// name with its answers in turn (the last one again from then on), the AAAA ones with no address,
// and any other name with NXDOMAIN. A host can so resolve to one address at its first look-up and
// to another after. The system's resolver of a program the test starts asks it when the program's
// /etc/resolv.conf names it (Device::lay_system_file).

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace vornelith::testing::e2e {

class StandInDns {
 public:
  StandInDns(const std::string& address, std::string name, std::vector<std::string> answers);
  ~StandInDns();
  StandInDns(const StandInDns&) = delete;
  StandInDns& operator=(const StandInDns&) = delete;

  // The A questions for the name answered so far.
  size_t asked() const { return asked_.load(); }

 private:
  void serve();

  std::string name_;
  std::vector<std::string> answers_;
  int socket_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<size_t> asked_{0};
  std::thread thread_;
};

}  // namespace vornelith::testing::e2e
