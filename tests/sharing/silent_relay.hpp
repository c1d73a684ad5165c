#pragma once
// A relay on 127.0.0.1 (ws://) that accepts, answers the first Register with RegisterOk and the
// first Join with JoinOk (write permission granted, guest id "g1"), and then goes silent: it reads
// nothing more and sends nothing, holding every connection open with a small receive buffer, so
// that what is written to it backs up after little data. Later connections get their WebSocket
// handshake and nothing else. With `keep_reading` it reads on after its reply instead (still
// answering nothing) and counts the pings it receives. Its WebSocket code lives in
// silent_relay.cpp, out of the test units that use it.

#include <cstddef>
#include <memory>
#include <string>

namespace vornelith::testing::sharing_tests {

class SilentRelay {
 public:
  struct Options {
    bool keep_reading = false;
    int receive_buffer = 4096;
  };

  explicit SilentRelay(Options options);
  SilentRelay() : SilentRelay(Options{}) {}
  ~SilentRelay();
  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  std::string url() const;
  size_t connections() const;
  size_t pings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornelith::testing::sharing_tests
